/*
 * Checks a dataset from opening to closing: the order of its events, navigation, editing, refused
 * operations, bookmarks, searching, filtering, computed fields and memos. The fixture joins a
 * dataset, a source and a logging link to one Log, so dataset events and link notices appear
 * interleaved in the order they happen. Most event tests start with OpenQuietly and clear the Log
 * just before the step they examine. Results are read in two ways, through the fields for what the
 * cursor shows and through StoredText for what the table holds, which tells a pending edit from a
 * stored one.
 */
#include "platform/core/data_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event_log.h"
#include "platform/core/exception_handler.h"
#include "platform/core/data_source.h"
#include "platform/core/fields.h"
#include "test_data_set.h"

namespace korvel::platform {
namespace {

using testing::LogDataSetEvents;
using testing::TLog;
using testing::TLogLink;
using testing::TTestDataSet;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Five records: Id 1..5, Name "a".."e".
class DataSetTest : public ::testing::Test {
protected:
  DataSetTest() : Link(Log) {
    DataSet.SetName("T1");
    DataSet.AddColumn("Id", ftInteger);
    DataSet.AddColumn("Name", ftString, 20);
    DataSet.AddColumn("Flag", ftBoolean);
    DataSet.AddColumn("Note", ftMemo);
    // For i = 2 this gives 2, "b", true; the flag is true for records 2 and 4 only. Note gets no
    // value and so starts out null.
    for (int i = 1; i <= 5; ++i) DataSet.AddRow({i, std::string(1, static_cast<char>('a' + i - 1)), i % 2 == 0});
    Source.SetDataSet(&DataSet);
    // The dataset is still closed here, so attaching the link logs nothing and the Log is empty
    // when a test begins.
    Link.SetDataSource(&Source);
  }

  void OpenQuietly() {
    DataSet.Open();
    // The link has already logged the opening, so the Log must be emptied. The event handlers are
    // set only afterwards, which keeps the open events out as well.
    Log.clear();
    LogDataSetEvents(DataSet, Log);
  }
  std::string Name() { return DataSet.FieldByName("Name").AsString(); }
  int Id() { return DataSet.FieldByName("Id").AsInteger(); }
  std::vector<std::string> StoredNames() {
    std::vector<std::string> names;
    // StoredText goes by row and column index, not by the cursor; column 1 is Name.
    for (int i = 0; i < DataSet.RowCount(); ++i) names.push_back(DataSet.StoredText(i, 1));
    return names;
  }

  // Declared before Link, which keeps a reference to it, so it is built earlier and destroyed
  // later.
  TLog Log;
  TTestDataSet DataSet;
  TDataSource Source;
  TLogLink Link;
};

TEST_F(DataSetTest, OpeningTellsTheLinksAndShowsTheFirstRecord) {
  LogDataSetEvents(DataSet, Log);
  DataSet.Open();
  // Opening logs an AfterScroll without a BeforeScroll, as there was no record to leave. The link
  // hears of the opening before the AfterOpen handler runs.
  EXPECT_THAT(Log, ElementsAre("BeforeOpen:Inactive", "link.Active:1", "AfterOpen:Browse", "AfterScroll:Browse"));
  EXPECT_EQ(DataSet.State(), dsBrowse);
  EXPECT_TRUE(DataSet.Bof());
  EXPECT_FALSE(DataSet.Eof());
  EXPECT_EQ(Name(), "a");
  EXPECT_EQ(DataSet.FieldCount(), 4);
  EXPECT_TRUE(DataSet.DefaultFields());

  Log.clear();
  DataSet.Close();
  EXPECT_THAT(Log, ElementsAre("BeforeClose:Browse", "link.Active:0", "AfterClose:Inactive"));
  EXPECT_EQ(DataSet.FieldCount(), 0);  // default fields go with the cursor
}

TEST_F(DataSetTest, NavigationVisitsEveryRecordAndStopsAtBothEnds) {
  DataSet.Open();
  std::string seen;
  // Reaching "e" does not set Eof yet; only the Next that finds nothing after it does, so the loop
  // body still sees the last record.
  for (DataSet.First(); !DataSet.Eof(); DataSet.Next()) seen += Name();
  EXPECT_EQ(seen, "abcde");
  EXPECT_EQ(Name(), "e");  // past the end the last record stays current
  EXPECT_EQ(DataSet.MoveBy(1), 0);
  // MoveBy returns the distance really moved, with its sign. From record 3 the later request for
  // -10 gets only -2.
  EXPECT_EQ(DataSet.MoveBy(-2), -2);
  EXPECT_EQ(Name(), "c");
  EXPECT_EQ(DataSet.RecNo(), 3);
  EXPECT_EQ(DataSet.MoveBy(-10), -2);
  EXPECT_TRUE(DataSet.Bof());
  DataSet.Last();
  // Last sets Eof at once, unlike arriving at the last record with Next.
  EXPECT_TRUE(DataSet.Eof());
  EXPECT_FALSE(DataSet.Bof());
  EXPECT_EQ(Name(), "e");
  EXPECT_EQ(DataSet.RecordCount(), 5);
  DataSet.SetRecNo(2);
  EXPECT_EQ(Name(), "b");
}

TEST_F(DataSetTest, AnEmptyDatasetIsAtBothEndsAndEditInsertsInstead) {
  TTestDataSet empty;
  empty.AddColumn("Name", ftString, 10);
  empty.Open();
  EXPECT_TRUE(empty.Bof());
  EXPECT_TRUE(empty.Eof());
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_TRUE(empty.FieldByName("Name").IsNull());
  EXPECT_EQ(empty.FieldByName("Name").AsString(), "");
  EXPECT_TRUE(empty.GetBookmark().empty());
  // An unnamed dataset puts no name before the message; the fixture's dataset puts "T1: " there.
  EXPECT_THAT([&] { empty.Delete(); }, ::testing::ThrowsMessage<EDatabaseError>(
                                           "Cannot perform this operation on an empty dataset"));
  // There is no record to edit, so the state becomes dsInsert and the Post below adds the first
  // row.
  empty.Edit();
  EXPECT_EQ(empty.State(), dsInsert);
  empty.FieldByName("Name").SetAsString("first");
  empty.Post();
  EXPECT_EQ(empty.RowCount(), 1);
  EXPECT_EQ(empty.FieldByName("Name").AsString(), "first");
  EXPECT_FALSE(empty.Eof());
}

TEST_F(DataSetTest, InsertAndPostRunTheirEventsInOrderAndStoreBeforeTheCurrentRecord) {
  OpenQuietly();
  DataSet.MoveBy(2);  // "c"
  Log.clear();
  DataSet.Insert();
  // The browse mode check comes first, so a pending edit is settled before any handler runs. The
  // state changes between BeforeScroll and OnNewRecord, and the links are told to redraw before
  // AfterInsert.
  EXPECT_THAT(Log, ElementsAre("link.CheckBrowseMode", "BeforeInsert:Browse", "BeforeScroll:Browse",
                               "link.Editing:1", "OnNewRecord:Insert", "link.DataSetChanged",
                               "AfterInsert:Insert", "AfterScroll:Insert"));
  EXPECT_EQ(DataSet.State(), dsInsert);
  EXPECT_FALSE(DataSet.Modified());
  EXPECT_TRUE(DataSet.FieldByName("Name").IsNull());
  // A record that is not stored yet has no number.
  EXPECT_EQ(DataSet.RecNo(), -1);

  Log.clear();
  DataSet.FieldByName("Name").SetAsString("new");
  DataSet.FieldByName("Id").SetAsInteger(9);
  EXPECT_TRUE(DataSet.Modified());
  EXPECT_THAT(Log, ElementsAre("link.RecordChanged:Name", "link.RecordChanged:Id"));

  Log.clear();
  DataSet.Post();
  // The links are asked for their data before BeforePost, so its handler sees what they hand in.
  // No scroll events follow, because the new record stays current.
  EXPECT_THAT(Log, ElementsAre("link.UpdateData", "link.CheckBrowseMode", "BeforePost:Insert", "link.Editing:0",
                               "link.DataSetChanged", "AfterPost:Browse"));
  EXPECT_THAT(StoredNames(), ElementsAre("a", "b", "new", "c", "d", "e"));
  EXPECT_EQ(Name(), "new");
  // Record numbers start at 1, so row index 2 is record 3.
  EXPECT_EQ(DataSet.RecNo(), 3);
  DataSet.Next();
  EXPECT_EQ(Name(), "c");
}

TEST_F(DataSetTest, AppendStoresAtTheEnd) {
  OpenQuietly();
  DataSet.Append();
  // The same events as for Insert; only the place where Post stores the record differs, at the end
  // although "a" was current.
  EXPECT_THAT(Log, ElementsAre("link.CheckBrowseMode", "BeforeInsert:Browse", "BeforeScroll:Browse",
                               "link.Editing:1", "OnNewRecord:Insert", "link.DataSetChanged",
                               "AfterInsert:Insert", "AfterScroll:Insert"));
  DataSet.FieldByName("Name").SetAsString("z");
  DataSet.Post();
  EXPECT_THAT(StoredNames(), ElementsAre("a", "b", "c", "d", "e", "z"));
  EXPECT_EQ(Name(), "z");
  // Fills the fields in column order and posts in the same call. Row index 6 is the seventh row,
  // after the five original ones and "z".
  DataSet.AppendRecord({7, "y"});
  EXPECT_EQ(DataSet.StoredText(6, 1), "y");
  EXPECT_EQ(Id(), 7);
}

TEST_F(DataSetTest, CancellingAnInsertReturnsToTheRecordThatWasCurrent) {
  OpenQuietly();
  DataSet.MoveBy(3);  // "d"
  DataSet.Insert();
  DataSet.FieldByName("Name").SetAsString("dropped");
  Log.clear();
  DataSet.Cancel();
  // Cancelling an insert scrolls, because the current record changes from the new one back to "d".
  // Cancelling an edit stays on its record and logs no scroll events.
  EXPECT_THAT(Log, ElementsAre("link.CheckBrowseMode", "BeforeCancel:Insert", "BeforeScroll:Insert",
                               "link.Editing:0", "link.DataSetChanged", "AfterCancel:Browse", "AfterScroll:Browse"));
  EXPECT_EQ(DataSet.RowCount(), 5);
  EXPECT_EQ(Name(), "d");
}

TEST_F(DataSetTest, EditAndCancelKeepTheStoredRecord) {
  OpenQuietly();
  DataSet.Next();
  Log.clear();
  DataSet.Edit();
  // The "*" stands for a notice without a field: the whole record may have changed, not one value.
  EXPECT_THAT(Log, ElementsAre("link.CheckBrowseMode", "BeforeEdit:Browse", "link.Editing:1",
                               "link.RecordChanged:*", "AfterEdit:Edit"));
  DataSet.FieldByName("Name").SetAsString("changed");
  // The old value is the one from before the edit, while the field itself already reads "changed".
  EXPECT_EQ(DataSet.FieldByName("Name").OldValue().AsString(), "b");
  Log.clear();
  DataSet.Cancel();
  EXPECT_THAT(Log, ElementsAre("link.CheckBrowseMode", "BeforeCancel:Edit", "link.Editing:0",
                               "link.DataSetChanged", "AfterCancel:Browse"));
  EXPECT_EQ(Name(), "b");
  EXPECT_EQ(DataSet.StoredText(1, 1), "b");
}

TEST_F(DataSetTest, DeleteRunsItsEventsAndMovesToTheNextRecord) {
  OpenQuietly();
  DataSet.MoveBy(1);
  Log.clear();
  DataSet.Delete();
  // A delete never leaves the browse state, so there is no link.Editing notice.
  EXPECT_THAT(Log, ElementsAre("link.CheckBrowseMode", "BeforeDelete:Browse", "BeforeScroll:Browse",
                               "link.DataSetChanged", "AfterDelete:Browse", "AfterScroll:Browse"));
  EXPECT_THAT(StoredNames(), ElementsAre("a", "c", "d", "e"));
  // The record after the deleted one moves up into its place and becomes current.
  EXPECT_EQ(Name(), "c");
  DataSet.Last();
  DataSet.Delete();
  EXPECT_EQ(Name(), "d");  // the last record gone, the one before it is current
}

TEST_F(DataSetTest, TheBrowseModeCheckPostsAModifiedRecordAndCancelsAnUnmodifiedOne) {
  OpenQuietly();
  DataSet.Edit();
  DataSet.FieldByName("Name").SetAsString("kept");
  // The edit was modified, so leaving the record posts it before the cursor moves on to "b".
  DataSet.Next();  // leaving the record checks browse mode
  EXPECT_EQ(DataSet.StoredText(0, 1), "kept");
  EXPECT_EQ(Name(), "b");

  Log.clear();
  DataSet.Edit();
  // Nothing was assigned since Edit, so the same step now cancels instead of posting.
  DataSet.Next();
  EXPECT_THAT(Log, ::testing::Contains("BeforeCancel:Edit"));
  EXPECT_THAT(Log, ::testing::Not(::testing::Contains("BeforePost:Edit")));

  DataSet.Insert();  // defaults only: not modified
  DataSet.First();
  // The untouched insert was dropped, not stored, so there are still five rows.
  EXPECT_EQ(DataSet.RowCount(), 5);
  EXPECT_EQ(DataSet.State(), dsBrowse);
}

TEST_F(DataSetTest, AFailedPostKeepsTheEditStateAndTheEdits) {
  OpenQuietly();
  DataSet.Edit();
  DataSet.FieldByName("Name").SetAsString("X");
  // Makes one post fail. The second Post below succeeds without any reset.
  DataSet.FailNextPost = "Record is locked";
  EXPECT_THAT([&] { DataSet.Post(); }, ::testing::ThrowsMessage<EDatabaseError>("Record is locked"));
  EXPECT_EQ(DataSet.State(), dsEdit);
  EXPECT_TRUE(DataSet.Modified());
  EXPECT_EQ(Name(), "X");
  // The field shows the pending "X" while the table still holds "a", so the caller can correct the
  // record and post again.
  EXPECT_EQ(DataSet.StoredText(0, 1), "a");
  DataSet.Post();
  EXPECT_EQ(DataSet.StoredText(0, 1), "X");

  // A refusal in BeforePost leaves the insert as it was, too.
  DataSet.Insert();
  DataSet.FieldByName("Name").SetAsString("Y");
  // Replaces the logging handler set by OpenQuietly. It throws before anything is stored, so the
  // insert stays pending with its values.
  DataSet.BeforePost = [](TDataSet&) { throw EDatabaseError("not now"); };
  EXPECT_THROW(DataSet.Post(), EDatabaseError);
  EXPECT_EQ(DataSet.State(), dsInsert);
  EXPECT_EQ(Name(), "Y");
}

TEST_F(DataSetTest, APostErrorHandlerCanRetryOrAbort) {
  OpenQuietly();
  int calls = 0;
  DataSet.OnPostError = [&](TDataSet&, EDatabaseError&, TDataAction& action) {
    ++calls;
    // Asks Post to store the record again. The failure was set for one attempt, so the second
    // succeeds and the handler is called just once.
    action = daRetry;
  };
  DataSet.Edit();
  DataSet.FieldByName("Name").SetAsString("R");
  DataSet.FailNextPost = "busy";
  DataSet.Post();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(DataSet.StoredText(0, 1), "R");

  // Aborting ends Post with EAbort instead of the original "busy" error and leaves the record in
  // the edit state.
  DataSet.OnPostError = [](TDataSet&, EDatabaseError&, TDataAction& action) { action = daAbort; };
  DataSet.Edit();
  DataSet.FieldByName("Name").SetAsString("S");
  DataSet.FailNextPost = "busy";
  EXPECT_THROW(DataSet.Post(), EAbort);
  EXPECT_EQ(DataSet.State(), dsEdit);
}

TEST_F(DataSetTest, MisuseIsRefusedWithClearTexts) {
  using ::testing::ThrowsMessage;
  // The check for an open dataset comes before the check of the edit state: the same call on an
  // open dataset, further down, gives the other message.
  EXPECT_THAT([&] { DataSet.Post(); },
              ThrowsMessage<EDatabaseError>("T1: Cannot perform this operation on a closed dataset"));
  EXPECT_THAT([&] { DataSet.Next(); },
              ThrowsMessage<EDatabaseError>("T1: Cannot perform this operation on a closed dataset"));
  DataSet.Open();
  EXPECT_THAT([&] { DataSet.FieldByName("Nope"); }, ThrowsMessage<EDatabaseError>("T1: Field 'Nope' not found"));
  EXPECT_THAT([&] { DataSet.FieldByName("Name").SetAsString("x"); },
              ThrowsMessage<EDatabaseError>("T1: Dataset not in edit or insert mode"));
  EXPECT_THAT([&] { DataSet.Post(); }, ThrowsMessage<EDatabaseError>("T1: Dataset not in edit or insert mode"));
  // Fields can be added only while the dataset is closed.
  EXPECT_THAT([&] { DataSet.AddField<TStringField>("More"); },
              ThrowsMessage<EDatabaseError>("T1: Cannot perform this operation on an open dataset"));

  DataSet.FieldByName("Name").SetReadOnly(true);
  DataSet.Edit();
  // The refusal comes before the value changes, so neither the field nor Modified is touched.
  EXPECT_THAT([&] { DataSet.FieldByName("Name").SetAsString("x"); },
              ThrowsMessage<EDatabaseError>("T1: Field Name cannot be modified."));
  EXPECT_EQ(Name(), "a");
  EXPECT_FALSE(DataSet.Modified());
}

TEST_F(DataSetTest, ARequiredFieldMustHaveAValueAtPost) {
  DataSet.Open();
  // Must follow Open: default fields exist only while the dataset is open.
  DataSet.FieldByName("Name").SetRequired(true);
  DataSet.Append();
  DataSet.FieldByName("Id").SetAsInteger(6);
  // The check runs before storing, so the insert stays pending with Id 6 and can be posted once
  // Name has a value.
  EXPECT_THAT([&] { DataSet.Post(); }, ::testing::ThrowsMessage<EDatabaseError>("T1: Field 'Name' must have a value"));
  EXPECT_EQ(DataSet.State(), dsInsert);
  EXPECT_EQ(Id(), 6);
  DataSet.FieldByName("Name").SetAsString("f");
  DataSet.Post();
  EXPECT_EQ(DataSet.RowCount(), 6);
}

TEST_F(DataSetTest, ValidationSeesTheNewValueAndARefusalKeepsTheOldOne) {
  DataSet.Open();
  TField& name = DataSet.FieldByName("Name");
  std::string seen;
  name.OnValidate = [&](TField& f) {
    // During validation the field already reads as the new value, though it is not accepted yet.
    // Throwing here brings back the previous one, so "good" survives the attempt to set "bad".
    seen = f.AsString();
    if (seen == "bad") throw EDatabaseError("bad name");
  };
  DataSet.Edit();
  name.SetAsString("good");
  EXPECT_EQ(seen, "good");
  EXPECT_THROW(name.SetAsString("bad"), EDatabaseError);
  EXPECT_EQ(name.AsString(), "good");
}

TEST_F(DataSetTest, BookmarksFindTheirRecordAgain) {
  DataSet.Open();
  DataSet.MoveBy(3);
  TBookmark d = DataSet.GetBookmark();
  DataSet.First();
  TBookmark a = DataSet.GetBookmark();
  DataSet.GotoBookmark(d);
  EXPECT_EQ(Name(), "d");
  // The sign follows record order: record 1 comes before record 4.
  EXPECT_LT(DataSet.CompareBookmarks(a, d), 0);
  EXPECT_GT(DataSet.CompareBookmarks(d, a), 0);
  EXPECT_EQ(DataSet.CompareBookmarks({}, {}), 0);
  // Two empty bookmarks are equal, and an empty one compares as greater than a real one.
  EXPECT_EQ(DataSet.CompareBookmarks({}, a), 1);
  EXPECT_EQ(DataSet.CompareBookmarks(a, {}), -1);
  EXPECT_TRUE(DataSet.BookmarkValid(d));
  DataSet.Delete();
  // The bookmark belongs to the deleted record, not to its position, which "e" has now taken.
  EXPECT_FALSE(DataSet.BookmarkValid(d));
  DataSet.FreeBookmark(d);
  EXPECT_TRUE(d.empty());
}

TEST_F(DataSetTest, LocateMovesToAMatchAndLookupReadsWithoutMoving) {
  OpenQuietly();
  // "C" matches the stored "c" only with this option. The same search without it fails below and
  // leaves the cursor on record 3.
  EXPECT_TRUE(DataSet.Locate("Name", {"C"}, {loCaseInsensitive}));
  EXPECT_EQ(Id(), 3);
  EXPECT_THAT(Log, ElementsAre("link.CheckBrowseMode", "BeforeScroll:Browse", "link.DataSetChanged",
                               "AfterScroll:Browse"));
  EXPECT_FALSE(DataSet.Locate("Name", {"C"}));
  EXPECT_EQ(Id(), 3);
  // Key fields are separated by semicolons and their values follow in the same order. All must
  // match: record 4 has the flag set, so {4, false} finds nothing.
  EXPECT_TRUE(DataSet.Locate("Id;Flag", {4, true}));
  EXPECT_EQ(Name(), "d");
  EXPECT_FALSE(DataSet.Locate("Id;Flag", {4, false}));
  EXPECT_EQ(Name(), "d");
  DataSet.Next();  // the ring still works after a failed search
  EXPECT_EQ(Name(), "e");

  // Returns one value for each result field named, and an empty list when no record matches. The
  // cursor stays on "e" either way.
  auto values = DataSet.Lookup("Id", {2}, "Name;Flag");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].AsString(), "b");
  EXPECT_TRUE(values[1].AsBoolean());
  EXPECT_EQ(Name(), "e");
  EXPECT_TRUE(DataSet.Lookup("Id", {42}, "Name").empty());
  // An unknown key field is an error, not a search without a match.
  EXPECT_THROW(DataSet.Locate("Nope", {1}), EDatabaseError);
}

TEST_F(DataSetTest, TheRecordFilterHidesRecordsAndFindRecordUsesItWhileNotFiltered) {
  // Setting the handler hides nothing by itself; SetFiltered does that. The Find methods use it in
  // both cases, and here it accepts records 2 and 4.
  DataSet.SetOnFilterRecord([](TDataSet& ds, bool& accept) { accept = ds.FieldByName("Flag").AsBoolean(); });
  DataSet.Open();
  EXPECT_EQ(Name(), "a");  // not filtered yet
  EXPECT_TRUE(DataSet.FindFirst());
  EXPECT_EQ(Name(), "b");
  EXPECT_TRUE(DataSet.FindNext());
  EXPECT_EQ(Name(), "d");
  // No accepted record follows "d", so the cursor stays there.
  EXPECT_FALSE(DataSet.FindNext());
  EXPECT_EQ(Name(), "d");
  EXPECT_TRUE(DataSet.FindPrior());
  EXPECT_EQ(Name(), "b");

  DataSet.SetFiltered(true);
  std::string seen;
  for (DataSet.First(); !DataSet.Eof(); DataSet.Next()) seen += Name();
  EXPECT_EQ(seen, "bd");

  // A handler that throws does not stop the filter: the record keeps the verdict it had.
  std::vector<std::string> reported;
  // Errors thrown by the filter handler arrive here instead of at the caller of First or Next. The
  // lambda refers to a local list, so it must be removed again before the test ends.
  SetExceptionHandler([&](std::exception_ptr e) {
    try { std::rethrow_exception(e); } catch (const std::exception& x) { reported.push_back(x.what()); }
  });
  DataSet.SetOnFilterRecord([](TDataSet& ds, bool& accept) {
    // Throws before accept is assigned, so record 3 keeps the value it came with and is shown. The
    // others are refused, which leaves only "c".
    if (ds.FieldByName("Id").AsInteger() == 3) throw EDatabaseError("handler failed");
    accept = false;
  });
  seen.clear();
  for (DataSet.First(); !DataSet.Eof(); DataSet.Next()) seen += Name();
  SetExceptionHandler({});
  EXPECT_EQ(seen, "c");
  EXPECT_FALSE(reported.empty());  // once for each reading of that record
  EXPECT_THAT(reported, ::testing::Each(std::string("handler failed")));
}

TEST_F(DataSetTest, DisabledControlsHearOneChangeWhenEnabledAgain) {
  OpenQuietly();
  DataSet.DisableControls();
  // Calls nest: after two disables the first EnableControls has no effect yet, and only the second
  // one wakes the links.
  DataSet.DisableControls();
  DataSet.Next();
  DataSet.Edit();
  DataSet.FieldByName("Name").SetAsString("q");
  DataSet.Post();
  EXPECT_TRUE(DataSet.ControlsDisabled());
  DataSet.EnableControls();
  EXPECT_TRUE(DataSet.ControlsDisabled());
  std::vector<std::string> linkEvents;
  for (const auto& e : Log)
    if (e.rfind("link.", 0) == 0) linkEvents.push_back(e);
  EXPECT_TRUE(linkEvents.empty());
  Log.clear();
  DataSet.EnableControls();
  // One notice stands for the move, the edit and the post together.
  EXPECT_THAT(Log, ElementsAre("link.DataSetChanged"));
}

TEST_F(DataSetTest, CalculatedAndLookupFieldsAreComputedForEachRecord) {
  TTestDataSet kinds;
  kinds.AddColumn("Code", ftInteger);
  kinds.AddColumn("Title", ftString, 10);
  kinds.AddRow({0, "even"});
  kinds.AddRow({1, "odd"});
  kinds.Open();

  // Fields added by hand before opening replace the default ones, and each data field must then
  // match a column.
  DataSet.AddField<TIntegerField>("Id");
  DataSet.AddField<TStringField>("Name", 20);
  DataSet.AddField<TIntegerField>("Parity", 0, fkData);
  auto& twice = DataSet.AddField<TIntegerField>("Twice", 0, fkCalculated);
  auto& kind = DataSet.AddField<TStringField>("Kind", 10, fkLookup);
  // A lookup field takes the value of its key field here, finds it among the lookup key fields of
  // the other dataset and shows the result field from that row. With Id as the key, record 1 finds
  // code 1 and shows "odd".
  kind.SetLookupDataSet(&kinds);
  kind.SetKeyFields("Parity");
  kind.SetLookupKeyFields("Code");
  kind.SetLookupResultField("Title");
  DataSet.OnCalcFields = [](TDataSet& ds) {
    // A calculated field can be assigned inside this handler even in the browse state, while the
    // direct assignment further down is refused.
    ds.FieldByName("Twice").SetAsInteger(ds.FieldByName("Id").AsInteger() * 2);
  };
  // "Parity" is not a column: binding must refuse it.
  EXPECT_THAT([&] { DataSet.Open(); }, ::testing::ThrowsMessage<EDatabaseError>("T1: Field 'Parity' not found"));
  // A failed open leaves the dataset closed, so the field can be removed and Open called again.
  EXPECT_FALSE(DataSet.Active());
  DataSet.Fields().Remove(DataSet.FieldByName("Parity"));
  kind.SetKeyFields("Id");
  kind.SetLookupKeyFields("Code");
  DataSet.Open();
  EXPECT_EQ(twice.AsInteger(), 2);
  EXPECT_EQ(kind.AsString(), "odd");
  DataSet.Next();
  EXPECT_EQ(twice.AsInteger(), 4);
  EXPECT_TRUE(kind.IsNull());  // no kind with code 2
  DataSet.Edit();
  // The new Id is not posted, yet both computed fields follow it: 0 * 2 = 0, and code 0 is "even".
  DataSet.FieldByName("Id").SetAsInteger(0);
  EXPECT_EQ(twice.AsInteger(), 0);  // recalculated on each change
  EXPECT_EQ(kind.AsString(), "even");
  EXPECT_THAT([&] { twice.SetAsInteger(5); }, ::testing::ThrowsMessage<EDatabaseError>("T1: Field Twice cannot be modified."));
  DataSet.Cancel();
}

TEST_F(DataSetTest, MemoFieldsReadAndWriteThroughTheDatasetsStream) {
  DataSet.Open();
  // The cast is valid only because the column was declared as ftMemo.
  auto& note = static_cast<TBlobField&>(DataSet.FieldByName("Note"));
  EXPECT_TRUE(note.IsNull());
  // Lower case marks an empty memo, upper case one with content. Text() gives the content itself.
  EXPECT_EQ(note.DisplayText(), "(memo)");
  DataSet.Edit();
  Log.clear();
  note.SetAsString("Описание предмета");
  EXPECT_TRUE(note.Modified());
  EXPECT_THAT(Log, ElementsAre("link.RecordChanged:Note"));
  EXPECT_TRUE(DataSet.Modified());
  DataSet.Post();
  // Post clears the field's own Modified flag along with the pending change.
  EXPECT_FALSE(note.Modified());
  EXPECT_EQ(note.AsString(), "Описание предмета");
  EXPECT_EQ(note.DisplayText(), "(MEMO)");
  EXPECT_EQ(note.Text(), "Описание предмета");
  // The size counts bytes, not characters: in UTF-8 the 16 Cyrillic letters take two bytes each
  // and the space one, 33 in all.
  EXPECT_EQ(note.BlobSize(), static_cast<std::int64_t>(std::string("Описание предмета").size()));

  DataSet.Edit();
  note.Clear();
  EXPECT_TRUE(note.IsNull());
  // Cancel also undoes a cleared memo, because the stored text is untouched until Post.
  DataSet.Cancel();
  EXPECT_EQ(note.AsString(), "Описание предмета");

  TMemoryStream stream;
  note.SaveToStream(stream);
  EXPECT_EQ(stream.Size(), note.BlobSize());
  EXPECT_THROW(note.SetAsString("x"), EDatabaseError);  // browse state
}

}  // namespace
}  // namespace korvel::platform

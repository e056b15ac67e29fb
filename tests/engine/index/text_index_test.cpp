// The text index (slot 32) of the GOODS table over Name and Memo: its words kept right by
// every record change, built by a restructure, answered without reading records, and its
// settings chain in the index file, damaged ones included.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "changes_fixture.h"
#include "engine/expressions/expression_checker.h"
#include "engine/expressions/expression_parser.h"
#include "engine/expressions/record_source.h"
#include "engine/index/text_settings_chain.h"
#include "engine/tables/table_check.h"
#include "engine/tables/table_maintenance.h"
#include "engine/tables/table_restructure.h"
#include "text_1251.h"

namespace korvel::index {
namespace {

using testing::fMemo;
using testing::fName;

// Fields keep the order of the list, and the loop counter ends as the field count: {fName, fMemo}
// fills places 0 and 1 and stores a count of 2.
TIndexDescriptor TextIndexOn(std::initializer_list<std::uint16_t> fields) {
  TIndexDescriptor text;
  std::size_t i = 0;
  for (std::uint16_t field : fields) text.SetFieldNumber(i++, field);
  text.SetFieldCount(std::uint8_t(i));
  return text;
}

// Fixture of the text index tests. The base class supplies the directory, the cursors and the
// record helpers; this class adds ways to create the table with or without a text index and to
// look at the index from below the cursor.
class TextIndexTest : public testing::ChangesTest {
protected:
  // Creates GOODS and closes it again, so each test opens it through a cursor of its own. With
  // withText false the settings still go into the definition, only the index is left out. A failed
  // ASSERT here leaves this helper but does not stop the calling test.
  void CreateGoods(const storage::TTextIndexSettings& settings = {}, bool withText = true) {
    storage::TTableDefinition definition = testing::GoodsDefinition();
    if (withText) definition.TextIndex = TextIndexOn({fName, fMemo});
    definition.TextIndexSettings = settings;
    storage::TDataTable* table = nullptr;
    ASSERT_EQ(Directory->CreateTable("GOODS", false, false, definition, table), 0);
    ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  }

  //! The text index as "field:WORD#record" entries, through a full walk of its tree.
  static std::multiset<std::string> Words(storage::TDataTable& table) {
    // The descriptor comes from the index file, not from the definition the test passed in, so the
    // walk follows what was really stored.
    const TIndexDescriptor descriptor = table.IndexFile.GetIndexDescriptor(TextSlot);
    TKeys keys(MakeKeyLayout(TextSlot, descriptor, table.DataFile.Fields()), table.DataFile.Header().LocaleLanguage,
               table.DataFile.Header().LocaleSort);
    TIndexTree tree(table.IndexFile, keys);
    // A multiset, so that a key stored twice for one record shows up as an extra entry instead of
    // vanishing.
    std::multiset<std::string> words;
    tree.CheckTree([&](const std::uint8_t* key, std::uint32_t pointer) {
      // A word may fill its whole place in the key with no terminating zero, hence strnlen with
      // the size of that place as its bound.
      const std::string word(reinterpret_cast<const char*>(key + kTextKeyWordOffset),
                             strnlen(reinterpret_cast<const char*>(key + kTextKeyWordOffset), kTextKeyWordSize));
      // Byte 2 of the key holds the field number: 2 for Name and 5 for Memo in the expected sets
      // below. BLUE in the name of record 1 becomes "2:BLUE#1".
      words.insert(std::to_string(key[2]) + ":" + word + "#" + std::to_string(pointer));
    });
    return words;
  }

  // Runs the table check and reports each finding as a failure of its own. These are non-fatal, so
  // one run shows them all.
  static void ExpectChecked(storage::TDataTable& table) {
    const TTableCheckReport report = CheckOpenTable(table);
    for (const TCheckFinding& finding : report.Findings) ADD_FAILURE() << DescribeFinding(finding);
  }

  std::string IndexPath() const { return Dir + "/GOODS.IDX"; }
  void ExpectTextSearchFiltersAsEveryRecordWould(TDataCursor& cursor, bool indexed);

  // Reads the definition through a cursor opened just for this. It ends by clearing all of
  // Cursors, so a reference returned earlier by OpenGoods dangles after the call.
  storage::TTableDefinition ReadTableDefinitionOf(const std::string& name) {
    Cursors.push_back(std::make_unique<TDataCursor>(*Directory));
    Cursors.back()->SetTableName(name);
    Cursors.back()->Open();
    storage::TTableDefinition definition = storage::ReadTableDefinition(*Cursors.back()->GetTable());
    Cursors.clear();
    return definition;
  }
};

using TWords = std::multiset<std::string>;

TEST_F(TextIndexTest, EveryChangeKeepsTheWordsOfItsRecord) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods();
  storage::TDataTable& table = *cursor.GetTable();
  // "blue" stands twice in this memo but yields one key, since a word is kept once per field and
  // record.
  Add(cursor, "Blue vase", 1, "A vase of the blue kind, blue glass");
  Add(cursor, "Clock", 2);
  // Record numbers follow the inserts: 1 and 2. Stop words ("A", "of", "the") get no keys.
  EXPECT_EQ(Words(table), (TWords{"2:BLUE#1", "2:VASE#1", "5:VASE#1", "5:KIND#1", "5:BLUE#1", "5:GLASS#1",
                                  "2:CLOCK#2"}));

  // A new memo: words only in the old text go, words only in the new one come.
  auto record = Seek(cursor, 1);
  // Against the old memo, KIND and BLUE must go, GREEN must come, and VASE and GLASS stay.
  SetMemo(cursor, record, "green glass vase");
  cursor.ModifyRecord(record.data());
  EXPECT_EQ(Words(table),
            (TWords{"2:BLUE#1", "2:VASE#1", "5:GREEN#1", "5:GLASS#1", "5:VASE#1", "2:CLOCK#2"}));

  // Only the name changes: the memo, not written in this edit, keeps its words.
  record = Seek(cursor, 1);
  // GREEN is now in both fields of the record. The field number in the key keeps "2:GREEN#1" and
  // "5:GREEN#1" apart.
  PutString(cursor, record, fName, "Green vase");
  cursor.ModifyRecord(record.data());
  EXPECT_EQ(Words(table),
            (TWords{"2:GREEN#1", "2:VASE#1", "5:GREEN#1", "5:GLASS#1", "5:VASE#1", "2:CLOCK#2"}));

  // A record whose text holds a stop word deletes cleanly, with all its words.
  record = Seek(cursor, 1);
  // "the" has no key, so the delete must look only for END and the words of the name. Looking for
  // a key of every word in the text would miss one.
  SetMemo(cursor, record, "the end");
  cursor.ModifyRecord(record.data());
  cursor.DeleteRecord(Seek(cursor, 1).data());
  EXPECT_EQ(Words(table), (TWords{"2:CLOCK#2"}));
  // The slot is reused: the new record's words point at it.
  Add(cursor, Cp1251("Синий кувшин"), 3, Cp1251("кувшин с трещиной"));
  // The words are upper-cased in the windows-1251 code page as well. The one-letter word gets a
  // key: it is no stop word by default, and short words are not dropped.
  EXPECT_EQ(Words(table), (TWords{"2:CLOCK#2", "2:" + Cp1251("СИНИЙ") + "#1", "2:" + Cp1251("КУВШИН") + "#1",
                                  "5:" + Cp1251("КУВШИН") + "#1", "5:" + Cp1251("С") + "#1",
                                  "5:" + Cp1251("ТРЕЩИНОЙ") + "#1"}));
  ExpectChecked(table);
}

// Makes the index update of a modify fail half way, and checks that the words and the rest of the
// table are as before, both outside and inside a transaction.
TEST_F(TextIndexTest, AChangeThatFailsInTheWordsLeavesThemAsTheyWere) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods();
  storage::TDataTable& table = *cursor.GetTable();
  Add(cursor, "Vase", 1, "old blue glass");
  // Many new words need a new page of the text index; the file has none left.
  std::string many;
  // 400 different words, word0 to word399, so that none of them folds into another's key.
  for (int i = 0; i < 400; ++i) many += "word" + std::to_string(i) + " ";
  for (const bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "inside a transaction" : "outside a transaction");
    if (inTransaction) Directory->StartTransaction();
    cursor.Refresh();
    // The state to compare with is taken anew in each pass, in the second one after the
    // transaction has started.
    const TWords before = Words(table);
    const testing::TTableImage image = testing::CaptureTable(table);
    // The real page counter is kept, because the next line overwrites it and it must be back
    // before the index is used again.
    const std::uint32_t pages = table.IndexFile.NextPageNumber();
    // This is the number of pages in an index file of the largest size, so the next page to be
    // added would lie beyond the limit and the insert of the words fails with KORVEL_TABLEFULL.
    table.IndexFile.SetNextPageNumber(std::uint32_t(MaxIndexFileBytes / PageSize));
    auto record = Seek(cursor, 1);
    SetMemo(cursor, record, many);
    EXPECT_EQ(CodeOf([&] { cursor.ModifyRecord(record.data()); }), KORVEL_TABLEFULL);
    cursor.FreeBlobs(true);
    table.IndexFile.SetNextPageNumber(pages);
    EXPECT_EQ(Words(table), before);
    testing::TTableImage after = testing::CaptureTable(table);
    // The free blocks and the next block number are taken over from the earlier image, so the
    // comparison allows them to differ after the failed edit. Everything else captured must be
    // equal.
    after.FreeBlocks = image.FreeBlocks;
    after.NextBlockNo = image.NextBlockNo;
    EXPECT_EQ(after, image);
    // The failed modify does not end the transaction. It is still open here and is committed with
    // nothing of the edit in it.
    if (inTransaction) Directory->Commit(true, false);
  }
  // And it goes through once there is room.
  auto record = Seek(cursor, 1);
  SetMemo(cursor, record, many);
  cursor.ModifyRecord(record.data());
  // 400 words of the memo and VASE of the name. OLD, BLUE and GLASS of the former memo are gone.
  EXPECT_EQ(Words(table).size(), 401u);
  ExpectChecked(table);
}

// Removing a key that is not in the index must not fail a modify or a delete.
TEST_F(TextIndexTest, ARecordWhoseWordsTheIndexLacksStillChangesAndDeletes) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods();
  storage::TDataTable& table = *cursor.GetTable();
  Add(cursor, "Vase", 1, "blue glass");
  // As a text index defined before its words were kept: the record's words are not there.
  {
    const TIndexDescriptor descriptor = table.IndexFile.GetIndexDescriptor(TextSlot);
    TKeys keys(MakeKeyLayout(TextSlot, descriptor, table.DataFile.Fields()), 0, 0);
    TIndexTree tree(table.IndexFile, keys);
    // The pages are freed below the cursor, so the test takes the write lock and writes the
    // buffers itself, as a record change would do.
    table.BeginWrite();
    tree.FreeAllPages();
    table.WriteBuffers(false, false);
    table.EndWrite();
  }
  cursor.Refresh();
  EXPECT_TRUE(Words(table).empty());
  auto record = Seek(cursor, 1);
  // BLUE is only in the old memo, so the modify tries to remove a key that is not there, and GREEN
  // is added all the same.
  SetMemo(cursor, record, "green glass");
  cursor.ModifyRecord(record.data());
  // Only the words that changed are touched: "glass", in both texts, stays missing.
  EXPECT_EQ(Words(table), (TWords{"5:GREEN#1"}));
  // Of the words VASE, GREEN and GLASS only GREEN has a key. The delete removes it and passes over
  // the other two.
  cursor.DeleteRecord(Seek(cursor, 1).data());
  EXPECT_TRUE(Words(table).empty());
}

// Adds a text index to a table that already has records, so the restructure has to build the words
// itself.
TEST_F(TextIndexTest, ARestructureBuildsTheWordsOverTheRecordsAndStoresItsSettings) {
  CreateGoods({}, false);
  {
    TDataCursor& cursor = OpenGoods();
    Add(cursor, "Blue vase", 1, "glass and clay");
    Add(cursor, "Clock", 2, "brass gears");
    Add(cursor, "Lamp", 3);
    // Leaves a free slot between two live records. The build must skip it: no word of "Clock" or
    // "brass gears" may appear.
    cursor.DeleteRecord(Seek(cursor, 2).data());
    Cursors.clear();
  }
  storage::TTableDefinition next = testing::GoodsDefinition();
  next.TextIndex = TextIndexOn({fName, fMemo});
  // The list replaces the default stop words and does not add to them: "and" and "the" get keys
  // from now on, while "clay" and "lamp" get none.
  next.TextIndexSettings.StopWords = "clay lamp";
  const TAlterTableResult result = AlterTable(*Directory, "GOODS", next);
  EXPECT_TRUE(result.Completed);

  TDataCursor& cursor = OpenGoods();
  storage::TDataTable& table = *cursor.GetTable();
  // Record 3 has no entry at all, as its only word, "Lamp", is a stop word under the new list.
  EXPECT_EQ(Words(table), (TWords{"2:BLUE#1", "2:VASE#1", "5:GLASS#1", "5:AND#1"}));
  // Stop words are compared without regard to case: the list holds "clay".
  EXPECT_TRUE(cursor.GetTextSettings().IsStopWord("Clay"));
  EXPECT_FALSE(cursor.GetTextSettings().IsStopWord("the"));
  EXPECT_EQ(storage::ReadTableDefinition(table).TextIndexSettings.StopWords, "clay lamp");
  // Its own changes follow the new rules.
  Add(cursor, "Clay lamp", 4, "the lamp");
  // The new record takes slot 2, freed by the delete above, so its words carry #2.
  EXPECT_EQ(Words(table).count("5:THE#2"), 1u);
  EXPECT_EQ(Words(table).count("2:LAMP#2"), 0u);
  ExpectChecked(table);
}

TEST_F(TextIndexTest, AFullRewriteCarriesTheWordsAndTheSettingsOver) {
  storage::TTextIndexSettings settings;
  settings.StopWords = "glass";
  CreateGoods(settings);
  {
    TDataCursor& cursor = OpenGoods();
    Add(cursor, "Blue vase", 1, "glass and clay");
    Add(cursor, "Clock", 2, "brass gears");
    Cursors.clear();
  }
  // Code becomes a string: every record is copied into a new table.
  storage::TTableDefinition next = ReadTableDefinitionOf("GOODS");
  // Field numbers start at 1 and the vector at 0, hence the minus one.
  storage::TFieldDescriptor& code = next.Data.Fields[testing::fCode - 1];
  code.FieldType = storage::fldString;
  code.DeclaredSize = 10;
  const TAlterTableResult result = AlterTable(*Directory, "GOODS", next);
  // Makes sure the restructure took the path that copies records. With a lighter change the test
  // would prove nothing about carrying words over.
  EXPECT_EQ(result.Change, storage::tcFullRewrite);

  TDataCursor& cursor = OpenGoods();
  storage::TDataTable& table = *cursor.GetTable();
  // Both records keep their numbers in the new table, and "glass" still has no key because the
  // stop word went over with the definition.
  EXPECT_EQ(Words(table), (TWords{"2:BLUE#1", "2:VASE#1", "5:AND#1", "5:CLAY#1", "2:CLOCK#2", "5:BRASS#2",
                                  "5:GEARS#2"}));
  EXPECT_TRUE(cursor.GetTextSettings().IsStopWord("glass"));
  ExpectChecked(table);
}

// Compares the index with a plain evaluation: for each search, the bitmap from the index must
// equal what TextSearch says of each memo's text.
TEST_F(TextIndexTest, TheIndexAnswersASearchAsEveryRecordWould) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods();
  // Chosen for near misses: the same word in two cases, a word that begins another (vase and
  // vases), stop words, a single letter, and Russian words in windows-1251.
  const std::vector<std::string> vocabulary = {"blue", "Blue", "vase", "vases", "jug", "the", "and",
                                               Cp1251("синий"), Cp1251("Синяя"), Cp1251("кувшин"),
                                               Cp1251("кувшинка"), "glass", "x"};
  // The fixed seed gives the same memos on every run, so a failure can be repeated.
  std::mt19937 random(18);
  // Place 0 is a filler, so that memos[n] is the text of record n.
  std::vector<std::string> memos(1, std::string());  // by record number
  for (int i = 1; i <= 300; ++i) {
    std::string memo;
    const int words = int(random() % 7);
    // Separators alternate between a blank and a comma with a blank, as in "blue vase, jug ". With
    // no words the memo is empty, which is a case too.
    for (int w = 0; w < words; ++w) memo += vocabulary[random() % vocabulary.size()] + (w % 2 ? ", " : " ");
    memos.push_back(memo);
    Add(cursor, "Item" + std::to_string(i), i, memo);
  }
  std::set<std::int32_t> deleted;
  // Visits records 5, 42, 79 and so on up to 264. The four odd ones get a new memo, the four even
  // ones are deleted.
  for (int n = 5; n <= 300; n += 37) {
    auto record = Seek(cursor, n);
    if (n % 2) {
      SetMemo(cursor, record, "blue glass jug");
      cursor.ModifyRecord(record.data());
      memos[std::size_t(n)] = "blue glass jug";
    } else {
      cursor.DeleteRecord(record.data());
      memos[std::size_t(n)].clear();
      deleted.insert(n);
    }
  }
  const std::vector<std::string> searches = {"blue", "BLUE vase", "vase*", "blu* jug", Cp1251("КУВШИН"),
                                             Cp1251("кувш*"), Cp1251("синий ваза"), "the blue", "x*", "*",
                                             "nothing", "glass jug blue"};
  for (const std::string& search : searches) {
    SCOPED_TRACE(search);
    storage::TRecordsBitmap found;
    ASSERT_TRUE(cursor.TextSearchRecords(search, fMemo, found));
    for (std::uint32_t n = 1; n <= 300; ++n) {
      // Deleted records are ruled out by the set, not by their emptied memo, so the result does
      // not hang on what a search says of an empty text.
      const bool expected = !deleted.count(std::int32_t(n)) && cursor.TextSearch(search, memos[n]);
      EXPECT_EQ(found.Test(n), expected) << "record " << n;
    }
  }
  // A search of stop words only names no word: every record passes, as TextSearch says.
  storage::TRecordsBitmap found;
  // False means that the search sets no condition. A caller must not take the empty bitmap for "no
  // record matches".
  EXPECT_FALSE(cursor.TextSearchRecords("the and", fMemo, found));
  EXPECT_EQ(found.CountSet(), 0u);
  EXPECT_TRUE(cursor.TextSearch("the and", "anything"));
  // The name is indexed on its own: the memo's words are not the name's.
  ASSERT_TRUE(cursor.TextSearchRecords("item17", fName, found));
  // Item170 to Item179 exist too, so a count of one also shows that a word without a star matches
  // only as a whole.
  EXPECT_EQ(found.CountSet(), 1u);
  EXPECT_TRUE(found.Test(17));
  // Code is not among the fields of the text index, so the search is refused with an error and not
  // answered as empty.
  EXPECT_EQ(CodeOf([&] { cursor.TextSearchRecords("x", testing::fCode, found); }), KORVEL_SEARCHCOLREQD);
}

// A TEXTSEARCH filter passes the records a record-by-record evaluation passes, from the word
// index without reading a record when the field is text-indexed; changes through the cursor
// while it is active keep its view right.
void TextIndexTest::ExpectTextSearchFiltersAsEveryRecordWould(TDataCursor& cursor, bool indexed) {
  const std::vector<std::string> vocabulary = {"blue", "Blue", "vase", "vases", "jug", "the", "and", "glass", "x"};
  std::mt19937 random(7);
  // IDs follow the inserts from 1, so place 0 is a filler here as well, and each record added
  // later must push its memo too.
  std::vector<std::string> memos(1, std::string());  // by ID
  for (int i = 1; i <= 200; ++i) {
    std::string memo;
    const int words = int(random() % 6);
    for (int w = 0; w < words; ++w) memo += vocabulary[random() % vocabulary.size()] + (w % 2 ? ", " : " ");
    memos.push_back(memo);
    Add(cursor, "Item" + std::to_string(i), i, memo);
  }
  std::set<std::int32_t> gone;
  // Collects the IDs the cursor shows under its active filter. It moves the cursor, so a caller
  // cannot rely on its position afterwards.
  auto viewIds = [&] {
    std::set<std::int32_t> ids;
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    cursor.First();
    while (cursor.GetNextRecord(record.data()) == 0) ids.insert(*GetInt(cursor, record, testing::fId));
    return ids;
  };
  // The expected view, worked out from the texts kept in memory alone: every ID not deleted whose
  // memo passes.
  auto passing = [&](const std::function<bool(std::int32_t id, const std::string& memo)>& pass) {
    std::set<std::int32_t> ids;
    for (std::int32_t id = 1; id < std::int32_t(memos.size()); ++id)
      if (!gone.count(id) && pass(id, memos[std::size_t(id)])) ids.insert(id);
    return ids;
  };
  auto has = [&](const char* search) {
    return [&cursor, search](std::int32_t, const std::string& memo) { return cursor.TextSearch(search, memo); };
  };
  // Each filter is paired with its rule in C++. The rule for Code tests the ID instead: both are
  // equal for the first 200 records, and the two added later, with codes 500 and 501 and IDs 201
  // and 202, are above 100 either way.
  const std::vector<std::pair<std::string, std::function<bool(std::int32_t, const std::string&)>>> cases = {
      {"TEXTSEARCH('blue' IN Memo)", has("blue")},
      {"TEXTSEARCH('BLUE vase' IN Memo)", has("BLUE vase")},
      {"TEXTSEARCH('vase*' IN Memo)", has("vase*")},
      {"TEXTSEARCH('the jug' IN Memo)", has("the jug")},
      {"TEXTSEARCH('the and' IN Memo)", [](std::int32_t, const std::string&) { return true; }},
      {"TEXTSEARCH('nothing' IN Memo)", [](std::int32_t, const std::string&) { return false; }},
      {"NOT TEXTSEARCH('glass' IN Memo)",
       [&](std::int32_t, const std::string& memo) { return !cursor.TextSearch("glass", memo); }},
      {"TEXTSEARCH('jug' IN Memo) AND Code > 100",
       [&](std::int32_t id, const std::string& memo) { return id > 100 && cursor.TextSearch("jug", memo); }},
      {"TEXTSEARCH('x' IN Memo) OR TEXTSEARCH('item7' IN Name)",
       [&](std::int32_t id, const std::string& memo) {
         // The name is rebuilt from the ID. That is wrong for the two records added later, "New"
         // and "Other", but only ID 7 can match here.
         return cursor.TextSearch("x", memo) || cursor.TextSearch("item7", "Item" + std::to_string(id));
       }},
  };
  auto check = [&](const char* when) {
    for (const auto& [text, pass] : cases) {
      SCOPED_TRACE(std::string(when) + ": " + text);
      // The counter runs on over all filters, so it is read before the filter is added and
      // compared as a difference.
      const std::uint64_t reads = cursor.GetFilterRecordReads();
      const TFilterHandle filter = cursor.AddFilter(text);
      cursor.ActivateFilter(filter);
      if (indexed) {
        EXPECT_EQ(cursor.GetFilterOptimizeLevel(filter), 2);
        // Must come before viewIds, which fetches records. Here only the work of adding and
        // activating the filter is measured.
        EXPECT_EQ(cursor.GetFilterRecordReads(), reads);
      }
      const std::set<std::int32_t> wanted = passing(pass);
      EXPECT_EQ(viewIds(), wanted);
      EXPECT_EQ(cursor.GetRecordCount(), wanted.size());
      cursor.DropFilter(filter);
    }
  };
  check("as filled");

  // This filter stays active during the changes that follow, so they must update its view and not
  // just the index.
  cursor.ActivateFilter(cursor.AddFilter("TEXTSEARCH('blue' IN Memo)"));
  Add(cursor, "New", 500, "a blue thing");
  memos.push_back("a blue thing");
  Add(cursor, "Other", 501, "a red thing");
  memos.push_back("a red thing");
  // A copy of the view: the loop below changes records and takes some out of the view while it
  // goes through the IDs.
  const std::set<std::int32_t> blue = viewIds();
  // With more than ten IDs the loop reaches each branch: k = 2 writes "blue vase", k = 4 "no
  // colour", and k = 6 deletes.
  ASSERT_GT(blue.size(), 10u);
  int k = 0;
  for (std::int32_t id : blue) {
    if (++k % 2) continue;
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    cursor.First();
    // Scans from the start for each ID, since the change before moved the cursor. The loop stops
    // with the wanted image in `record`; the assertion after it catches an ID that has left the
    // view.
    while (cursor.GetNextRecord(record.data()) == 0 && GetInt(cursor, record, testing::fId) != id) {
    }
    ASSERT_EQ(GetInt(cursor, record, testing::fId), id);
    if (k % 3 == 0) {
      cursor.DeleteRecord(record.data());
      gone.insert(id);
    } else {
      // "no colour" takes the record out of the filtered view, "blue vase" keeps it there with
      // other words.
      const std::string memo = k % 3 == 1 ? "no colour" : "blue vase";
      SetMemo(cursor, record, memo);
      cursor.ModifyRecord(record.data());
      memos[std::size_t(id)] = memo;
    }
  }
  EXPECT_EQ(viewIds(), passing(has("blue")));
  cursor.DropFilter();
  // Runs all the filters again, now over an index that went through inserts, modifies and deletes.
  check("after changes");
}

TEST_F(TextIndexTest, ATextSearchFilterOnIndexedWordsReadsNoRecord) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods();
  ExpectTextSearchFiltersAsEveryRecordWould(cursor, true);
}

// The same filters must give the same views without the index. Passing false only leaves out the
// checks on optimize level and record reads.
TEST_F(TextIndexTest, ATextSearchFilterWithoutAWordIndexIsEvaluatedPerRecord) {
  CreateGoods({}, false);
  TDataCursor& cursor = OpenGoods();
  ExpectTextSearchFiltersAsEveryRecordWould(cursor, false);
  const TFilterHandle filter = cursor.AddFilter("TEXTSEARCH('blue' IN Memo)");
  cursor.ActivateFilter(filter);
  // Level 0 here, against 2 with the index: nothing of the condition was answered by an index.
  EXPECT_EQ(cursor.GetFilterOptimizeLevel(filter), 0);
}

TEST_F(TextIndexTest, ASearchSeesTheWordsAnotherSessionChanged) {
  CreateGoods();
  // Another program's change is looked for at the start of each operation.
  storage::TDataSession second;
  second.Settings.StrictChangeDetection = true;
  storage::TDataDirectory& directory = second.OpenDirectory("DB", Dir);
  {
    // The block ends the life of `theirs` before its directory is closed below.
    TDataCursor& mine = OpenGoods();
    TDataCursor theirs(directory);
    theirs.SetTableName("GOODS");
    theirs.Open();
    Add(mine, "Vase", 1, "blue glass");
    storage::TRecordsBitmap found;
    // Has the second session read the index once before the first one changes it, so the later
    // searches would show it if they used outdated pages.
    ASSERT_TRUE(theirs.TextSearchRecords("glass", fMemo, found));
    EXPECT_EQ(found.CountSet(), 1u);
    auto record = Seek(mine, 1);
    SetMemo(mine, record, "green clay");
    mine.ModifyRecord(record.data());
    Add(mine, "Jug", 2, "glass jug");
    ASSERT_TRUE(theirs.TextSearchRecords("glass", fMemo, found));
    EXPECT_EQ(found.CountSet(), 1u);
    // The count is 1 before and after the change, so only the record number proves that record 1
    // went and record 2 came.
    EXPECT_TRUE(found.Test(2));
    ASSERT_TRUE(theirs.TextSearchRecords("gre*", fMemo, found));
    EXPECT_TRUE(found.Test(1));
    theirs.Close();
  }
  second.CloseDirectory(directory);
}

// The fields of a cursor as the type check of a calculated field's expression sees them.
class TCheckedFields final : public sql::TRecordSource {
public:
  // Keeps a reference to the cursor, which must outlive this object.
  explicit TCheckedFields(TDataCursor& cursor) : Cursor(cursor) {}
  const std::vector<storage::TFieldDescriptor>& FieldDescriptors() const override { return Cursor.GetFieldDescriptors(); }
  std::size_t RecordSize() const override { return Cursor.GetRecordSize(); }
  // A view into the cursor's current record, not a copy, so it is good only as long as that buffer
  // is.
  std::span<const std::uint8_t> RecordImage() const override {
    return {Cursor.GetCurrentRecordImage(), Cursor.GetRecordSize()};
  }
  // Reports no memo text. This source is handed only to the type check; the values tested below
  // are calculated by the cursor.
  bool ReadBlob(const storage::TFieldDescriptor&, std::span<const std::uint8_t>, std::string&) override { return false; }
  TDataCursor& Cursor;
};

TEST_F(TextIndexTest, ExpressionsOnACursorFollowItsTablesWordRules) {
  storage::TTextIndexSettings settings;
  settings.StopWords = "glass";
  // Only the blank separates words, so punctuation inside or after a word does not split it.
  settings.SpaceChars = " ";
  CreateGoods(settings);
  TDataCursor& cursor = OpenGoods();
  Add(cursor, "Vase", 1, "blue glass-vase, glass");
  std::vector<storage::TFieldDescriptor> fields = cursor.GetFieldDescriptors();
  // Two calculated integer fields are added behind the stored ones, to hold the results of the
  // expressions.
  for (std::uint16_t number : {8, 9}) {
    storage::TFieldDescriptor field = testing::Field(number, number == 8 ? "Found" : "Count", storage::fldInteger);
    field.Calculated = true;
    fields.push_back(field);
  }
  cursor.SetFieldDescriptors(fields);
  TCheckedFields source(cursor);
  sql::TRecordColumns columns(source);
  // Parses, checks and sets the expression of a calculated field. NextToken must load the first
  // token before parsing, and the tree is released only after the cursor has been given it.
  auto calculate = [&](std::uint16_t field, const char* text) {
    sql::TExpressionParser parser;
    parser.SetText(text);
    parser.NextToken();
    sql::TExpToken* tree = parser.ParseExpression(sql::FilterParseFlags);
    sql::CheckExpression(KORVEL_INVALIDFILTER, "", "GOODS", false, false, &columns, nullptr, tree, "expression");
    cursor.SetCalculatedExpression(field, tree);
    sql::ReleaseTree(tree);
  };
  // "glass" is a stop word here: no condition, and it counts nothing.
  calculate(8, "IF(TEXTSEARCH('glass blue glass-vase*' IN Memo), 1, 0)");
  calculate(9, "TEXTOCCURS('glass blue gl*' IN Memo)");
  std::vector<std::uint8_t> record = Seek(cursor, 1);
  EXPECT_EQ(GetInt(cursor, record, 8), 1);
  EXPECT_EQ(GetInt(cursor, record, 9), 2);  // blue, and glass-vase, by its prefix
  // With only blanks between words, "glass-vase," is one word (its '-' and ',' dropped).
  calculate(8, "IF(TEXTSEARCH('vase' IN Memo), 1, 0)");
  // The record was read under the former expression, so its calculated fields must be worked out
  // again. No word is VASE alone, hence 0.
  cursor.CalculateFields(record.data());
  EXPECT_EQ(GetInt(cursor, record, 8), 0);
}

TEST_F(TextIndexTest, TheSettingsChainHoldsItsItemsWholeAndIsReusedInPlace) {
  // 700 stop words of 12 characters: 16 bytes each, three pages and a bit.
  std::string stopWords;
  // Starting from 1000 keeps every number at four digits, so all the words have the same length
  // and the offsets below can be worked out.
  for (int i = 0; i < 700; ++i) stopWords += "stopword" + std::to_string(1000 + i) + " ";
  storage::TTextIndexSettings settings;
  settings.StopWords = stopWords;
  settings.SpaceChars = " ,";
  CreateGoods(settings);
  {
    TDataCursor& cursor = OpenGoods();
    storage::TDataTable& table = *cursor.GetTable();
    std::vector<std::uint32_t> chain;
    for (std::uint32_t page = table.IndexFile.GetAuxiliaryPage(TextSlot); page != 0;) {
      chain.push_back(page);
      bool changed = false;
      TPage* p = table.IndexFile.GetPage(nullptr, TextSlot, page, false, changed);
      ASSERT_TRUE(p->IsData());
      if (chain.size() == 1) {
        // The chain opens with the number of stop words. Each word follows as a 4-byte length and
        // its characters.
        EXPECT_EQ(storage::LoadLE<std::uint32_t>(p->Data()), 700u);
        EXPECT_EQ(storage::LoadLE<std::uint32_t>(p->Data() + 4), 12u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->Data() + 8), 12), "stopword1000");
      }
      if (chain.size() == 2) {
        // 4 + 255 × 16 = 4084 bytes do not fit in 4083: the 255th word's length item (4 bytes at
        // 4068) still fits, its characters start the next page.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->Data()), 12), "stopword1254");
      }
      // The link is read before the page is released, as the page must not be used after that.
      page = p->NextPage;
      table.IndexFile.ReleasePage(p);
    }
    // 4 + 700 × 16 = 11204 bytes of stop words, and three pages of 4083 bytes hold 12249.
    EXPECT_EQ(chain.size(), 3u);
    const TTextSettings& read = cursor.GetTextSettings();
    EXPECT_EQ(read.StopWords().Count(), 700u);
    EXPECT_TRUE(read.SpaceChars().test(','));
    EXPECT_FALSE(read.SpaceChars().test('.'));
    EXPECT_TRUE(read.IncludeChars() == TTextSettings::DefaultIncludeChars());
    Cursors.clear();
  }
  // A shorter list rewrites the first page; the later pages stay linked, unused.
  storage::TTableDefinition next = testing::GoodsDefinition();
  // SpaceChars is not set in this definition, so the default set must come back in place of the
  // blank and comma.
  next.TextIndex = TextIndexOn({fName, fMemo});
  next.TextIndexSettings.StopWords = "only";
  AlterTable(*Directory, "GOODS", next);
  TDataCursor& cursor = OpenGoods();
  storage::TDataTable& table = *cursor.GetTable();
  // The count on the first page ends the reading after one word, so old words left in the linked
  // pages are not picked up.
  EXPECT_EQ(cursor.GetTextSettings().StopWords().Count(), 1u);
  EXPECT_TRUE(cursor.GetTextSettings().SpaceChars() == TTextSettings::DefaultSpaceChars());
  ExpectChecked(table);
}

TEST_F(TextIndexTest, ADamagedSettingsChainIsAnErrorNamingTheIndex) {
  // One way to damage the file. Apply gets the bytes of the whole index file and the offset of the
  // first settings page.
  struct TDamage {
    const char* Name;
    std::function<void(std::string& file, std::size_t first)> Apply;
  };
  const std::vector<TDamage> damages = {
      {"the first page is no data page", [](std::string& file, std::size_t first) { file[first] = char(ptLeaf); }},
      {"the chain ends before its last item",
       [](std::string& file, std::size_t first) { storage::StoreLE<std::uint32_t>(reinterpret_cast<std::uint8_t*>(&file[first + PageHeaderSize]), 5000000); }},
      {"the chain leads back to its own page",
       [](std::string& file, std::size_t first) {
         // Its own page number goes into the link. The count is raised as well, since otherwise
         // the list would end on this page and the link would not be followed.
         storage::StoreLE<std::uint32_t>(reinterpret_cast<std::uint8_t*>(&file[first + PageNextOffset]), std::uint32_t(first / PageSize));
         storage::StoreLE<std::uint32_t>(reinterpret_cast<std::uint8_t*>(&file[first + PageHeaderSize]), 5000000);
       }},
      {"an item longer than a page",
       [](std::string& file, std::size_t first) { storage::StoreLE<std::uint32_t>(reinterpret_cast<std::uint8_t*>(&file[first + PageHeaderSize + 4]), 5000); }},
      {"the chain leads past the end of the file",
       [](std::string& file, std::size_t first) {
         // The page number lies far past the end of this small file. The raised count again forces
         // the reader to follow the link.
         storage::StoreLE<std::uint32_t>(reinterpret_cast<std::uint8_t*>(&file[first + PageNextOffset]), 999999);
         storage::StoreLE<std::uint32_t>(reinterpret_cast<std::uint8_t*>(&file[first + PageHeaderSize]), 5000000);
       }},
  };
  for (const TDamage& damage : damages) {
    SCOPED_TRACE(damage.Name);
    CreateGoods();
    std::uint32_t firstPage = 0;
    {
      TDataCursor& cursor = OpenGoods();
      Add(cursor, "Vase", 1, "blue");
      // The settings have a page even when the table is created with default ones, which gives
      // each damage something to act on.
      firstPage = cursor.GetTable()->IndexFile.GetAuxiliaryPage(TextSlot);
      // The table is closed first, so that the bytes read below are complete and no open cursor
      // holds the old pages.
      Cursors.clear();
    }
    ASSERT_NE(firstPage, 0u);
    std::string bytes = testing::FileBytes(IndexPath());
    damage.Apply(bytes, std::size_t(firstPage) * PageSize);
    // The temporary stream closes at the end of the statement, so the damaged file is on disk
    // before the table is opened.
    std::ofstream(IndexPath(), std::ios::binary | std::ios::trunc) << bytes;

    // Opening still succeeds: the chain is read when the settings are first needed, not on open.
    TDataCursor& cursor = OpenGoods();
    std::string index;
    EXPECT_EQ(CodeOf([&] { cursor.GetTextSettings(); }, nullptr, &index), KORVEL_INDEXCORRUPT);
    EXPECT_EQ(index, TextIndexName);
    // Emptied so that the next check cannot pass on the name left by the call before.
    index.clear();
    // An insert needs the word rules to build its keys, so it fails in the same way, and the count
    // below shows that it left no record.
    EXPECT_EQ(CodeOf([&] { Add(cursor, "Jug", 2, "green"); }, nullptr, &index), KORVEL_INDEXCORRUPT);
    EXPECT_EQ(index, TextIndexName);
    // The rest of the table reads as before.
    EXPECT_EQ(cursor.GetTotalRecordCount(), 1u);
    Cursors.clear();
    // Each damage starts from a new table of the same name, so the damaged one is deleted, with
    // its cursors closed first.
    ASSERT_EQ(Directory->DeleteTable("GOODS", false), 0);
  }
}

}  // namespace
}  // namespace korvel::index

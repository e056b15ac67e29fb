// AlterTable over the GOODS table: full rewrites (type changes, removed and required fields,
// encryption, in memory), index rebuilds (added unique index over duplicates, dropped and
// changed indexes), properties only, backups, stopping, progress.
#include "engine/tables/table_restructure.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "changes_fixture.h"
#include "engine/tables/table_check.h"
#include "engine/storage/file_fault_injector.h"
#include "engine/storage/file_list.h"
#include "engine/tables/table_definition_validation.h"

namespace korvel::index::testing {
namespace {

namespace fs = std::filesystem;
using storage::TDataLossReason;

// A date that fails to encode is reported by the non-fatal EXPECT_TRUE, and the helper then
// returns whatever the call left in value, which starts at 0.
platform::TDateTime Date(int year, int month, int day) {
  platform::TDateTime value = 0;
  EXPECT_TRUE(platform::TryEncodeDate(year, month, day, value));
  return value;
}

// The defaulted equality lets a test compare a whole vector of losses at once, so a wrong reason,
// name, order or number of reports fails the same check.
struct TLoss {
  TDataLossReason Reason;
  std::string Text;
  bool operator==(const TLoss&) const = default;
};

//! Records every loss; clears the continue flag at call `StopAt` and sets stop-asking at `QuietAt` (1-based).
struct TLossLog {
  std::vector<TLoss> Losses;
  // Zero leaves the callback's answers alone: the comparison comes after push_back, when the size
  // is at least 1, so 0 cannot match.
  std::size_t StopAt = 0;
  std::size_t QuietAt = 0;
  // The returned function holds a pointer to this log, so the log must stay alive and in place
  // until the restructure that uses it has returned.
  storage::TDataLossCallback Callback() {
    return [this](TDataLossReason reason, const std::string& text, bool& stopAsking, bool& continueOperation) {
      // Recording comes before the two comparisons, which makes the positions 1-based: with StopAt
      // 1 the first loss is logged and then refused.
      Losses.push_back({reason, text});
      if (Losses.size() == StopAt) continueOperation = false;
      if (Losses.size() == QuietAt) stopAsking = true;
    };
  }
};

// Each test builds a table, changes a definition taken from Goods() and runs it through Alter,
// then reopens the table to look at the outcome. Cursors have to be closed before Alter, because a
// table held by another cursor cannot be restructured.
class RestructureTest : public ChangesTest {
protected:
  void SetUp() override {
    // The base set-up has to run first, since Dir and Session are used right after it. The work
    // directory lies inside Dir, but DirectoryFiles skips it because it lists regular files only.
    ChangesTest::SetUp();
    fs::create_directory(Dir + "/work");
    Session->SetPrivateDir(Dir + "/work");
  }

  //! Adds rows (name, code, memo) through a cursor and closes it.
  void Fill(const std::vector<std::tuple<std::string, std::int32_t, std::string>>& rows) {
    TDataCursor& cursor = OpenGoods();
    for (const auto& [name, code, memo] : rows) Add(cursor, name, code, memo);
    // Dropping the cursors here releases the table, so a test can go straight from Fill to Alter.
    Cursors.clear();
  }

  // Takes the definition by value, so the caller's copy can be reused or altered further
  // afterwards. With no log or no progress vector the matching option stays at its default.
  TAlterTableResult Alter(storage::TTableDefinition definition, TLossLog* log = nullptr,
                          std::vector<int>* progress = nullptr) {
    TAlterTableOptions options;
    if (log) options.DataLoss = log->Callback();
    // Percentages are appended, so a vector used for a second run must be cleared in between.
    if (progress) options.Progress = [progress](int percent) { progress->push_back(percent); };
    return AlterTable(*Directory, "GOODS", std::move(definition), options);
  }

  //! The live records in natural order, read through a cursor on the restructured table.
  std::vector<std::vector<std::uint8_t>> Records(TDataCursor& cursor) {
    std::vector<std::vector<std::uint8_t>> records;
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    // Natural order puts the records in the order of their places in the file, which is why tests
    // can expect records[0] to be the first row added. The call also moves the cursor off whatever
    // index it was using.
    cursor.SwitchToIndexNumber(NaturalOrder);
    cursor.First();
    while (cursor.GetNextRecord(record.data()) == 0) records.push_back(record);
    return records;
  }

  // Backups are switched on explicitly, so the tests that look for backup files do not depend on
  // the fixture's own setting. Tests that want none set NoBackup themselves.
  static storage::TTableDefinition Goods() {
    storage::TTableDefinition definition = GoodsDefinition();
    definition.NoBackup = false;
    return definition;
  }
  static void Retype(storage::TTableDefinition& definition, std::uint16_t field, std::uint8_t type,
                     std::uint8_t size = 0) {
    // Field numbers count from 1 while the vector counts from 0, so field 3 is Fields[2]. Subtype
    // and size are reset along with the type, so nothing of the old type lingers; indexes on the
    // field are left as they are.
    storage::TFieldDescriptor& f = definition.Data.Fields[field - 1];
    f.FieldType = type;
    f.SubType = storage::fldstNone;
    f.DeclaredSize = size;
  }

  bool Exists(const std::string& file) const { return fs::exists(Dir + "/" + file); }
  //! The names of the files in the table's directory.
  std::set<std::string> DirectoryFiles() const {
    // A set gives a fixed order, so two listings compare equal however the directory happens to be
    // walked.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Dir))
      if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    return names;
  }
  //! Names, fields and memos of the live records, in primary-key order, and the field types.
  std::string Contents() {
    // Opens its own cursor and closes it at the end, so it can be called before and after a
    // restructure without holding the table.
    TDataCursor& cursor = OpenGoods();
    std::string text;
    for (const auto& field : cursor.GetFieldDescriptors()) text += std::to_string(field.FieldType) + ",";
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    cursor.SwitchToIndexNumber(PrimarySlot);
    cursor.First();
    while (cursor.GetNextRecord(record.data()) == 0) {
      // A null id shows as -1 and a null name or code as "-". Each record starts with a bar, so
      // the first row of a table may read "|1 a 1 memo".
      text += "|" + std::to_string(GetInt(cursor, record, fId).value_or(-1)) + " " +
              GetString(cursor, record, fName).value_or("-") + " " + GetString(cursor, record, fCode).value_or("-") +
              " " + Memo(cursor, record);
    }
    Cursors.clear();
    return text;
  }
  void ExpectHealthy() {
    const TTableCheckReport report = CheckTable(*Directory, "GOODS");
    // One non-fatal failure is added per finding, so a damaged table shows its whole list of
    // problems, not just the first.
    for (const auto& finding : report.Findings) ADD_FAILURE() << DescribeFinding(finding);
  }
  std::size_t WorkFiles() const {
    // Counts whatever lies directly in the work directory, subdirectories included. Tests expect 0
    // once a restructure is over, whether it completed or stopped.
    return std::size_t(std::distance(fs::directory_iterator(Dir + "/work"), fs::directory_iterator()));
  }
};

TEST_F(RestructureTest, TypeChangesKeepEveryRecordAndReportUnparsedTexts) {
  CreateGoods();
  // The middle name cannot be read as a date, the third row has a negative code, and its memo is
  // 3000 characters long, so the copy is tried on a larger memo as well as a short and an empty
  // one.
  Fill({{"2024-03-15", 10, "first memo"}, {"not a date", 20, ""}, {"1999-12-31", -3, std::string(3000, 'x')}});

  // Name: string -> date; Code: integer -> string(10); ByName stays on the date field.
  storage::TTableDefinition next = Goods();
  Retype(next, fName, storage::fldDate);
  Retype(next, fCode, storage::fldString, 10);
  TLossLog log;
  const TAlterTableResult result = Alter(next, &log);
  EXPECT_EQ(result.Change, storage::tcFullRewrite);
  EXPECT_TRUE(result.Completed);
  // One loss for three records: two names parse as dates, and 10, 20 and -3 all fit in ten
  // characters as text.
  EXPECT_EQ(log.Losses, (std::vector<TLoss>{{storage::dlConversion, "Name"}}));

  TDataCursor& cursor = OpenGoods();
  const auto records = Records(cursor);
  ASSERT_EQ(records.size(), 3u);
  const auto& fields = cursor.GetFieldDescriptors();
  auto date = [&](const std::vector<std::uint8_t>& r) {
    return storage::GetDateTime(std::span(r.data(), r.size()), fields[fName - 1]);
  };
  EXPECT_EQ(date(records[0]), Date(2024, 3, 15));
  // The text that could not be parsed becomes day 0 of the date scale, 30 December 1899. The
  // record itself is kept.
  EXPECT_EQ(date(records[1]), Date(1899, 12, 30));
  EXPECT_EQ(date(records[2]), Date(1999, 12, 31));
  EXPECT_EQ(GetString(cursor, records[0], fCode), "10");
  EXPECT_EQ(GetString(cursor, records[2], fCode), "-3");
  // Auto-increment values and memos carry over.
  EXPECT_EQ(GetInt(cursor, records[0], fId), 1);
  EXPECT_EQ(GetInt(cursor, records[2], fId), 3);
  EXPECT_EQ(Memo(cursor, records[0]), "first memo");
  EXPECT_EQ(Memo(cursor, records[1]), "");
  EXPECT_EQ(Memo(cursor, records[2]), std::string(3000, 'x'));
  // The counter is carried over with the records; if it started again at 0, the next insert would
  // be given id 1 a second time.
  EXPECT_EQ(cursor.GetTable()->DataFile.Header().LastAutoInc, 3);
  // The old files stay as backups; nothing is left in the work directory.
  EXPECT_TRUE(Exists("GOODS.DBK"));
  EXPECT_TRUE(Exists("GOODS.IBK"));
  EXPECT_TRUE(Exists("GOODS.BBK"));
  EXPECT_EQ(WorkFiles(), 0u);

  // Every index holds exactly the live records, and the next insert numbers on.
  const TTableImage image = CaptureTable(*cursor.GetTable());
  // The slot for deleted records is left out, as it does not stand for the three live ones. Any
  // other slot with more or fewer than three keys would mean that the rewrite and the index
  // disagree.
  for (const auto& [slot, keys] : image.Keys)
    if (slot != DeletedSlot) {
      EXPECT_EQ(keys.size(), 3u) << int(slot);
    }
  // Add returns the new record's id, here 4, one above the stored counter of 3.
  EXPECT_EQ(Add(cursor, "", 4), 4);
}

TEST_F(RestructureTest, IntegerToDateReportsEveryValue) {
  CreateGoods();
  Fill({{"a", 1, ""}, {"b", 2, ""}});
  storage::TTableDefinition next = Goods();
  Retype(next, fCode, storage::fldDate);
  next.SecondaryIndexes.pop_back();  // ByCode would meet day 0 twice
  TLossLog log;
  Alter(next, &log);
  // There is one report for each record, as neither 1 nor 2 converts to a date. Losing the value
  // does not lose the record: both are still read back below.
  EXPECT_EQ(log.Losses, (std::vector<TLoss>{{storage::dlConversion, "Code"}, {storage::dlConversion, "Code"}}));
  TDataCursor& cursor = OpenGoods();
  const auto records = Records(cursor);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records)
    EXPECT_EQ(storage::GetDateTime(std::span(r.data(), r.size()), cursor.GetFieldDescriptors()[fCode - 1]),
              -platform::DateDelta);  // day number 0
}

TEST_F(RestructureTest, RemovedFieldIsReportedForEveryRecord) {
  CreateGoods();
  Fill({{"a", 1, "m1"}, {"b", 2, "m2"}});
  storage::TTableDefinition next = Goods();
  next.SecondaryIndexes.pop_back();  // ByCode goes with its field
  // The fields after Code move down by one, so tests below use fNum - 1 and fMemo - 1. Fields
  // before it, such as Name, keep their numbers, and so the index on Name needs no change.
  next.Data.Fields.erase(next.Data.Fields.begin() + (fCode - 1));
  TLossLog log;
  EXPECT_TRUE(Alter(next, &log).Completed);
  // The loss is reported per record, not once for the field: two rows give two identical entries.
  EXPECT_EQ(log.Losses, (std::vector<TLoss>{{storage::dlNoCounterpart, "Code"}, {storage::dlNoCounterpart, "Code"}}));

  TDataCursor& cursor = OpenGoods();
  ASSERT_EQ(cursor.GetFieldCount(), 6);
  const auto records = Records(cursor);
  ASSERT_EQ(records.size(), 2u);
  // Fields after the removed one moved up a place and kept their values.
  EXPECT_EQ(GetString(cursor, records[1], fName), "b");
  // Add fills Num with 7 in each row, so reading 7 at the shifted number shows that the value
  // moved along with its field.
  EXPECT_EQ(GetInt(cursor, records[1], fNum - 1), 7);
  std::uint32_t size = 0;
  // OpenBlob and CloseBlob take a writable record buffer and must be given the same one, hence a
  // copy of the const record.
  std::vector<std::uint8_t> record = records[1];
  ASSERT_EQ(cursor.OpenBlob(fMemo - 1, record.data(), TDataCursor::bomReadOnly, size), 0);
  // The memo of the second row is "m2", two bytes long. Its reference in the record still leads to
  // the right memo after the field has moved.
  EXPECT_EQ(size, 2u);
  cursor.CloseBlob(fMemo - 1, record.data());
}

TEST_F(RestructureTest, RequiredFieldNowEmptyDropsTheRecord) {
  CreateGoods();
  {
    TDataCursor& cursor = OpenGoods();
    Add(cursor, "has code", 5);
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    // The second record is built by hand because Add would give it a code. After InitRecord just
    // the name is set, so Code stays null, which the old definition allows.
    cursor.InitRecord(record.data());
    PutString(cursor, record, fName, "no code");
    cursor.InsertRecord(record.data());
    Cursors.clear();
  }
  storage::TTableDefinition next = Goods();
  next.Data.Fields[fCode - 1].Required = true;
  TLossLog log;
  // Dropping a record that breaks the new rule counts as a completed restructure; Completed turns
  // false when the callback refuses to go on.
  EXPECT_TRUE(Alter(next, &log).Completed);
  EXPECT_EQ(log.Losses, (std::vector<TLoss>{{storage::dlValidation, "Code"}}));
  TDataCursor& cursor = OpenGoods();
  const auto records = Records(cursor);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(GetString(cursor, records[0], fName), "has code");
}

TEST_F(RestructureTest, StoppedRewriteLeavesTheTableByteForByte) {
  CreateGoods();
  Fill({{"2020-01-01", 1, "memo"}, {"b", 2, ""}, {"c", 3, ""}});
  const std::string before = FilesOf("GOODS");
  storage::TTableDefinition next = Goods();
  Retype(next, fName, storage::fldDate);  // the first record is copied, the second stops
  TLossLog log;
  // The first loss is the name "b" in the second record, and the callback refuses there. "c" could
  // not be parsed either, so exactly one logged loss shows that the copying really ended at that
  // point.
  log.StopAt = 1;
  const TAlterTableResult result = Alter(next, &log);
  EXPECT_EQ(result.Change, storage::tcFullRewrite);
  EXPECT_FALSE(result.Completed);
  EXPECT_EQ(log.Losses.size(), 1u);
  // One record had already been copied when the stop came, so this comparison shows that the copy
  // went elsewhere and the table's own files were not written to.
  EXPECT_EQ(FilesOf("GOODS"), before);
  EXPECT_FALSE(Exists("GOODS.DBK"));
  EXPECT_EQ(WorkFiles(), 0u);
}

TEST_F(RestructureTest, NoBackupLeavesNoBackupFiles) {
  CreateGoods();
  Fill({{"a", 1, "memo"}});
  storage::TTableDefinition next = Goods();
  // A new type for Code calls for a full rewrite, the kind of change that would otherwise leave
  // all three backup files.
  Retype(next, fCode, storage::fldLargeInt);
  next.NoBackup = true;
  EXPECT_TRUE(Alter(next).Completed);
  for (const char* file : {"GOODS.DBK", "GOODS.IBK", "GOODS.BBK"}) EXPECT_FALSE(Exists(file)) << file;
  TDataCursor& cursor = OpenGoods();
  EXPECT_EQ(Records(cursor).size(), 1u);
}

TEST_F(RestructureTest, SuppliedLastAutoIncIsStoredButNeverBelowTheCopiedRecords) {
  // A value below the records' own would hand out one of theirs again: the row suffix that
  // keeps equal keys of a non-unique index apart.
  for (const auto& [supplied, next] : {std::pair{100, 101}, std::pair{0, 3}}) {
    SCOPED_TRACE(supplied);
    CreateGoods();
    Fill({{"a", 1, ""}, {"b", 2, ""}});
    storage::TTableDefinition definition = Goods();
    Retype(definition, fCode, storage::fldSmallInt);
    definition.LastAutoInc = supplied;
    // Without backups the pass leaves no extra files of the same table for the next pass to meet.
    definition.NoBackup = true;
    Alter(definition);
    TDataCursor& cursor = OpenGoods();
    EXPECT_EQ(Add(cursor, "c", 3), next);
    // The cursor has to go before the table can be deleted, and the table has to go before the
    // next pass creates it again.
    Cursors.clear();
    storage::TMaintenanceCursor drop;
    drop.TableName = "GOODS";
    storage::DeleteTable(*Directory, drop);
  }
}

TEST_F(RestructureTest, AddedAutoIncrementFieldNumbersTheRecords) {
  // A table without an auto-increment field has no values to carry over.
  using namespace storage;
  TTableDefinition plain;
  // The fields come first and are validated before IndexOn is handed the list to build the primary
  // index from.
  plain.Data.Fields.push_back(Field(1, "Name", fldString, fldstNone, 10));
  ValidateFieldDefinitions(plain.Data.Fields, {});
  plain.PrimaryIndex = IndexOn("", 1, true, false, plain.Data.Fields);
  TMaintenanceCursor create;
  create.TableName = "PLAIN";
  create.Exclusive = true;
  CreateTable(*Directory, create, plain, false);
  {
    // The inner block closes this cursor at its end, so the table is free when AlterTable asks for
    // it.
    TDataCursor cursor(*Directory);
    cursor.SetTableName("PLAIN");
    cursor.Open();
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    for (const char* name : {"x", "y", "z"}) {
      cursor.InitRecord(record.data());
      PutString(cursor, record, 1, name);
      cursor.InsertRecord(record.data());
    }
  }
  TTableDefinition next = plain;
  next.Data.Fields.push_back(Field(0, "ID", fldInteger, fldstAutoInc));
  TLossLog log;
  TAlterTableOptions options;
  options.DataLoss = log.Callback();
  EXPECT_TRUE(AlterTable(*Directory, "PLAIN", next, options).Completed);
  // A field that is new to the table takes nothing away from the records, so nothing is reported
  // as lost.
  EXPECT_TRUE(log.Losses.empty());
  TDataCursor cursor(*Directory);
  cursor.SetTableName("PLAIN");
  cursor.Open();
  const auto records = Records(cursor);
  ASSERT_EQ(records.size(), 3u);
  // The records are numbered from 1 in their natural order: x gets 1, y gets 2 and z gets 3, in
  // field 2, the place of the added field.
  EXPECT_EQ(GetInt(cursor, records[0], 2), 1);
  EXPECT_EQ(GetInt(cursor, records[2], 2), 3);
}

TEST_F(RestructureTest, AFailedRewriteNamesTheTableNotItsWorkFile) {
  CreateGoods();
  Fill({{"a", 1, "memo"}, {"b", 2, ""}});
  const std::string before = FilesOf("GOODS");
  storage::TTableDefinition next = Goods();
  Retype(next, fCode, storage::fldLargeInt);
  std::string table, database;
  // The new table's files cannot be made.
  storage::TFileFaultInjector injector;
  storage::TFaultPlan plan;
  // Creating files is the operation that counts here, so reads and writes go through and the very
  // first create is the one that fails.
  plan.Operations = storage::OperationBit(storage::fopCreate);
  plan.FailAt = 1;
  plan.Persistent = true;
  // The inner handler copies the names out of the exception and throws it on, because CodeOf needs
  // the same exception to turn it into an error code.
  EXPECT_NE(CodeOf([&] {
              try {
                injector.Arm(plan);
                Alter(next);
              } catch (const EKORVELEngineError& error) {
                table = error.ErrorTableName();
                database = error.ErrorDatabaseName();
                throw;
              }
            }),
            0);
  // The injector is disarmed before the checks, so that they look at the files without a fault in
  // their way.
  injector.Disarm();
  // The rewrite works on files of its own, but the error has to carry the name the caller knows,
  // GOODS, along with the directory's display name.
  EXPECT_EQ(table, "GOODS");
  EXPECT_EQ(database, Directory->DisplayName());
  EXPECT_EQ(FilesOf("GOODS"), before);
}

TEST_F(RestructureTest, ProgressStepsByTheSessionsSetting) {
  CreateGoods();
  std::vector<std::tuple<std::string, std::int32_t, std::string>> rows;
  // Eight records over four steps make one report after every two records: 25, 50, 75 and 100.
  for (int i = 0; i < 8; ++i) rows.emplace_back("n" + std::to_string(i), i, "");
  Fill(rows);
  Session->Settings.ProgressSteps = 4;
  storage::TTableDefinition next = Goods();
  Retype(next, fCode, storage::fldFloat);
  std::vector<int> progress;
  Alter(next, nullptr, &progress);
  EXPECT_EQ(progress, (std::vector<int>{25, 50, 75, 100}));

  // Deleted slots count as steps too.
  Cursors.clear();
  {
    TDataCursor& cursor = OpenGoods();
    for (int i = 0; i < 5; ++i) {
      // Ids 1 to 5 are removed, leaving three live records among eight slots. Counting slots gives
      // the same four reports as before, two slots to a step.
      std::vector<std::uint8_t> record = Seek(cursor, i + 1);
      cursor.DeleteRecord(record.data());
    }
    Cursors.clear();
  }
  storage::TTableDefinition again = Goods();
  // The table now holds Code as a float, so going back to an integer is a real type change and
  // leads to a second full rewrite.
  Retype(again, fCode, storage::fldInteger);
  progress.clear();
  Alter(again, nullptr, &progress);
  EXPECT_EQ(progress, (std::vector<int>{25, 50, 75, 100}));
}

TEST_F(RestructureTest, EncryptedTableStaysEncryptedAndNeedsItsPassword) {
  CreateItems(true);
  Session->AddPassword("Secret");
  {
    TDataCursor& cursor = OpenCursor();
    Insert(*cursor.GetTable(), "Тайное имя", 5);
    Insert(*cursor.GetTable(), "Другое", 6);
    Cursors.clear();
  }
  storage::TTableDefinition next = ItemsDefinition(true);
  // Field 3 turns from an integer into text, which is why the last check of this test reads "6" as
  // a string.
  Retype(next, 3, storage::fldString, 12);
  next.SecondaryIndexes.pop_back();

  // Without the password nothing changes.
  Session->RemoveAllPasswords();
  const std::string before = FileBytes(Dir + "/ITEMS.DAT");
  EXPECT_EQ(CodeOf([&] { AlterTable(*Directory, "ITEMS", next); }), KORVEL_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(FileBytes(Dir + "/ITEMS.DAT"), before);

  Session->AddPassword("Secret");
  EXPECT_TRUE(AlterTable(*Directory, "ITEMS", next).Completed);
  // Cleared again, so that the next refusal cannot be spared by the password from the run just
  // done.
  Session->RemoveAllPasswords();
  // A new password: the table opens only with it, and no text lies in the clear.
  storage::TTableDefinition renewed = next;
  // The new password in the definition does not open the old table: the first try below is refused
  // until the session holds "Secret".
  renewed.Data.Password = "Другой";
  // Field 3 grows from 12 to 14 characters, so the definition differs in its fields as well as in
  // its password.
  renewed.Data.Fields[2].DeclaredSize = 14;
  EXPECT_EQ(CodeOf([&] { AlterTable(*Directory, "ITEMS", renewed); }), KORVEL_NOTSUFFTABLERIGHTS);
  Session->AddPassword("Secret");
  EXPECT_TRUE(AlterTable(*Directory, "ITEMS", renewed).Completed);
  EXPECT_FALSE(Session->HasPassword("Другой"));  // it was added only for the rewrite
  // The second record's name is searched for as plain bytes in the data file; finding it would
  // mean that records were written unencrypted.
  EXPECT_EQ(FileBytes(Dir + "/ITEMS.DAT").find("Другое"), std::string::npos);

  // With the old password gone and just the new one present, opening the table shows that it was
  // encrypted under the new password.
  Session->RemoveAllPasswords();
  Session->AddPassword("Другой");
  TDataCursor& cursor = OpenCursor();
  EXPECT_TRUE(cursor.IsEncrypted());
  const auto records = Records(cursor);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(GetString(cursor, records[0], 2), "Тайное имя");
  EXPECT_EQ(GetString(cursor, records[1], 3), "6");
}

TEST_F(RestructureTest, EncryptingAPlainTable) {
  CreateGoods();
  Fill({{"видимое", 1, "memo text in clear"}});
  storage::TTableDefinition next = Goods();
  next.Data.Encrypted = true;
  next.Data.Password = "Ключ";
  // No password has been added to the session at this point: the old table is plain, and the new
  // password comes with the definition.
  EXPECT_TRUE(Alter(next).Completed);
  EXPECT_EQ(FilesOf("GOODS").find("memo text in clear"), std::string::npos);
  // From here on the session needs the password itself, since opening the rewritten table is an
  // ordinary open.
  Session->AddPassword("Ключ");
  TDataCursor& cursor = OpenGoods();
  const auto records = Records(cursor);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Memo(cursor, records[0]), "memo text in clear");
}

// --- Index rebuild ----------------------------------------------------------------------------

// A compression that no page layout has is refused before the table is touched: an index
// rebuild would otherwise fail on its first page and take records with it.
TEST_F(RestructureTest, AnUnknownIndexCompressionChangesNothing) {
  CreateGoods();
  Fill({{"a", 1, "first"}, {"b", 2, ""}, {"c", 3, "third"}});
  const std::string before = Contents();
  const auto filesBefore = DirectoryFiles();
  // Both places an index can stand are tried: a new secondary index, and the primary index that
  // the table already has.
  for (bool primary : {false, true}) {
    storage::TTableDefinition next = Goods();
    if (!primary) next.SecondaryIndexes.push_back(IndexOn("ByNum", fNum, false, false, next.Data.Fields));
    (primary ? next.PrimaryIndex : next.SecondaryIndexes.back()).SetCompression(9);
    TLossLog log;
    EXPECT_EQ(CodeOf([&] { Alter(next, &log); }), KORVEL_INVALIDIDXDESC) << primary;
    // An empty log shows that the refusal came before any record was weighed against an index.
    EXPECT_TRUE(log.Losses.empty());
  }
  EXPECT_EQ(DirectoryFiles(), filesBefore);
  EXPECT_EQ(Contents(), before);
  ExpectHealthy();
}

TEST_F(RestructureTest, AddedUniqueIndexOverDuplicatesDeletesTheLaterOnes) {
  CreateGoods();
  Fill({{"a", 1, "keep"}, {"b", 2, "dup memo"}, {"c", 3, ""}});  // Num is 7 in every record
  storage::TTableDefinition next = Goods();
  // The two flags are unique and descending, so this index is unique and ascending. With Num 7 in
  // each row, one record at most can stay.
  next.SecondaryIndexes.push_back(IndexOn("ByNum", fNum, true, false, next.Data.Fields));
  TLossLog log;
  const TAlterTableResult result = Alter(next, &log);
  EXPECT_EQ(result.Change, storage::tcIndexRebuild);
  EXPECT_TRUE(result.Completed);
  // "a" comes first and keeps its key; "b" and "c" are each reported under the name of the index
  // they violate.
  EXPECT_EQ(log.Losses, (std::vector<TLoss>{{storage::dlKeyViolation, "ByNum"}, {storage::dlKeyViolation, "ByNum"}}));
  // An index rebuild replaces the index file and so backs up that one alone. The data file stays
  // in place and gets no backup.
  EXPECT_TRUE(Exists("GOODS.IBK"));
  EXPECT_FALSE(Exists("GOODS.DBK"));

  TDataCursor& cursor = OpenGoods();
  const auto records = Records(cursor);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(GetString(cursor, records[0], fName), "a");
  const TTableImage image = CaptureTable(*cursor.GetTable());
  EXPECT_EQ(image.RecordCount, 1u);
  // Slots 1 to 3 are checked along with slot 0 because a deleted record must also leave the trees
  // that were there before, not just the new one.
  for (std::uint8_t slot : {0, 1, 2, 3}) EXPECT_EQ(image.Keys.at(slot).size(), 1u) << int(slot);
  // The deleted records' slots and memo blocks are free for reuse.
  EXPECT_FALSE(image.FreeBlocks.empty());
  EXPECT_EQ(CodeOf([&] { Add(cursor, "b", 2); }), KORVEL_KEYVIOL);  // Num 7 again
  std::vector<std::uint8_t> record(cursor.GetRecordSize());
  cursor.InitRecord(record.data());
  PutString(cursor, record, fName, "b");
  PutInt(cursor, record, fNum, 8);
  cursor.InsertRecord(record.data());
  // Place 3, which belonged to the deleted "c", is used again; a file that only grew would have
  // put the new record in place 4.
  EXPECT_EQ(cursor.GetPhysicalRecordNumber(), 3u);
  cursor.SwitchToIndex("ByNum");
  EXPECT_EQ(cursor.GetRecordCount(), 2u);
}

TEST_F(RestructureTest, StopAskingDeletesLaterDuplicatesSilently) {
  CreateGoods();
  Fill({{"a", 1, ""}, {"b", 2, ""}, {"c", 3, ""}, {"d", 4, ""}});
  storage::TTableDefinition next = Goods();
  next.SecondaryIndexes.push_back(IndexOn("ByNum", fNum, true, false, next.Data.Fields));
  next.NoBackup = true;
  TLossLog log;
  // After the first report the callback is not asked again, but the deletions go on: "b", "c" and
  // "d" all go, with one entry in the log.
  log.QuietAt = 1;
  EXPECT_TRUE(Alter(next, &log).Completed);
  EXPECT_EQ(log.Losses.size(), 1u);
  EXPECT_FALSE(Exists("GOODS.IBK"));
  TDataCursor& cursor = OpenGoods();
  EXPECT_EQ(Records(cursor).size(), 1u);
}

TEST_F(RestructureTest, StoppedRebuildPutsTheIndexFileBack) {
  CreateGoods();
  Fill({{"a", 1, "m"}, {"b", 2, "m"}, {"c", 3, "m"}});
  const std::string before = FilesOf("GOODS");
  storage::TTableDefinition next = Goods();
  next.SecondaryIndexes.push_back(IndexOn("ByNum", fNum, true, false, next.Data.Fields));
  TLossLog log;
  // The first duplicate is accepted and the second refused, so the stop comes when one deletion
  // has already been agreed to. The files must still match the earlier copy, memos included.
  log.StopAt = 2;
  const TAlterTableResult result = Alter(next, &log);
  EXPECT_EQ(result.Change, storage::tcIndexRebuild);
  EXPECT_FALSE(result.Completed);
  EXPECT_EQ(FilesOf("GOODS"), before);
  EXPECT_FALSE(Exists("GOODS.IBK"));
}

TEST_F(RestructureTest, DroppedChangedAndPrimaryIndexes) {
  CreateGoods();
  Fill({{"b", 2, ""}, {"a", 1, ""}, {"c", 3, ""}});
  storage::TTableDefinition next = Goods();
  // The index on Name is replaced by one with another name and descending order, so its old tree
  // cannot be kept.
  next.SecondaryIndexes[0] = IndexOn("ByNameDesc", fName, false, true, next.Data.Fields);  // changed
  next.SecondaryIndexes.pop_back();                                                        // ByCode dropped
  // The flag and the empty descriptor go together: the definition says there is no primary key and
  // no longer describes one.
  next.NoPrimaryKey = true;
  next.PrimaryIndex = TIndexDescriptor{};
  EXPECT_EQ(Alter(next).Change, storage::tcIndexRebuild);

  TDataCursor& cursor = OpenGoods();
  EXPECT_EQ(cursor.GetIndexCount(), 1);
  EXPECT_FALSE(cursor.GetTable()->HasPrimaryIndex());
  cursor.SwitchToIndex("ByNameDesc");
  std::vector<std::string> names;
  std::vector<std::uint8_t> record(cursor.GetRecordSize());
  cursor.First();
  while (cursor.GetNextRecord(record.data()) == 0) names.push_back(*GetString(cursor, record, fName));
  // The rows were added as b, a, c, so the order c, b, a comes from the new descending index and
  // not from their places in the file.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "b", "a"}));
  CaptureTable(*cursor.GetTable());  // every remaining tree checks out
  Cursors.clear();

  // And back: the primary index comes again, built over the records.
  EXPECT_EQ(Alter(Goods()).Change, storage::tcIndexRebuild);
  TDataCursor& again = OpenGoods();
  EXPECT_TRUE(again.GetTable()->HasPrimaryIndex());
  const TTableImage image = CaptureTable(*again.GetTable());
  // All three indexes are back with three keys each, including the two whose trees had been gone
  // in between.
  for (std::uint8_t slot : {0, 1, 2}) EXPECT_EQ(image.Keys.at(slot).size(), 3u) << int(slot);
}

// --- Properties, preconditions, in memory ----------------------------------------------------------

TEST_F(RestructureTest, RenamedFieldRewritesNoRecord) {
  CreateGoods();
  Fill({{"a", 1, ""}});
  const std::string records = FileBytes(Dir + "/GOODS.IDX");
  storage::TTableDefinition next = Goods();
  // The field keeps its place and type and changes its name alone, which is classed as a change of
  // properties, not as one field removed and another added.
  next.Data.Fields[fName - 1].FieldName = "Title";
  next.Data.Description = "Товары";
  EXPECT_EQ(Alter(next).Change, storage::tcPropertiesOnly);
  EXPECT_EQ(FileBytes(Dir + "/GOODS.IDX"), records);
  EXPECT_FALSE(Exists("GOODS.DBK"));
  TDataCursor& cursor = OpenGoods();
  storage::TFieldDescriptor field;
  EXPECT_TRUE(cursor.FindFieldByName("Title", field));
}

TEST_F(RestructureTest, Preconditions) {
  CreateGoods();
  storage::TMaintenanceCursor cursor;
  cursor.TableName = "GOODS";
  // Exclusive access must be asked for on the cursor; otherwise the call is refused although
  // nobody else has the table open.
  EXPECT_EQ(CodeOf([&] { AlterTable(*Directory, cursor, Goods()); }), KORVEL_NEEDEXCLACCESS);
  cursor.Exclusive = true;
  // Exclusive access alone is not enough: a read-only cursor is turned away with an access error
  // of its own.
  cursor.ReadOnly = true;
  EXPECT_EQ(CodeOf([&] { AlterTable(*Directory, cursor, Goods()); }), KORVEL_OSEACCES);
  // Another cursor holds the table.
  OpenGoods();
  EXPECT_NE(CodeOf([&] { Alter(Goods()); }), 0);
  Cursors.clear();
  storage::TTableDefinition bad = Goods();
  // The table has no field 99, so the index descriptor is rejected.
  bad.SecondaryIndexes[0].SetFieldNumber(0, 99);
  EXPECT_EQ(CodeOf([&] { Alter(bad); }), KORVEL_INVALIDIDXDESC);
}

TEST_F(RestructureTest, InMemoryTableLeavesNoBackups) {
  storage::TDataDirectory& memory = Session->OpenDirectory("Memory", "");
  storage::TDataTable* table = nullptr;
  ASSERT_EQ(memory.CreateTable("GOODS", true, false, GoodsDefinition(), table), 0);
  // The table handed back by CreateTable is closed at once, and the cursor below opens it afresh
  // by name.
  ASSERT_EQ(memory.CloseTable(table, false, false, false), 0);
  {
    TDataCursor cursor(memory);
    cursor.SetTableName("GOODS");
    cursor.SetInMemory(true);
    cursor.Open();
    Add(cursor, "a", 1, "memo");
    Add(cursor, "b", 2);
  }
  storage::TMaintenanceCursor target;
  target.TableName = "GOODS";
  // The in-memory flag is set on each cursor that names this table, here as well as for opening
  // and deleting it.
  target.InMemory = true;
  target.Exclusive = true;
  storage::TTableDefinition next = Goods();
  Retype(next, fCode, storage::fldString, 5);
  EXPECT_TRUE(AlterTable(memory, target, next).Completed);
  for (const char* file : {"GOODS.DBK", "GOODS.IBK", "GOODS.BBK"})
    EXPECT_FALSE(storage::FileList().FileExists(file, true)) << file;
  {
    TDataCursor cursor(memory);
    cursor.SetTableName("GOODS");
    cursor.SetInMemory(true);
    cursor.Open();
    const auto records = Records(cursor);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(GetString(cursor, records[1], fCode), "2");
    EXPECT_EQ(Memo(cursor, records[0]), "memo");
  }
  storage::TMaintenanceCursor drop;
  drop.TableName = "GOODS";
  drop.InMemory = true;
  // The table is deleted before its directory is closed, and the reference to the directory is not
  // used after that.
  storage::DeleteTable(memory, drop);
  Session->CloseDirectory(memory);
  EXPECT_EQ(WorkFiles(), 0u);
}

// The new files are made beside the old ones: a work directory on another file system (the
// system's temporary directory often is one) cannot strand the table between the two.
TEST_F(RestructureTest, WorkDirectoryOnAnotherFileSystemDoesNotMatter) {
  // mkdtemp overwrites the six X characters in place, so the string must be writable and
  // afterwards holds the real name.
  std::string other = "/dev/shm/korvel-work-XXXXXX";
  struct stat here {}, there {};
  if (::mkdtemp(other.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  // Equal device numbers mean that both directories share a file system, and then the test would
  // show nothing.
  if (::stat(Dir.c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
    // The directory lies outside Dir, and GTEST_SKIP leaves the test at once, so it has to be
    // removed first.
    fs::remove_all(other);
    GTEST_SKIP() << "no second file system";
  }
  // Replaces the work directory that SetUp had given the session.
  Session->SetPrivateDir(other);
  CreateGoods();
  Fill({{"a", 1, "memo"}, {"b", 2, ""}});
  storage::TTableDefinition next = Goods();
  Retype(next, fCode, storage::fldString, 5);
  // Turning an engine error into text makes a failure show its message in the comparison below; an
  // empty string means that no such error was thrown.
  const std::string error = [&]() -> std::string {
    try {
      EXPECT_TRUE(Alter(next).Completed);
    } catch (const EKORVELEngineError& failure) {
      return failure.what();
    }
    return {};
  }();
  EXPECT_EQ(error, "");
  // The field types come first, with Code now of type 1 like Name, then the two rows with id,
  // name, code and memo. The second memo is empty, so the text ends in a space.
  EXPECT_EQ(Contents(), "6,1,1,6,3,11,4,|1 a 1 memo|2 b 2 ");
  EXPECT_EQ(DirectoryFiles(), (std::set<std::string>{"GOODS.DAT", "GOODS.IDX", "GOODS.BLB", "GOODS.DBK",
                                                      "GOODS.IBK", "GOODS.BBK"}));
  EXPECT_TRUE(fs::is_empty(other));
  fs::remove_all(other);
}

// A full rewrite that fails at any file operation (a read, a write, a create, a rename, a
// delete...) leaves the old table as it was, openable and whole, and takes its work files
// with it; the first run that meets no fault completes.
TEST_F(RestructureTest, AFullRewriteFailingAtAnyStepLeavesTheOldTable) {
  for (const bool backup : {true, false}) {
    SCOPED_TRACE(backup ? "with backups" : "without backups");
    CreateGoods();
    Fill({{"a", 1, "memo"}, {"b", 2, std::string(1200, 'm')}, {"c", 3, ""}});
    // Earlier backups are kept unless the restructure completes with new ones.
    for (const char* name : {"GOODS.DBK", "GOODS.IBK", "GOODS.BBK"}) std::ofstream(Dir + "/" + name) << "older";
    const std::string before = Contents();
    // Taken after the stand-alone backup files were written, so the listing holds them too, and a
    // failed run must leave them there.
    const std::set<std::string> files = DirectoryFiles();
    storage::TTableDefinition next = Goods();
    next.NoBackup = !backup;
    Retype(next, fCode, storage::fldString, 5);
    storage::TFileFaultInjector injector;
    // The counter outlives the loop because its final value is checked afterwards.
    std::uint64_t n = 1;
    std::size_t leftover = 0;
    for (;; ++n) {
      SCOPED_TRACE("failing point " + std::to_string(n));
      // Operations of any kind are counted and the n-th one fails. Raising n by one each time
      // moves the fault through the whole restructure, one operation after another.
      injector.Arm({.Operations = storage::AllFileOperations, .FailAt = n});
      const TEngineErrorCode code = CodeOf([&] { Alter(next); });
      const bool faulted = injector.Faults() > 0;
      injector.Disarm();
      // No fault means that n has passed the last operation, so this run was undisturbed and must
      // have succeeded.
      if (!faulted) {
        ASSERT_EQ(code, 0);
        break;
      }
      // Only deleting what the new table replaced may fail unreported: the table is in place,
      // and the file that was not deleted is left over. (A journal that cannot be looked at
      // while the table closes is let go unreported too, and leaves nothing.)
      if (code == 0) {
        leftover = 1;
        break;
      }
      // Reading the contents opens the table again, so this also shows that the old table can
      // still be opened after the failure. The next round then starts from the same state.
      EXPECT_EQ(Contents(), before);
      EXPECT_EQ(DirectoryFiles(), files);
      ExpectHealthy();
      // Ends the loop if a run without a fault is not reached, which would otherwise repeat for
      // ever.
      ASSERT_LT(n, 2000u);
    }
    // Guards against an empty pass: if the injector missed the restructure's file operations, the
    // loop would end at once and the checks inside it would hardly have run.
    EXPECT_GT(n, 20u);
    EXPECT_EQ(Contents(), "6,1,1,6,3,11,4,|1 a 1 memo|2 b 2 " + std::string(1200, 'm') + "|3 c 3 ");
    ExpectHealthy();
    // With backups the earlier file is replaced by the old table's data; without them it still
    // holds "older".
    EXPECT_EQ(FileBytes(Dir + "/GOODS.DBK") == "older", !backup);
    EXPECT_GE(DirectoryFiles().size(), 6u);
    // Three table files and three backup files make six. One more is allowed when the fault hit a
    // deletion that went unreported.
    EXPECT_LE(DirectoryFiles().size(), 6u + leftover) << "the old files stay as backups or go";
    EXPECT_EQ(WorkFiles(), 0u);
    // Clears the directory so that the second pass can create the table anew. The listing is a
    // finished set, so removing files does not disturb the loop.
    for (const auto& file : DirectoryFiles()) fs::remove(Dir + "/" + file);
  }
}

}  // namespace
}  // namespace korvel::index::testing

/*
 * Changes the GOODS table through cursors and checks that records, indexes, memo blocks and locks
 * stay in step, also when a change is refused. A test usually adds rows, gets a record buffer from
 * Seek, alters the buffer with PutString, PutInt or SetMemo, and posts it with ModifyRecord or
 * DeleteRecord. A buffer stands for the record as it was read, so a post is refused once another
 * user has changed that record, and the test has to seek again. Results are compared with a model
 * in memory, with a table image from CaptureTable or with the bytes of the files. Where a second
 * session takes part, its cursors are closed before its directory is.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>

#include "changes_fixture.h"
#include "engine/tables/data_file_record_source.h"
#include "engine/tables/table_check.h"
#include "engine/expressions/exp_token_stack.h"
#include "engine/expressions/expression_checker.h"
#include "engine/expressions/expression_parser.h"
#include "engine/expressions/record_source.h"
#include "engine/tables/data_session.h"
#include "engine/values/field_values.h"
#include "engine/storage/file_list.h"
#include "platform/core/date_time.h"

namespace korvel::index {
namespace {

using testing::ChangesTest;
using testing::fCode;
using testing::fFlag;
using testing::fId;
using testing::fMemo;
using testing::fName;
using testing::fNum;
using testing::fStamp;

// The expected content of one record. The models are maps keyed by ID, so walking a model gives
// the order of the primary index.
struct TModelRow {
  std::string Name;
  std::int32_t Code = 0;
  std::string Memo;
};

// Adds to the GOODS fixture a full comparison of a table with a model: key counts, the order of
// three indexes, and the values and memo of each record.
class RecordChangesTest : public ChangesTest {
protected:
  //! Every index (scanned) and every record agree with the model.
  void ExpectTableIs(TDataCursor& cursor, const std::map<std::int32_t, TModelRow>& model) {
    SCOPED_TRACE("table against model");
    const testing::TTableImage image = testing::CaptureTable(*cursor.GetTable());
    ASSERT_EQ(image.Records.size(), model.size());
    EXPECT_EQ(image.RecordCount, model.size());
    // Slots 0, 1 and 2 are the primary index, ByName and ByCode. Each must hold exactly one key
    // for each live record.
    for (int slot : {0, 1, 2}) EXPECT_EQ(image.Keys.at(slot).size(), model.size()) << slot;
    // Slot 31 has an entry for every slot, live or deleted.
    EXPECT_EQ(image.Keys.at(DeletedSlot).size(), std::size_t(image.NextRecordNo - 1));
    // These maps sort the IDs by name and by code to get the expected index orders. Names and
    // codes must be unique in the model, since a repeated one would replace an ID here and shorten
    // the expected list.
    std::map<std::string, std::int32_t> byName;
    std::map<std::int32_t, std::int32_t> byCode;
    for (const auto& [id, row] : model) {
      byName[row.Name] = id;
      byCode[row.Code] = id;
    }
    // Walks one index from its start, compares each record with its model row, and then compares
    // the sequence of IDs. An ID the model does not have makes model.at throw, which also fails
    // the test.
    auto expectOrder = [&](const std::string& index, const std::vector<std::int32_t>& ids) {
      cursor.SwitchToIndex(index);
      cursor.First();
      std::vector<std::uint8_t> record(cursor.GetRecordSize());
      std::vector<std::int32_t> seen;
      while (cursor.GetNextRecord(record.data()) == 0) {
        const std::int32_t id = *GetInt(cursor, record, fId);
        seen.push_back(id);
        const TModelRow& row = model.at(id);
        EXPECT_EQ(GetString(cursor, record, fName), row.Name);
        EXPECT_EQ(GetInt(cursor, record, fCode), row.Code);
        EXPECT_EQ(Memo(cursor, record), row.Memo);
      }
      EXPECT_EQ(seen, ids) << index;
    };
    std::vector<std::int32_t> ids;
    for (const auto& entry : model) ids.push_back(entry.first);
    expectOrder("", ids);
    ids.clear();
    for (const auto& entry : byName) ids.push_back(entry.second);
    expectOrder("ByName", ids);
    ids.clear();
    for (const auto& entry : byCode) ids.push_back(entry.second);
    expectOrder("ByCode", ids);
    // Each memo read above opened a blob, so a count above zero here would mean that one was left
    // open.
    EXPECT_EQ(cursor.OpenBlobCount(), 0u);
  }
};

TEST_F(RecordChangesTest, InsertModifyAndDeleteKeepEveryIndexAndBlob) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods();
  std::map<std::int32_t, TModelRow> model;
  std::mt19937 random(5);
  for (int i = 0; i < 120; ++i) {
    // The largest code is 119 * 7 = 833, below 1009, so the remainder never wraps and the codes
    // are all different. The memo length varies from 0 to 1499 bytes, which covers memos of none,
    // one and several blocks.
    TModelRow row{"N" + std::to_string(random() % 100000), std::int32_t(i * 7 % 1009),
                  std::string(random() % 1500, char('a' + i % 26))};
    // ByName is unique, so a random name that is already in the model is skipped; adding it would
    // be a key violation.
    if (std::any_of(model.begin(), model.end(), [&](auto& e) { return e.second.Name == row.Name; })) continue;
    model[Add(cursor, row.Name, row.Code, row.Memo)] = row;
  }
  ExpectTableIs(cursor, model);
  // Modify every third (name, code and memo), delete every fifth.
  int k = 0;
  // The loop header advances only k. The iterator moves by erase or by the increment at the end of
  // the body, because an erased element cannot be stepped from.
  for (auto it = model.begin(); it != model.end(); ++k) {
    std::vector<std::uint8_t> record = Seek(cursor, it->first);
    // Deletion is tested first, so a k divisible by both 5 and 3, such as 0 or 15, is deleted and
    // not modified.
    if (k % 5 == 0) {
      const std::uint32_t count = cursor.GetRecordCount();
      cursor.DeleteRecord(record.data());
      ASSERT_EQ(cursor.GetRecordCount(), count - 1);
      it = model.erase(it);
      continue;
    }
    if (k % 3 == 0) {
      // Passing true reads the record for editing. The later check of GetLockedRecord shows that
      // ModifyRecord has given back whatever lock that took.
      ASSERT_EQ(cursor.GetCurrentRecord(record.data(), true), 0);
      it->second.Name = "M" + std::to_string(k);
      it->second.Code = 5000 + k;
      // An odd k gives a memo of k * 13 bytes, 117 for k = 9, and an even k such as 6 gives an
      // empty one. Modifying therefore grows, shrinks and removes memos.
      it->second.Memo = k % 2 ? std::string(k * 13, 'z') : std::string();
      PutString(cursor, record, fName, it->second.Name);
      PutInt(cursor, record, fCode, it->second.Code);
      SetMemo(cursor, record, it->second.Memo);
      cursor.ModifyRecord(record.data());
      EXPECT_EQ(cursor.GetLockedRecord(), 0u);
    }
    ++it;
  }
  ExpectTableIs(cursor, model);
  // Reopened from the files alone, the table is the same.
  Cursors.clear();
  TDataCursor& again = OpenGoods();
  ExpectTableIs(again, model);
  // Deleting everything leaves all blocks free.
  again.SwitchToIndexNumber(0);
  again.First();
  std::vector<std::uint8_t> record(again.GetRecordSize());
  // One step puts the cursor on the first record. After each delete it stands on the record that
  // follows, so the loop below empties the table without moving the cursor itself.
  again.GetNextRecord(record.data());
  while (again.GetCurrentRecord(record.data()) == 0) again.DeleteRecord(record.data());
  const testing::TTableImage empty = testing::CaptureTable(*again.GetTable());
  EXPECT_TRUE(empty.Records.empty());
  // Block numbers start at 1, so NextBlockNo - 1 is the number of blocks the file has ever handed
  // out, and all of them must be on the free list.
  EXPECT_EQ(empty.FreeBlocks.size(), std::size_t(empty.NextBlockNo - 1));
}

// A cursor keeps its index maintenance across changes; an index added or dropped through
// another handle on the table between two changes must be seen by the next one.
TEST_F(RecordChangesTest, KeptIndexMaintenanceFollowsIndexesAddedAndDroppedElsewhere) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods();
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(Add(cursor, "K" + std::to_string(i), 100 + i));
  storage::TDataTable& table = *cursor.GetTable();
  // The keys of every index against the live records' values, read through a fresh tree.
  auto expectIndexes = [&](std::size_t secondaryCount) {
    const testing::TTableImage image = testing::CaptureTable(table);
    ASSERT_EQ(std::size_t(table.IndexFile.SecondaryCount()), secondaryCount);
    // Slot 0 is the primary index, so the loop includes secondaryCount itself.
    for (std::uint8_t slot = 0; slot <= secondaryCount; ++slot)
      EXPECT_EQ(image.Keys.at(slot).size(), image.Records.size()) << int(slot);
  };
  // Plays the part of the other handle: it changes the index definitions through an index
  // maintenance object of its own, which the cursor's kept one is not told about. The buffers are
  // written before EndWrite closes the bracket that BeginWrite opened.
  auto changeDefinitions = [&](const std::function<void(TIndexMaintenance&)>& change) {
    table.BeginWrite();
    TIndexMaintenance other(table.IndexFile, table.DataFile.Fields(), table.DataFile.Header().LocaleLanguage,
                            table.DataFile.Header().LocaleSort);
    change(other);
    table.WriteBuffers(false, true);
    table.EndWrite();
  };
  // The first changes build the kept trees of slots 0..2.
  auto record = Seek(cursor, ids[0]);
  ASSERT_EQ(cursor.GetCurrentRecord(record.data(), true), 0);
  // 500 becomes the largest Num in the table, and the ByNum walk below expects to find it last.
  PutInt(cursor, record, fNum, 500);
  cursor.ModifyRecord(record.data());

  // An index on Num (slot 3) added elsewhere: a modify, an insert and a delete keep it.
  changeDefinitions([&](TIndexMaintenance& other) {
    TDataFileRecordSource records(table.DataFile);
    other.AddIndex(testing::IndexOn("ByNum", fNum, false, false, table.DataFile.Fields()), records);
  });
  // This modify is the first change after ByNum appeared. The cursor has to notice the new slot by
  // itself and write a key there as well.
  record = Seek(cursor, ids[1]);
  ASSERT_EQ(cursor.GetCurrentRecord(record.data(), true), 0);
  PutInt(cursor, record, fNum, 3);
  cursor.ModifyRecord(record.data());
  Add(cursor, "Added", 999);
  record = Seek(cursor, ids[2]);
  cursor.DeleteRecord(record.data());
  expectIndexes(3);
  cursor.SwitchToIndex("ByNum");
  cursor.First();
  std::vector<std::int32_t> nums;
  while (cursor.GetNextRecord(record.data()) == 0) nums.push_back(*GetInt(cursor, record, fNum));
  // 40 rows, plus the one added and minus the one deleted, leave 40. The rows not given a Num hold
  // the default 7, which lies between the 3 and the 500 set above.
  ASSERT_EQ(nums.size(), 40u);
  EXPECT_EQ(nums.front(), 3);
  EXPECT_EQ(nums.back(), 500);
  EXPECT_TRUE(std::is_sorted(nums.begin(), nums.end()));

  // ByName dropped elsewhere: ByCode and ByNum move down a slot, and the kept trees with them.
  changeDefinitions([&](TIndexMaintenance& other) { other.DeleteIndex("ByName"); });
  record = Seek(cursor, ids[3]);
  ASSERT_EQ(cursor.GetCurrentRecord(record.data(), true), 0);
  // Code 5000 is the highest code and Num 1 the lowest number, so each new key must turn up at one
  // end of its own index. A kept tree still tied to its old slot would put the key into the wrong
  // index.
  PutInt(cursor, record, fCode, 5000);
  PutInt(cursor, record, fNum, 1);
  cursor.ModifyRecord(record.data());
  record = Seek(cursor, ids[4]);
  cursor.DeleteRecord(record.data());
  expectIndexes(2);
  cursor.SwitchToIndex("ByCode");
  // Last stands behind the final record, so one step back reads the highest code.
  cursor.Last();
  ASSERT_EQ(cursor.GetPriorRecord(record.data()), 0);
  EXPECT_EQ(GetInt(cursor, record, fCode), 5000);
  cursor.SwitchToIndex("ByNum");
  cursor.First();
  ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
  EXPECT_EQ(GetInt(cursor, record, fNum), 1);
}

TEST_F(RecordChangesTest, InitRecordFillsDefaultsAndPutFieldKeepsTheValueRules) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods();
  // The buffer starts full of 0xEE, so a field InitRecord failed to set would not read as its
  // default or as NULL.
  std::vector<std::uint8_t> record(cursor.GetRecordSize(), 0xEE);
  // The clock is read on both sides of InitRecord, which bounds the default time stamp without
  // knowing its exact value. The 1e-6 in the comparisons leaves room for rounding.
  const platform::TDateTime before = platform::Now();
  cursor.InitRecord(record.data());
  const platform::TDateTime after = platform::Now();
  EXPECT_EQ(GetInt(cursor, record, fNum), 7);
  const std::span<const std::uint8_t> image(record.data(), record.size());
  const auto& fields = cursor.GetFieldDescriptors();
  // Field constants count from 1 and the descriptor list from 0, hence the subtraction.
  const double stamp = *storage::GetDateTime(image, fields[fStamp - 1]);
  EXPECT_GE(stamp, before - 1e-6);
  EXPECT_LE(stamp, after + 1e-6);
  EXPECT_EQ(storage::GetBoolean(image, fields[fFlag - 1]), true);
  EXPECT_EQ(GetString(cursor, record, fName), std::nullopt);

  PutString(cursor, record, fName, "   ");
  EXPECT_EQ(GetString(cursor, record, fName), std::nullopt) << "blanks only are NULL";
  PutString(cursor, record, fName, "Cut to twenty characters, really");
  EXPECT_EQ(GetString(cursor, record, fName), "Cut to twenty charac");
  // A boolean is handed over as a 16-bit value. Any such value other than 0 should count as true,
  // and the 2 put here has to come back as 1.
  const std::uint16_t two = 2;
  cursor.PutField(fFlag, record.data(), reinterpret_cast<const std::uint8_t*>(&two));
  bool isNull = true;
  std::uint8_t flag[2] = {};
  cursor.GetField(fFlag, record.data(), isNull, flag);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(flag[0], 1);
  // A null source pointer sets the field to NULL.
  cursor.PutField(fNum, record.data(), nullptr);
  EXPECT_EQ(GetInt(cursor, record, fNum), std::nullopt);
  // With a null destination GetField reports only whether the field is NULL and copies no value.
  cursor.GetField(fId, record.data(), isNull, nullptr);
  EXPECT_FALSE(isNull) << "the auto-increment field is never NULL";
  EXPECT_EQ(CodeOf([&] { cursor.GetFieldDescriptor(0); }), KORVEL_OUTOFRANGE);
  // GOODS has seven fields numbered from 1, so 0 and 8 are the nearest numbers on either side of
  // the range.
  EXPECT_EQ(CodeOf([&] { cursor.GetFieldDescriptor(8); }), KORVEL_OUTOFRANGE);
  storage::TFieldDescriptor found;
  ASSERT_TRUE(cursor.FindFieldByName("memo", found));
  EXPECT_EQ(found.Ordinal, fMemo);
  EXPECT_FALSE(cursor.FindFieldByName("Nope", found));
}

// Each failure leaves the table as it was: records, every index, the blob free chain, the
// header counters and even the bytes of the three files.
TEST_F(RecordChangesTest, EveryKindOfFailureLeavesTheTableAsItWas) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods();
  Add(cursor, "Alpha", 1, std::string(700, 'a'));
  const std::int32_t beta = Add(cursor, "Beta", 2, std::string(1200, 'b'));
  Add(cursor, "Gamma", 3);
  // Adding "/." gives the same directory another spelling, so one session holds two directory
  // objects over the same files. The cursor named other then acts as a second user of GOODS.
  storage::TDataDirectory& otherDirectory = Session->OpenDirectory("DB2", Dir + "/.");
  TDataCursor& other = OpenGoods(&otherDirectory);
  // Change is run through CodeOf, which returns the engine code that was raised. Field and Index
  // are the names the error must carry, empty where it concerns neither.
  struct TCase {
    const char* Name;
    TEngineErrorCode Code;
    std::string Field, Index;
    std::function<void()> Change;
  };
  // Fills a record that would be accepted as it is, so that a case breaks just one rule. The
  // 900-byte memo is left open in the buffer, which gives a refused insert blob data to undo too.
  auto newRecord = [&](const std::string& name, std::int32_t code) {
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    cursor.InitRecord(record.data());
    PutString(cursor, record, fName, name);
    PutInt(cursor, record, fCode, code);
    SetMemo(cursor, record, std::string(900, 'n'));
    return record;
  };
  std::vector<TCase> cases = {
      {"required", KORVEL_REQDERR, "Num", "",
       [&] {
         auto record = newRecord("New", 10);
         cursor.PutField(fNum, record.data(), nullptr);
         cursor.InsertRecord(record.data());
       }},
      {"minimum", KORVEL_MINVALERR, "Num", "",
       [&] {
         auto record = newRecord("New", 10);
         PutInt(cursor, record, fNum, -1);
         cursor.InsertRecord(record.data());
       }},
      {"maximum on modify", KORVEL_MAXVALERR, "Num", "",
       [&] {
         auto record = Seek(cursor, beta);
         // The memo is changed before the bad number is set, so the refusal must also leave Beta's
         // stored 1200 bytes untouched.
         SetMemo(cursor, record, "shorter");
         PutInt(cursor, record, fNum, 1001);
         cursor.ModifyRecord(record.data());
       }},
      {"second unique index on insert", KORVEL_KEYVIOL, "", "ByCode",
       [&] { cursor.InsertRecord(newRecord("Delta", 2).data()); }},
      {"first unique index on modify", KORVEL_KEYVIOL, "", "ByName",
       [&] {
         auto record = Seek(cursor, beta);
         SetMemo(cursor, record, std::string(3000, 'x'));
         // Alpha is the name of another record. The new memo of 3000 bytes is longer than the
         // stored one, so a premature write would show in the blob blocks.
         PutString(cursor, record, fName, "Alpha");
         cursor.ModifyRecord(record.data());
       }},
      {"second unique index on modify", KORVEL_KEYVIOL, "", "ByCode",
       [&] {
         auto record = Seek(cursor, beta);
         // "Renamed" is free but code 3 belongs to Gamma. ByName comes before ByCode, so a change
         // already made to the first index has to be taken back when the second one refuses.
         PutString(cursor, record, fName, "Renamed");
         PutInt(cursor, record, fCode, 3);
         cursor.ModifyRecord(record.data());
       }},
      {"record locked by another session", KORVEL_RECLOCKFAILED, "", "",
       [&] {
         auto theirs = Seek(other, beta);
         ASSERT_EQ(other.GetCurrentRecord(theirs.data(), true), 0);
         auto record = Seek(cursor, beta);
         // The refusal is remembered and raised again only after the other cursor has released its
         // lock. Otherwise that lock would still stand in the cases that follow.
         TEngineErrorCode code = 0;
         try {
           cursor.DeleteRecord(record.data());
         } catch (const EKORVELEngineError& error) {
           code = error.ErrorCode();
         }
         other.CancelRecordLock();
         if (code) RaiseTableError(code, "GOODS", "");
       }},
      {"modified blob of another record", KORVEL_MEMOCORRUPT, "", "",
       [&] {
         // The open, modified memo belongs to the buffer stray and not to the record being
         // inserted. InsertRecord must refuse rather than store or drop it unnoticed.
         auto stray = Seek(cursor, beta);
         SetMemo(cursor, stray, "stray");
         auto record = newRecord("Epsilon", 20);
         try {
           cursor.InsertRecord(record.data());
         } catch (...) {
           cursor.FreeBlobs(true);
           throw;
         }
       }},
      {"blob rewritten by another user", KORVEL_KEYORRECDELETED, "", "",
       [&] {
         // The order matters: this cursor reads the record and opens its memo first, then the
         // other one posts a new memo, and only then is the first change posted, against a record
         // that has moved on.
         auto record = Seek(cursor, beta);
         SetMemo(cursor, record, "mine");
         auto theirs = Seek(other, beta);
         SetMemo(other, theirs, std::string(1100, 't'));
         other.ModifyRecord(theirs.data());
         // The comparison state is taken after the other user's post, since that change is valid
         // and stays. The general check after the loop's call to CodeOf is skipped for this case.
         const auto theirsImage = testing::CaptureTable(*other.GetTable());
         const std::string theirsFiles = FilesOf("GOODS");
         try {
           cursor.ModifyRecord(record.data());
         } catch (...) {
           cursor.FreeBlobs(true);
           EXPECT_EQ(testing::CaptureTable(*cursor.GetTable()), theirsImage);
           EXPECT_EQ(FilesOf("GOODS"), theirsFiles);
           throw;
         }
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Refresh brings in what an earlier case may have changed through the other cursor, so that
    // the image taken next is the true starting state.
    cursor.Refresh();
    const testing::TTableImage before = testing::CaptureTable(*cursor.GetTable());
    const std::string files = FilesOf("GOODS");
    std::string field, index;
    EXPECT_EQ(CodeOf(c.Change, &field, &index), c.Code);
    EXPECT_EQ(field, c.Field);
    EXPECT_EQ(index, c.Index);
    // A refused change leaves its memos open in the buffers. They are dropped here so that the
    // next case does not start with modified blobs of other records.
    cursor.FreeBlobs(true);
    if (c.Code == KORVEL_KEYORRECDELETED) continue;  // the other user's change is in
    EXPECT_EQ(testing::CaptureTable(*cursor.GetTable()), before);
    EXPECT_EQ(FilesOf("GOODS"), files);
    EXPECT_EQ(cursor.GetLockedRecord(), 0u);
  }
  // The table still takes changes.
  Add(cursor, "Zeta", 99, "after");
  // Alpha, Beta and Gamma plus Zeta make 4, so none of the refused inserts was counted.
  EXPECT_EQ(cursor.GetRecordCount(), 4u);
  // The other cursor was opened last and so is the last element. It has to be gone before its
  // directory is closed.
  Cursors.pop_back();
  Session->CloseDirectory(otherDirectory);
}

TEST_F(RecordChangesTest, PessimisticLocksAtEditOptimisticChecksAtPost) {
  CreateGoods();
  for (const storage::TLockProtocol protocol : {storage::lpPessimistic, storage::lpOptimistic}) {
    SCOPED_TRACE(int(protocol));
    storage::TDataSession second;
    // Both sessions must follow the same protocol to respect each other's locks. One retry and a
    // wait of 1 keep the expected refusals quick.
    Session->Settings.LockProtocol = second.Settings.LockProtocol = protocol;
    Session->Settings.LockRetryCount = second.Settings.LockRetryCount = 1;
    Session->Settings.LockWaitTime = second.Settings.LockWaitTime = 1;
    storage::TDataDirectory& directory = second.OpenDirectory("DB", Dir);
    {
      TDataCursor& mine = OpenGoods();
      // The table lives through both rounds, so the protocol number goes into the name and the
      // code to keep them unique.
      const std::int32_t id = Add(mine, "Shared" + std::to_string(protocol), 100 + protocol);
      TDataCursor theirs(directory);
      theirs.SetTableName("GOODS");
      theirs.Open();
      // Both cursors read the record before either edits it, so each buffer holds the same
      // starting state.
      auto a = Seek(mine, id);
      auto b = Seek(theirs, id);
      ASSERT_EQ(mine.GetCurrentRecord(a.data(), true), 0);
      if (protocol == storage::lpPessimistic) {
        EXPECT_EQ(mine.GetLockedRecord(), mine.GetPhysicalRecordNumber());
        // Under the pessimistic protocol the first edit holds the record lock, so the second user
        // is already refused when starting to edit.
        EXPECT_EQ(CodeOf([&] { theirs.GetCurrentRecord(b.data(), true); }), KORVEL_RECLOCKFAILED);
        PutInt(mine, a, fNum, 11);
        mine.ModifyRecord(a.data());
        // The other edit now sees that the record changed since it read it.
        EXPECT_EQ(CodeOf([&] { theirs.GetCurrentRecord(b.data(), true); }), KORVEL_KEYORRECDELETED);
        EXPECT_EQ(theirs.GetLockedRecord(), 0u);
      } else {
        // Under the optimistic protocol both edits start and no lock is held. The conflict shows
        // only when the second user posts, because the stored record no longer matches what that
        // user read.
        ASSERT_EQ(theirs.GetCurrentRecord(b.data(), true), 0);
        EXPECT_EQ(mine.GetLockedRecord(), 0u);
        PutInt(mine, a, fNum, 11);
        mine.ModifyRecord(a.data());
        PutInt(theirs, b, fNum, 12);
        EXPECT_EQ(CodeOf([&] { theirs.ModifyRecord(b.data()); }), KORVEL_KEYORRECDELETED);
        theirs.CancelRecordLock();
      }
      // Reading again and editing works.
      b = Seek(theirs, id);
      // 11 is the value of the first post; the refused 12 was not stored. The new buffer holds the
      // present state, so the same edit now goes through.
      EXPECT_EQ(GetInt(theirs, b, fNum), 11);
      ASSERT_EQ(theirs.GetCurrentRecord(b.data(), true), 0);
      PutInt(theirs, b, fNum, 12);
      theirs.ModifyRecord(b.data());
      // Deleting a record someone else changed since it was read.
      EXPECT_EQ(CodeOf([&] { mine.DeleteRecord(a.data()); }), KORVEL_KEYORRECDELETED);
      theirs.Close();
    }
    // The cursors of this round are dropped so that the next round opens GOODS under the other
    // protocol.
    Cursors.clear();
    second.CloseDirectory(directory);
  }
}

TEST_F(RecordChangesTest, AnotherProcessHoldingTheRecordLockIsRefused) {
  CreateGoods();
  Session->Settings.LockRetryCount = 2;
  Session->Settings.LockWaitTime = 1;
  TDataCursor& mine = OpenGoods();
  const std::int32_t id = Add(mine, "Forked", 1);
  // Each pipe carries one byte. The child uses toParent to say that it holds the record lock, and
  // the parent uses toChild to let it post, so the outcome does not depend on timing.
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The status turns to 0 only after the child has posted its change. An exception or a refused
    // lock leaves it at 1, which the parent sees as the exit code.
    int status = 1;
    try {
      // After fork the child has a copy of the parent's list of open files. It destroys that copy
      // first, so that its own session starts without the parent's entries.
      storage::DestroyFileList();
      storage::TDataSession session;
      storage::TDataDirectory& directory = session.OpenDirectory("DB", Dir);
      {
        TDataCursor cursor(directory);
        cursor.SetTableName("GOODS");
        cursor.Open();
        std::vector<std::uint8_t> record(cursor.GetRecordSize());
        cursor.First();
        cursor.GetNextRecord(record.data());
        // The lock is taken before the parent is told and is kept across the blocking read.
        // ModifyRecord runs only after the parent has tried to lock the record.
        if (cursor.GetCurrentRecord(record.data(), true) == 0) {
          char c = '!';
          (void)!::write(toParent[1], &c, 1);
          (void)!::read(toChild[0], &c, 1);
          PutInt(cursor, record, fNum, 55);
          cursor.ModifyRecord(record.data());
          status = 0;
        }
      }
      session.CloseDirectory(directory);
    } catch (...) {
    }
    ::_exit(status);
  }
  char c = 0;
  // Blocks until the child reports that it holds the lock, so the refusal expected below cannot
  // come too early.
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  auto record = Seek(mine, id);
  EXPECT_EQ(CodeOf([&] { mine.GetCurrentRecord(record.data(), true); }), KORVEL_RECLOCKFAILED);
  // The 66 exists only in this buffer and is never posted. The value read at the end must
  // therefore be the child's 55.
  PutInt(mine, record, fNum, 66);
  ASSERT_EQ(::write(toChild[1], &c, 1), 1);
  int status = 0;
  // Waiting for the child to exit makes sure that its post is finished before the stale buffer is
  // used for the delete.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(CodeOf([&] { mine.DeleteRecord(record.data()); }), KORVEL_KEYORRECDELETED);
  record = Seek(mine, id);
  EXPECT_EQ(GetInt(mine, record, fNum), 55);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}

TEST_F(RecordChangesTest, AutoIncrementCountsOnWrapsAndTakesSuppliedValues) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods();
  EXPECT_EQ(Add(cursor, "One", 1), 1);
  EXPECT_EQ(Add(cursor, "Two", 2), 2);
  // From here on InsertRecord takes the ID from the buffer instead of counting one up.
  cursor.SetAutoIncSupplied(true);
  std::vector<std::uint8_t> record(cursor.GetRecordSize());
  cursor.InitRecord(record.data());
  PutString(cursor, record, fName, "Thousand");
  PutInt(cursor, record, fCode, 3);
  PutInt(cursor, record, fId, 1000);
  cursor.InsertRecord(record.data());
  PutString(cursor, record, fName, "Five");
  PutInt(cursor, record, fCode, 4);
  PutInt(cursor, record, fId, 5);
  cursor.InitRecord(record.data());
  PutString(cursor, record, fName, "Five");
  PutInt(cursor, record, fCode, 4);
  PutInt(cursor, record, fId, 5);
  cursor.InsertRecord(record.data());
  EXPECT_EQ(cursor.GetTable()->DataFile.Header().LastAutoInc, 1000) << "a lower supplied value keeps the last";
  // A supplied value that is taken is a key violation of the primary index.
  cursor.InitRecord(record.data());
  PutString(cursor, record, fName, "Dup");
  PutInt(cursor, record, fCode, 6);
  // The name "Dup" and code 6 are free, so the repeated ID 5 is the only possible cause of the key
  // violation.
  PutInt(cursor, record, fId, 5);
  EXPECT_EQ(CodeOf([&] { cursor.InsertRecord(record.data()); }), KORVEL_KEYVIOL);
  cursor.SetAutoIncSupplied(false);
  // Counting goes on from the highest value seen, 1000 + 1, and not from the 5 that was supplied
  // last.
  EXPECT_EQ(Add(cursor, "Next", 7), 1001);
  // Modify keeps the stored value whatever the buffer says.
  auto stored = Seek(cursor, 1001);
  // ModifyRecord puts the stored ID back into the caller's buffer, so the 77 is gone from there
  // too once the record is posted.
  PutInt(cursor, stored, fId, 77);
  cursor.ModifyRecord(stored.data());
  EXPECT_EQ(GetInt(cursor, stored, fId), 1001);
  // ID 1 is freed before the counter is set to its maximum. The insert that wraps round to 1 would
  // otherwise hit the primary key.
  cursor.DeleteRecord(Seek(cursor, 1).data());
  cursor.GetTable()->DataFile.SetLastAutoInc(INT32_MAX);
  EXPECT_EQ(Add(cursor, "Wrapped", 8), 1) << "after the largest value comes 1";
}

TEST_F(RecordChangesTest, BlobsUseTheirBlocksAndGiveThemBack) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods();
  storage::TBlobFile& blobs = cursor.GetTable()->BlobFile;
  // The sums in this test rest on a block of 494 data bytes. The memos of 1, 2 and 5 blocks move
  // NextBlockNo from 1 to 2, 4 and 9.
  ASSERT_EQ(cursor.GetBlobDataSize(), 494u);
  const std::int32_t a = Add(cursor, "A", 1, std::string(494, 'a'));
  EXPECT_EQ(blobs.NextBlockNo, 2) << "494 bytes fill one block";
  const std::int32_t b = Add(cursor, "B", 2, std::string(495, 'b'));
  EXPECT_EQ(blobs.NextBlockNo, 4) << "495 bytes need two";
  const std::int32_t c = Add(cursor, "C", 3, std::string(5 * 494, 'c'));
  EXPECT_EQ(blobs.NextBlockNo, 9);
  // Rewriting smaller frees blocks, which the next blob takes.
  auto record = Seek(cursor, c);
  // 600 bytes need 2 blocks, so 3 of the former 5 become free.
  SetMemo(cursor, record, std::string(600, 'C'));
  cursor.ModifyRecord(record.data());
  EXPECT_EQ(testing::CaptureTable(*cursor.GetTable()).FreeBlocks.size(), 3u);
  // D needs exactly the 3 free blocks, so the file does not grow and the free list is empty again.
  Add(cursor, "D", 4, std::string(3 * 494, 'd'));
  EXPECT_EQ(blobs.NextBlockNo, 9);
  EXPECT_TRUE(testing::CaptureTable(*cursor.GetTable()).FreeBlocks.empty());
  // Truncate 1000 -> 10.
  record = Seek(cursor, b);
  std::uint32_t size = 0;
  ASSERT_EQ(cursor.OpenBlob(fMemo, record.data(), TDataCursor::bomReadWrite, size), 0);
  // The memo grows to 1000 bytes while open and is cut to 10 before the post. The record had 2
  // blocks and now needs 1, so one block is left free.
  ASSERT_EQ(cursor.WriteBlob(fMemo, record.data(), 0, 1000, std::string(1000, 'B').data()), 0);
  ASSERT_EQ(cursor.GetBlobSize(fMemo, record.data(), size), 0);
  EXPECT_EQ(size, 1000u);
  ASSERT_EQ(cursor.TruncateBlob(fMemo, record.data(), 10), 0);
  cursor.ModifyRecord(record.data());
  EXPECT_EQ(Memo(cursor, Seek(cursor, b)), std::string(10, 'B'));
  EXPECT_EQ(testing::CaptureTable(*cursor.GetTable()).FreeBlocks.size(), 1u);
  // An empty blob is a NULL field and gives its chain back.
  record = Seek(cursor, a);
  // Record A had one block. Together with the one freed by the cut above, that makes 2 on the free
  // list.
  SetMemo(cursor, record, "");
  cursor.ModifyRecord(record.data());
  bool isNull = false;
  cursor.GetField(fMemo, Seek(cursor, a).data(), isNull, nullptr);
  EXPECT_TRUE(isNull);
  EXPECT_EQ(testing::CaptureTable(*cursor.GetTable()).FreeBlocks.size(), 2u);
  // Handles and their errors.
  record = Seek(cursor, c);
  EXPECT_EQ(cursor.OpenBlob(fName, record.data(), TDataCursor::bomReadOnly, size), KORVEL_NOTABLOB);
  // The memo of this buffer has not been opened yet, so asking for its size is an invalid handle,
  // a different error from naming a field that is no blob.
  EXPECT_EQ(cursor.GetBlobSize(fMemo, record.data(), size), KORVEL_INVALIDBLOBHANDLE);
  ASSERT_EQ(cursor.OpenBlob(fMemo, record.data(), TDataCursor::bomReadOnly, size), 0);
  // While a memo is open, the four bytes after the field's first byte hold a negative number in
  // the buffer instead of the stored reference. Such a buffer must go through CloseBlob, FreeBlobs
  // or a post before it is used as a plain record again.
  EXPECT_LT(storage::LoadLE<std::int32_t>(record.data() + cursor.GetFieldDescriptors()[fMemo - 1].RecordOffset + 1), 0);
  EXPECT_EQ(cursor.WriteBlob(fMemo, record.data(), 0, 1, "x"), KORVEL_OSEACCES);
  ASSERT_EQ(cursor.CloseBlob(fMemo, record.data()), 0);
  EXPECT_EQ(record, Seek(cursor, c)) << "closing gives the stored reference back";
  // 128 open blobs at most.
  std::vector<std::vector<std::uint8_t>> records(129, Seek(cursor, c));
  // Each open blob needs a record buffer of its own, because opening changes the reference inside
  // that buffer. That is why 129 copies of the same record are used.
  for (int i = 0; i < 128; ++i)
    ASSERT_EQ(cursor.OpenBlob(fMemo, records[i].data(), TDataCursor::bomReadOnly, size), 0) << i;
  EXPECT_EQ(cursor.OpenBlob(fMemo, records[128].data(), TDataCursor::bomReadOnly, size), KORVEL_OPENBLOBLIMIT);
  cursor.FreeBlobs(true);
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);
}

TEST_F(RecordChangesTest, AScanOfMemosReadsEachWholeWhateverItsNeighboursWere) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods();
  // Sizes that grow and shrink, an empty one, and one past the room a closed blob keeps.
  const std::vector<std::string> memos = {std::string(1000, 'a'), std::string(300, 'b'), std::string(10, 'c'), "",
                                          std::string(200000, 'e'), std::string(5, 'f'), std::string(494, 'g')};
  for (std::size_t i = 0; i < memos.size(); ++i) Add(cursor, std::string(1, char('A' + i)), std::int32_t(i), memos[i]);
  // The scan runs once with ordinary reads and once with the whole table locked, and both must
  // give the same memos.
  for (const bool locked : {false, true}) {
    cursor.SwitchToIndexNumber(NaturalOrder);
    if (locked) cursor.LockTable();
    cursor.First();
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    std::vector<std::string> seen;
    while (cursor.GetNextRecord(record.data()) == 0) seen.push_back(Memo(cursor, record));
    // Nothing was deleted, so the natural order is the order of insertion and can be compared with
    // the list directly.
    EXPECT_EQ(seen, memos) << locked;
    EXPECT_EQ(cursor.OpenBlobCount(), 0u);
    if (locked) cursor.UnlockTable();
  }
}

TEST_F(RecordChangesTest, CopyForAppendCopiesValuesAndBlobContents) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods();
  std::vector<std::uint8_t> record(cursor.GetRecordSize());
  cursor.First();
  // The table is still empty, so there is no record near the cursor to copy.
  EXPECT_EQ(cursor.CopyRecordForAppend(record.data()), KORVEL_NOCURRREC);
  const std::int32_t id = Add(cursor, "Source", 1, std::string(800, 's'));
  // Only the position that Seek leaves matters here; the returned buffer is dropped because the
  // copy is taken from where the cursor stands.
  Seek(cursor, id);
  ASSERT_EQ(cursor.CopyRecordForAppend(record.data()), 0);
  EXPECT_EQ(GetString(cursor, record, fName), "Source");
  // Name and code have unique indexes, so both must be changed before the copy can be inserted.
  // The ID is handed out by InsertRecord, which writes it into the buffer where the next check
  // reads it.
  PutString(cursor, record, fName, "Copy");
  PutInt(cursor, record, fCode, 2);
  cursor.InsertRecord(record.data());
  EXPECT_EQ(Memo(cursor, Seek(cursor, *GetInt(cursor, record, fId))), std::string(800, 's'));
  // Deleting the source leaves the copy's blob whole.
  cursor.DeleteRecord(Seek(cursor, id).data());
  // The copy must own blocks of its own. Had it only shared the source's reference, deleting the
  // source would have freed its memo as well.
  EXPECT_EQ(Memo(cursor, Seek(cursor, 2)), std::string(800, 's'));
}

TEST_F(RecordChangesTest, RepositionsOnTheNewRecordAndAfterADeleteOnTheNext) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods(nullptr, "ByName");
  // The character value serves as the code, which keeps the codes as distinct as the names.
  for (const char* name : {"b", "d", "f"}) Add(cursor, name, name[0]);
  Add(cursor, "c", 'c');
  std::vector<std::uint8_t> record(cursor.GetRecordSize());
  ASSERT_EQ(cursor.GetCurrentRecord(record.data()), 0);
  EXPECT_EQ(GetString(cursor, record, fName), "c");
  // In name order the table is b, c, d, f, so the record just added is number 2 although it was
  // inserted last.
  EXPECT_EQ(cursor.GetRecordNumber(), 2u);
  cursor.DeleteRecord(record.data());
  ASSERT_EQ(cursor.GetCurrentRecord(record.data()), 0);
  EXPECT_EQ(GetString(cursor, record, fName), "d");
  // The cursor stays on "d" when the order changes. The records were stored as b 1, d 2, f 3 and c
  // 4, so after deleting "d" the next one in natural order is "f".
  cursor.SwitchToIndexNumber(NaturalOrder);
  ASSERT_EQ(cursor.GetCurrentRecord(record.data()), 0);
  cursor.DeleteRecord(record.data());
  ASSERT_EQ(cursor.GetCurrentRecord(record.data()), 0);
  EXPECT_EQ(GetString(cursor, record, fName), "f");
  // Slots 4 and 2 were freed, in that order, and the new record takes 2, the one freed last.
  Add(cursor, "a", 'a');
  ASSERT_EQ(cursor.GetCurrentRecord(record.data()), 0);
  EXPECT_EQ(GetString(cursor, record, fName), "a");
  EXPECT_EQ(cursor.GetPhysicalRecordNumber(), 2u) << "the freed slot is reused";
}

TEST_F(RecordChangesTest, TransactionChangesAreInvisibleUntilCommitAndGoneAfterRollback) {
  CreateGoods();
  storage::TDataSession second;
  second.Settings.StrictChangeDetection = true;
  storage::TDataDirectory& directory = second.OpenDirectory("DB", Dir);
  {
    TDataCursor& mine = OpenGoods();
    Add(mine, "Before", 1, "memo");
    TDataCursor theirs(directory);
    theirs.SetTableName("GOODS");
    theirs.Open();
    // This image is the state that Rollback has to bring back, including index keys and free
    // blocks.
    const testing::TTableImage start = testing::CaptureTable(*mine.GetTable());

    Directory->StartTransaction();
    Add(mine, "Rolled", 2, std::string(2000, 'r'));
    auto record = Seek(mine, 1);
    SetMemo(mine, record, "changed");
    mine.ModifyRecord(record.data());
    // The cursor inside the transaction counts its own new record, while the other session still
    // sees 1 even after a Refresh.
    EXPECT_EQ(mine.GetRecordCount(), 2u);
    theirs.Refresh();
    EXPECT_EQ(theirs.GetRecordCount(), 1u);
    Directory->Rollback();
    mine.Refresh();
    EXPECT_EQ(testing::CaptureTable(*mine.GetTable()), start);
    EXPECT_EQ(mine.GetRecordCount(), 1u);
    // The memo was rewritten inside the transaction, so reading "memo" again shows that blob data
    // is rolled back along with records.
    EXPECT_EQ(Memo(mine, Seek(mine, 1)), "memo");

    Directory->StartTransaction();
    Add(mine, "Committed", 3, "kept");
    theirs.Refresh();
    EXPECT_EQ(theirs.GetRecordCount(), 1u);
    Directory->Commit(true, false);
    theirs.Refresh();
    EXPECT_EQ(theirs.GetRecordCount(), 2u);
    // The committed record has ID 2, the number "Rolled" had used, so the rollback also took back
    // the auto-increment counter.
    EXPECT_EQ(Memo(theirs, Seek(theirs, 2)), "kept");
    theirs.Close();
  }
  Cursors.clear();
  second.CloseDirectory(directory);
}

TEST_F(RecordChangesTest, AFailedChangeInsideATransactionIsUndoneAndTheTransactionGoesOn) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods();
  std::map<std::int32_t, TModelRow> model;
  // Keeps table and model in step: the ID that Add returns becomes the key of the model row.
  auto add = [&](const std::string& name, std::int32_t code, const std::string& memo = {}) {
    model[Add(cursor, name, code, memo)] = {name, code, memo};
  };
  add("Alpha", 1, std::string(700, 'a'));
  add("Beta", 2, std::string(1200, 'b'));
  add("Gamma", 3);
  storage::TDataTable& table = *cursor.GetTable();
  // What the table holds; a failed change may leave blocks it wrote on the free list.
  auto held = [&] {
    testing::TTableImage image = testing::CaptureTable(table);
    image.FreeBlocks.clear();
    image.NextBlockNo = 0;
    return image;
  };
  auto newRecord = [&](const std::string& name, std::int32_t code, const std::string& memo) {
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    cursor.InitRecord(record.data());
    PutString(cursor, record, fName, name);
    PutInt(cursor, record, fCode, code);
    SetMemo(cursor, record, memo);
    return record;
  };
  Directory->StartTransaction();
  // Deleting Alpha puts the 2 blocks of its 700-byte memo on the free list. The case of the full
  // blob file needs free blocks to start on, which the assertion below makes sure of.
  cursor.DeleteRecord(Seek(cursor, 1).data());
  model.erase(1);
  ASSERT_NE(table.BlobFile.FirstFreeBlock, 0);
  testing::TTableImage before;
  std::uint32_t pages = 0;
  std::int32_t blocks = 0;
  struct TCase {
    const char* Name;
    TEngineErrorCode Code;
    std::string Index;
    std::function<void()> Change;
  };
  const std::vector<TCase> cases = {
      {"key violation on the second unique index", KORVEL_KEYVIOL, "ByCode",
       [&] { cursor.InsertRecord(newRecord("Delta", 2, "memo").data()); }},
      {"modify: key violation on the second unique index", KORVEL_KEYVIOL, "ByCode",
       [&] {
         auto record = Seek(cursor, 2);
         PutString(cursor, record, fName, "Renamed");
         // Code 3 is Gamma's, while the new name is free, so the change to ByName has to be undone
         // inside the open transaction.
         PutInt(cursor, record, fCode, 3);
         cursor.ModifyRecord(record.data());
       }},
      {"modify: blob file full half way through the memo, after the keys changed", KORVEL_TABLEFULL, "",
       [&] {
         // The free blocks of the deleted memo go first; then the file is full.
         table.BlobFile.NextBlockNo = std::int32_t((storage::MaxBlobFileSize - storage::BlobHeaderSize) / 512) + 1;
         auto record = Seek(cursor, 2);
         PutString(cursor, record, fName, "Longer");
         PutInt(cursor, record, fCode, 77);
         // 5000 bytes need 11 blocks of 494. Beta's own 3 and the few free ones are not enough, so
         // writing stops part of the way through, after the new name and code 77 have been
         // accepted.
         SetMemo(cursor, record, std::string(5000, 'L'));
         cursor.ModifyRecord(record.data());
       }},
      {"index file full on the second index", KORVEL_TABLEFULL, "",
       [&] {
         // No page left: the primary index takes the key without one, the fuller ByName
         // leaf needs a split. Fill it until it does.
         table.IndexFile.SetNextPageNumber(std::uint32_t(MaxIndexFileBytes / PageSize));
         // The loop has no end condition: it is left by the engine error that Add raises when a
         // page split finds no room.
         for (int i = 0;; ++i) {
           const std::string name = "Fill" + std::to_string(1000 + i);
           const std::string memo = i % 50 == 0 ? std::string(600, 'f') : std::string();
           // The inserts that succeed are valid changes, so the comparison state is taken anew
           // before each one. When Add throws, before holds the table just ahead of the failing
           // insert, and the model has gained no row for it.
           before = held();
           model[Add(cursor, name, 100 + i, memo)] = {name, 100 + i, memo};
         }
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    cursor.Refresh();
    before = held();
    // Two of the cases push the file ends to their limits by hand. The true values are kept here
    // so that the table can go on being used afterwards.
    pages = table.IndexFile.NextPageNumber();
    blocks = table.BlobFile.NextBlockNo;
    std::string index;
    EXPECT_EQ(CodeOf(c.Change, nullptr, &index), c.Code);
    EXPECT_EQ(index, c.Index);
    cursor.FreeBlobs(true);
    // Nothing was allocated at the limits: the true ends go back.
    if (table.IndexFile.NextPageNumber() > pages + 100) table.IndexFile.SetNextPageNumber(pages);
    // An end more than 100 past the saved value was set by the case itself and is put back. A
    // smaller difference is taken as real growth and kept.
    if (table.BlobFile.NextBlockNo > blocks + 100) table.BlobFile.NextBlockNo = blocks;
    EXPECT_EQ(held(), before);
    EXPECT_EQ(cursor.GetLockedRecord(), 0u);
  }
  // The transaction goes on: the refused changes go through now.
  add("Refused", 999, std::string(600, 'r'));
  auto record = Seek(cursor, 2);
  PutString(cursor, record, fName, "Longer");
  SetMemo(cursor, record, std::string(5000, 'L'));
  cursor.ModifyRecord(record.data());
  // The code stays 2, because this time only the name and the memo are changed before the post.
  model[2] = {"Longer", 2, std::string(5000, 'L')};
  Directory->Commit(true, false);
  ExpectTableIs(cursor, model);
  // The comparison with the model covers what a cursor can see. The table check then looks at the
  // open table itself and reports each finding as a failure of its own.
  const TTableCheckReport report = CheckOpenTable(table);
  for (const TCheckFinding& finding : report.Findings) ADD_FAILURE() << DescribeFinding(finding);
  EXPECT_TRUE(report.Passed());
}

TEST_F(RecordChangesTest, WithoutAnAutoIncrementFieldEveryRecordStillGetsItsOwnValue) {
  // The borrowers' table: no auto-increment field, no primary key, a non-unique index whose
  // equal keys only the row suffix keeps apart.
  using namespace storage;
  TTableDefinition definition;
  auto& fields = definition.Data.Fields;
  fields.push_back(testing::Field(1, "NumMan", fldInteger));
  fields.push_back(testing::Field(2, "NameMan", fldString, fldstNone, 50));
  fields.push_back(testing::Field(3, "DataVydachi", fldDate));
  ValidateFieldDefinitions(fields, {});
  // Without a primary key the only ordered access is through NumMan_Index, and its values may
  // repeat.
  definition.NoPrimaryKey = true;
  definition.SecondaryIndexes.push_back(testing::IndexOn("NumMan_Index", 1, false, false, fields));
  TDataTable* created = nullptr;
  ASSERT_EQ(Directory->CreateTable("MAN", false, false, definition, created), 0);
  ASSERT_EQ(Directory->CloseTable(created, false, false, false), 0);
  Cursors.push_back(std::make_unique<TDataCursor>(*Directory));
  TDataCursor& cursor = *Cursors.back();
  cursor.SetTableName("MAN");
  cursor.Open();
  cursor.SwitchToIndex("NumMan_Index");

  // A multiset, because neither the number nor the pair of number and name is bound to be unique
  // in this table.
  std::multiset<std::pair<std::int32_t, std::string>> model;
  auto insert = [&](std::int32_t num, const std::string& name) {
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    cursor.InitRecord(record.data());
    PutInt(cursor, record, 1, num);
    PutString(cursor, record, 2, name);
    cursor.InsertRecord(record.data());
    model.insert({num, name});
  };
  auto erase = [&](const std::string& name) {
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    cursor.First();
    while (cursor.GetNextRecord(record.data()) == 0)
      if (GetString(cursor, record, 2) == name) {
        // Erasing by iterator removes a single entry. Erasing by value would take out all equal
        // pairs while the table loses just one record.
        model.erase(model.find({*GetInt(cursor, record, 1), name}));
        cursor.DeleteRecord(record.data());
        return;
      }
    ADD_FAILURE() << "no " << name;
  };
  // Runs the table check and then compares a walk of the index with the model, so an entry lost or
  // found twice among equal keys shows as a difference.
  auto expectExact = [&](const char* step) {
    SCOPED_TRACE(step);
    const TTableCheckReport report = CheckOpenTable(*cursor.GetTable());
    for (const TCheckFinding& finding : report.Findings) ADD_FAILURE() << DescribeFinding(finding);
    std::multiset<std::pair<std::int32_t, std::string>> seen;
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    cursor.First();
    while (cursor.GetNextRecord(record.data()) == 0) seen.insert({*GetInt(cursor, record, 1), *GetString(cursor, record, 2)});
    EXPECT_EQ(seen, model);
    EXPECT_EQ(cursor.GetRecordCount(), model.size());
  };
  for (const char* name : {"Anna", "Boris", "Vera", "Gleb", "Dina"}) insert(7, name);
  insert(3, "Egor");
  // Five records with number 7 and one with 3 were inserted. The counter went up once for each,
  // although no field shows it.
  EXPECT_EQ(cursor.GetTable()->DataFile.Header().LastAutoInc, 6);
  expectExact("inserted");
  erase("Boris");
  erase("Gleb");
  expectExact("deleted");
  // The freed slots are reused by new records with values of their own.
  insert(7, "Zhanna");
  insert(7, "Zoya");
  erase("Anna");
  insert(3, "Igor");
  // Three more inserts bring the counter from 6 to 9. Deletes do not lower it, so a record in a
  // reused slot does not share a value with an earlier one.
  EXPECT_EQ(cursor.GetTable()->DataFile.Header().LastAutoInc, 9);
  expectExact("reused");
}

TEST_F(RecordChangesTest, ACursorOnceOnAReadOnlyTableIsWritableAgainOnAWritableOne) {
  CreateGoods();
  const std::vector<std::string> files = {Dir + "/GOODS.DAT", Dir + "/GOODS.IDX", Dir + "/GOODS.BLB"};
  // All three files of the table are made read-only while it is closed, since what a file permits
  // is decided when it is opened.
  for (const std::string& file : files) ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  TDataCursor& cursor = OpenGoods();
  // Open does not fail on read-only files; the cursor falls back to read-only and reports it.
  EXPECT_TRUE(cursor.GetReadOnly());
  cursor.Close();
  for (const std::string& file : files) ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  cursor.Open();
  // Read-only forced by the files must be worked out again at each Open. Kept as if the caller had
  // asked for it, it would still be set here.
  EXPECT_FALSE(cursor.GetReadOnly());
  Add(cursor, "Written", 1);
  EXPECT_EQ(cursor.GetRecordCount(), 1u);
  cursor.Close();
  // Asked for read-only stays read-only.
  cursor.SetReadOnly(true);
  cursor.Open();
  EXPECT_TRUE(cursor.GetReadOnly());
  cursor.Close();
  cursor.Open();
  EXPECT_TRUE(cursor.GetReadOnly());
}

TEST_F(RecordChangesTest, CopyForAppendAtEitherEdgeCopiesTheNearestRecordOfTheView) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods(nullptr, "ByName");
  for (const char* name : {"b", "c", "d", "e"}) Add(cursor, name, name[0]);
  // The buffers are the two ends of a range on ByName. Only the name is filled in, since it is the
  // one field of that index.
  std::vector<std::uint8_t> low(cursor.GetRecordSize()), high(cursor.GetRecordSize());
  cursor.InitRecord(low.data());
  PutString(cursor, low, fName, "c");
  cursor.InitRecord(high.data());
  PutString(cursor, high, fName, "d");
  struct TCase {
    const char* Name;
    bool Range;
    std::function<void()> Move;
    const char* Copied;
  };
  const std::vector<TCase> cases = {
      {"at BOF", false, [&] { cursor.First(); }, "b"},
      {"at EOF", false, [&] { cursor.Last(); }, "e"},
      {"at BOF of a range", true, [&] { cursor.First(); }, "c"},
      {"at EOF of a range", true, [&] { cursor.Last(); }, "d"},
      {"past the end", true, [&] {
         cursor.Last();
         // Stepping on from the end reads nothing, which gives a position reached by a failed move
         // rather than by Last.
         std::vector<std::uint8_t> ignored(cursor.GetRecordSize());
         cursor.GetNextRecord(ignored.data());
       }, "d"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Range)
      cursor.SetRange(false, low.data(), 0, high.data(), 0);
    else
      cursor.CancelRange();
    c.Move();
    // The flags are saved before the copy and compared after it: the copy may look at a
    // neighbouring record but must not move the cursor.
    const bool bof = cursor.AtBOF(), eof = cursor.AtEOF();
    std::vector<std::uint8_t> copy(cursor.GetRecordSize());
    ASSERT_EQ(cursor.CopyRecordForAppend(copy.data()), 0);
    EXPECT_EQ(GetString(cursor, copy, fName), c.Copied);
    EXPECT_EQ(cursor.AtBOF(), bof);
    EXPECT_EQ(cursor.AtEOF(), eof);
  }
  // An empty view has nothing to copy.
  PutString(cursor, low, fName, "x");
  // No name lies between "x" and "y", so the range is empty although the table has four records.
  PutString(cursor, high, fName, "y");
  cursor.SetRange(false, low.data(), 0, high.data(), 0);
  std::vector<std::uint8_t> copy(cursor.GetRecordSize());
  EXPECT_EQ(cursor.CopyRecordForAppend(copy.data()), KORVEL_NOCURRREC);
}

TEST_F(RecordChangesTest, AddIndexBuildsOverTheRecordsAndDeleteIndexDropsIt) {
  CreateGoods();
  {
    TDataCursor& shared = OpenGoods();
    for (const auto& [name, code] : std::vector<std::pair<const char*, int>>{{"p", 3}, {"q", 1}, {"r", 2}})
      Add(shared, name, code);
    auto num = Seek(shared, 2);
    // Only "q" gets a Num of its own. The other two keep the default 7, so the new index will
    // contain equal keys.
    PutInt(shared, num, fNum, 5);
    shared.ModifyRecord(num.data());
    TIndexDescriptor byNum;
    byNum.SetName("ByNum");
    byNum.SetFieldCount(1);
    byNum.SetFieldNumber(0, fNum);
    // Adding or dropping an index needs the table opened exclusively, and an ordinary shared
    // cursor is refused before anything changes.
    EXPECT_EQ(CodeOf([&] { shared.AddIndex(byNum); }), KORVEL_NEEDEXCLACCESS);
    EXPECT_EQ(CodeOf([&] { shared.DeleteIndex("ByName"); }), KORVEL_NEEDEXCLACCESS);
    // The shared cursor has to be closed before the same table can be opened exclusively below.
    Cursors.clear();
  }
  Cursors.push_back(std::make_unique<TDataCursor>(*Directory));
  TDataCursor& cursor = *Cursors.back();
  cursor.SetTableName("GOODS");
  cursor.SetExclusive(true);
  cursor.Open();
  cursor.SwitchToIndex("ByCode");
  std::vector<int> progress;
  cursor.SetProgressCallback([&](int percent) { progress.push_back(percent); });

  TIndexDescriptor byNum;
  byNum.SetName("ByNum");
  byNum.SetFieldCount(1);
  byNum.SetFieldNumber(0, fNum);
  cursor.AddIndex(byNum);
  // The count covers the secondary indexes only: ByName, ByCode and the new ByNum.
  EXPECT_EQ(cursor.GetIndexCount(), 3);
  EXPECT_EQ(cursor.GetIndexName(), "ByCode") << "back on its index";
  EXPECT_TRUE(cursor.AtBOF());
  EXPECT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  auto order = [&](const std::string& index) {
    cursor.SwitchToIndex(index);
    cursor.First();
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    std::string names;
    while (cursor.GetNextRecord(record.data()) == 0) names += *GetString(cursor, record, fName);
    return names;
  };
  EXPECT_EQ(order("ByNum"), "qpr") << "Num 5 for q, the default 7 for the others";
  // The codes are 3 for p, 1 for q and 2 for r, which sorts them as q, r, p.
  EXPECT_EQ(order("ByCode"), "qrp");

  // A unique index over equal values is refused and leaves no trace.
  TIndexDescriptor uniqueFlag;
  uniqueFlag.SetName("UniqueFlag");
  uniqueFlag.SetUnique(true);
  uniqueFlag.SetFieldCount(1);
  // All three records hold the default Flag, so a unique index on it meets equal keys while it is
  // being built.
  uniqueFlag.SetFieldNumber(0, fFlag);
  std::string index;
  EXPECT_EQ(CodeOf([&] { cursor.AddIndex(uniqueFlag); }, nullptr, &index), KORVEL_KEYVIOL);
  EXPECT_EQ(index, "UniqueFlag");
  EXPECT_EQ(cursor.GetIndexCount(), 3);
  EXPECT_EQ(cursor.GetIndexName(), "ByCode");

  // The name is matched without regard to case or to blanks around it, so this drops ByName.
  cursor.DeleteIndex(" byname ");
  EXPECT_EQ(cursor.GetIndexCount(), 2);
  EXPECT_EQ(cursor.GetIndexNumber(), PrimarySlot) << "on the primary index after a drop";
  EXPECT_TRUE(cursor.AtBOF());
  EXPECT_EQ(CodeOf([&] { cursor.SwitchToIndex("ByName"); }), KORVEL_INVALIDINDEXNAME);
  EXPECT_EQ(CodeOf([&] { cursor.DeleteIndex("Nothing"); }, nullptr, &index), KORVEL_INVALIDINDEXNAME);
  EXPECT_EQ(order("ByNum"), "qpr");
  EXPECT_EQ(order("ByCode"), "qrp");
  // The new record has Num 7 like p and r and was added last, so it follows them in ByNum. This
  // shows that the remaining indexes are still maintained after the drop.
  Add(cursor, "s", 0);
  EXPECT_EQ(order("ByNum"), "qprs");
  // The exclusive cursor is closed first, because CheckTable opens the table again by name.
  cursor.Close();
  const TTableCheckReport report = CheckTable(*Directory, "GOODS");
  for (const TCheckFinding& finding : report.Findings) ADD_FAILURE() << DescribeFinding(finding);
  EXPECT_TRUE(report.Passed());

  Cursors.push_back(std::make_unique<TDataCursor>(*Directory));
  TDataCursor& reader = *Cursors.back();
  reader.SetTableName("GOODS");
  // With exclusive access given, the read-only setting is the only reason left to refuse, so the
  // code differs from the one a shared cursor gets.
  reader.SetExclusive(true);
  reader.SetReadOnly(true);
  reader.Open();
  EXPECT_EQ(CodeOf([&] { reader.AddIndex(byNum); }), KORVEL_OSEACCES);
  EXPECT_EQ(CodeOf([&] { reader.DeleteIndex("ByNum"); }), KORVEL_OSEACCES);
}

TEST_F(RecordChangesTest, ReadOnlyCursorRefusesChanges) {
  CreateGoods();
  Cursors.push_back(std::make_unique<TDataCursor>(*Directory));
  TDataCursor& cursor = *Cursors.back();
  cursor.SetTableName("GOODS");
  cursor.SetReadOnly(true);
  cursor.Open();
  std::vector<std::uint8_t> record(cursor.GetRecordSize());
  // Filling a buffer is allowed on a read-only cursor. The refusal comes when InsertRecord would
  // change the table.
  cursor.InitRecord(record.data());
  PutString(cursor, record, fName, "x");
  EXPECT_EQ(CodeOf([&] { cursor.InsertRecord(record.data()); }), KORVEL_OSEACCES);
}

}  // namespace
}  // namespace korvel::index

namespace korvel::index {
namespace {

// The fields of a cursor as the type check of a calculated field's expression sees them.
class TCursorFields final : public sql::TRecordSource {
public:
  // Only a reference is kept, so the cursor must outlive this object. Descriptors and record size
  // are asked for afresh on each call and follow a later change of the field list.
  explicit TCursorFields(TDataCursor& cursor) : Cursor(cursor) {}
  const std::vector<storage::TFieldDescriptor>& FieldDescriptors() const override {
    return Cursor.GetFieldDescriptors();
  }
  std::size_t RecordSize() const override { return Cursor.GetRecordSize(); }
  std::span<const std::uint8_t> RecordImage() const override {
    return {Cursor.GetCurrentRecordImage(), Cursor.GetRecordSize()};
  }
  // Reports that no blob was read. Checking the types of an expression needs descriptors only, and
  // the memo values tested below are read by the cursor itself.
  bool ReadBlob(const storage::TFieldDescriptor&, std::span<const std::uint8_t>, std::string&) override {
    return false;
  }
  TDataCursor& Cursor;
};

TEST_F(RecordChangesTest, CalculatedFieldsAreEvaluatedFromTheirCompiledExpression) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods();
  Add(cursor, "Abc", 40, "memo");
  std::vector<storage::TFieldDescriptor> fields = cursor.GetFieldDescriptors();
  storage::TFieldDescriptor twice = testing::Field(8, "Twice", storage::fldInteger);
  // A calculated field is appended behind the seven stored ones and takes the next number. It has
  // room in the record buffer but not in the table.
  twice.Calculated = true;
  fields.push_back(twice);
  storage::TFieldDescriptor label = testing::Field(9, "Label", storage::fldString, 0, 30);
  label.Calculated = true;
  fields.push_back(label);
  const std::uint32_t stored = cursor.GetRecordSize();
  cursor.SetFieldDescriptors(fields);
  // The buffer grows by 5 bytes for the integer and by 32 for the string of 30.
  EXPECT_EQ(cursor.GetRecordSize(), stored + 5 + 32);
  // Built after the new field list is set, so the expressions are checked against all nine fields.
  TCursorFields source(cursor);
  sql::TRecordColumns columns(source);
  for (const auto& [field, text] : {std::pair<std::uint16_t, const char*>{8, "Code * 2 + Num"},
                                    {9, "UPPER(Name) || '-' || Memo"}}) {
    sql::TExpressionParser parser;
    parser.SetText(text);
    // The first token has to be read before ParseExpression is called.
    parser.NextToken();
    sql::TExpToken* tree = parser.ParseExpression(sql::FilterParseFlags);
    sql::CheckExpression(KORVEL_INVALIDFILTER, "", "GOODS", false, false, &columns, nullptr, tree, "expression");
    cursor.SetCalculatedExpression(field, tree);
    // The tree is released as soon as the expression is set, and the fields are still evaluated
    // below. The cursor therefore works from a compiled form of its own.
    sql::ReleaseTree(tree);
  }
  std::vector<std::uint8_t> record = Seek(cursor, 1);
  // Code 40 and the default Num 7 give 40 * 2 + 7 = 87.
  EXPECT_EQ(GetInt(cursor, record, 8), 87);
  EXPECT_EQ(GetString(cursor, record, 9), "ABC-memo") << "a stored memo is read from the blob file";
  PutInt(cursor, record, fCode, 1);
  EXPECT_EQ(GetInt(cursor, record, 8), 9) << "recalculated when a stored field is written";
  // An ordinary PutField on a calculated field changes nothing, so the 9 from 1 * 2 + 7 stays.
  const std::int32_t five = 5;
  cursor.PutField(8, record.data(), reinterpret_cast<const std::uint8_t*>(&five));
  EXPECT_EQ(GetInt(cursor, record, 8), 9) << "a calculated field is written only when asked";
  SetMemo(cursor, record, "open");
  // Changing a memo does not by itself bring the label up to date here, so the recalculation is
  // asked for. It must take the text from the open blob, since nothing has been posted.
  cursor.CalculateFields(record.data());
  EXPECT_EQ(GetString(cursor, record, 9), "ABC-open") << "an open memo is read from its blob";
  cursor.FreeBlobs(true);
}

TEST_F(RecordChangesTest, CloneTakesOverTheFieldsAndCalculatedFields) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods(nullptr, "ByName");
  Add(cursor, "Abc", 40);
  Add(cursor, "Bcd", 50);
  std::vector<storage::TFieldDescriptor> fields = cursor.GetFieldDescriptors();
  storage::TFieldDescriptor twice = testing::Field(8, "Twice", storage::fldInteger);
  twice.Calculated = true;
  fields.push_back(twice);
  cursor.SetFieldDescriptors(fields);
  TCursorFields source(cursor);
  sql::TRecordColumns columns(source);
  sql::TExpressionParser parser;
  parser.SetText("Code * 2 + Num");
  parser.NextToken();
  sql::TExpToken* tree = parser.ParseExpression(sql::FilterParseFlags);
  sql::CheckExpression(KORVEL_INVALIDFILTER, "", "GOODS", false, false, &columns, nullptr, tree, "expression");
  cursor.SetCalculatedExpression(8, tree);
  sql::ReleaseTree(tree);
  cursor.First();
  std::vector<std::uint8_t> record(cursor.GetRecordSize());
  // The first step reads "Abc" and the second "Bcd", so the clone is made from a cursor that
  // stands on a record other than the first.
  ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
  ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);

  // The clone takes over the extended field list, the active index and the position, so it can
  // read its current record without moving.
  std::unique_ptr<TDataCursor> clone = cursor.Clone();
  EXPECT_EQ(clone->GetFieldCount(), 8);
  EXPECT_EQ(clone->GetRecordSize(), cursor.GetRecordSize());
  EXPECT_EQ(clone->GetIndexName(), "ByName");
  std::vector<std::uint8_t> copy(clone->GetRecordSize());
  ASSERT_EQ(clone->GetCurrentRecord(copy.data()), 0);
  EXPECT_EQ(GetString(*clone, copy, fName), "Bcd");
  // Code 50 and the default Num 7 give 50 * 2 + 7 = 107.
  EXPECT_EQ(GetInt(*clone, copy, 8), 107);
  // The clone evaluates on its own: the original may go.
  Cursors.clear();
  // The original cursor has been destroyed by now. The result 1 * 2 + 7 = 9 shows that the clone
  // holds its own copy of the compiled expression.
  PutInt(*clone, copy, fCode, 1);
  EXPECT_EQ(GetInt(*clone, copy, 8), 9);
}

}  // namespace
}  // namespace korvel::index

namespace korvel::index {
namespace {

// Stands for a writer that changes the table between any two index pages the cursor reads:
// each page read from the index file raises the blob file's change counter.
class TChangeAtEveryPageRead final : public storage::TFileFaultHook {
public:
  // The hook is active exactly as long as this object lives: the constructor installs it and the
  // destructor removes it. Only one may exist at a time, because the destructor clears the hook
  // whatever was set before.
  explicit TChangeAtEveryPageRead(storage::TDataTable& table) : Table(table) { storage::SetFileFaultHook(this); }
  ~TChangeAtEveryPageRead() override { storage::SetFileFaultHook(nullptr); }
  // Called for file operations while the hook is installed. A read of an .IDX file at position
  // 4096 or beyond raises the change counter, so a cursor that compares counters before and after
  // reading finds them different each time.
  std::int64_t Admit(const storage::TAbstractFile& file, storage::TFileOperation operation, std::int64_t position,
                     std::int64_t length, std::int64_t /*size*/) override {
    const std::string& name = file.FileName();
    if (operation == storage::fopRead && position >= 4096 && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".IDX") == 0)
      ++Table.BlobFile.ChangeCount;
    // Returning the full length lets the operation go through unchanged; the hook only adds the
    // change and causes no read error.
    return length;
  }

private:
  storage::TDataTable& Table;
};

TEST_F(ChangesTest, ReSynchronisingThatNeverSettlesGivesUpWithAnEngineError) {
  CreateGoods();
  TDataCursor& cursor = OpenGoods();
  // Enough deleted records that rebuilding the natural view walks more leaves than the
  // page cache keeps, so that every attempt reads pages again.
  std::vector<std::int32_t> records;
  for (int i = 0; i < 3000; ++i)
    records.push_back(
        testing::InsertTestRecord(*cursor.GetTable(), [&](std::span<std::uint8_t> image, const auto& fields) {
          storage::PutString(image, fields[1], "N" + std::to_string(i));
          storage::PutInteger(image, fields[2], i);
        }));
  // 2990 of the 3000 records are deleted, so the view holds 10 while the index of slots still has
  // an entry for each of the 3000.
  for (int i = 0; i < 2990; ++i) testing::DeleteTestRecord(*cursor.GetTable(), records[std::size_t(i)]);
  cursor.SwitchToIndexNumber(NaturalOrder);
  cursor.First();
  ASSERT_EQ(cursor.GetRecordCount(), 10u);
  // The page cache is emptied so that Refresh has to read from the file. Pages served from memory
  // would not call the hook.
  cursor.GetTable()->IndexFile.DiscardPages();

  // The second round shows that giving up once leaves the cursor in a state where it can try again
  // and fail in the same orderly way.
  for (int round = 0; round < 2; ++round) {
    TChangeAtEveryPageRead hook(*cursor.GetTable());
    try {
      cursor.Refresh();
      ADD_FAILURE() << "a re-synchronisation that never settles must give up";
    } catch (const EKORVELEngineError& error) {
      // Giving up is reported as a lock timeout that names the table. An endless loop or an
      // exception of another type would fail the test.
      EXPECT_EQ(error.ErrorCode(), KORVEL_LOCKTIMEOUT);
      EXPECT_EQ(error.ErrorTableName(), "GOODS");
    } catch (...) {
      ADD_FAILURE() << "not an engine error";
    }
  }
  // Once the table settles the cursor works again.
  EXPECT_EQ(cursor.GetRecordCount(), 10u);
  // The hook went away with the last round, so nothing changes the counter any more and the cursor
  // can be moved and read without being reopened.
  cursor.First();
  EXPECT_EQ(cursor.GetNextRecord(), 0);
}

}  // namespace
}  // namespace korvel::index

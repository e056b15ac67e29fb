/*
 * Checks index maintenance on an in-memory index file with a unique primary index on Kod, a unique
 * secondary index on Name and a text index fed with the words of Name. The fixture sets up the
 * file, and Insert plays the cursor's part: it checks the keys, stores the image, then updates the
 * indexes. Tests read the result back through Has, which looks up a key built from an image, and
 * Entries, which walks a tree. Refused calls go through RaisedBy, which turns the exception into a
 * code and an index name to compare.
 */
#include "engine/index/index_maintenance.h"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/errors/engine_error.h"
#include "engine/values/byte_order.h"
#include "engine/test_support/table_stand_in.h"

namespace korvel::index {
namespace {

using storage::TFieldDescriptor;
using test_support::TCursorStandIn;
using TKeyBytes = std::vector<std::uint8_t>;

struct TRaised {
  TEngineErrorCode Code = KORVEL_NONE;
  std::string Index;
};

template <typename F>
TRaised RaisedBy(F&& action) {
  // Another type of exception passes through and fails the test. Without an exception the defaults
  // come back, so a test that expects an error fails on KORVEL_NONE.
  try {
    action();
  } catch (const EKORVELEngineError& error) {
    return {error.ErrorCode(), EngineErrorContext(5)};
  }
  return {};
}

// Fields: 1 Kod integer (offset 9), 2 Name string of 20 (offset 14), 3 Notes memo (offset 36),
// 4 Town string of 250 (offset 46).
std::vector<TFieldDescriptor> Fields() {
  auto field = [](std::uint16_t no, const char* name, std::uint8_t type, std::uint8_t subType, std::uint8_t size,
                  std::uint16_t offset) {
    TFieldDescriptor f;
    f.FieldNo = no;
    f.FieldName = name;
    f.FieldType = type;
    f.SubType = subType;
    f.StoredSize = size;
    f.RecordOffset = offset;
    return f;
  };
  // A has-value byte precedes the stored bytes, and a string's stored size counts its terminating
  // zero. So Kod takes bytes 9 to 13, Name 14 to 35 and Notes 36 to 45.
  return {field(1, "Kod", storage::fldInteger, 0, 4, 9), field(2, "Name", storage::fldString, 0, 21, 14),
          field(3, "Notes", storage::fldBlob, storage::fldstMemo, 9, 36),
          field(4, "Town", storage::fldString, 0, 251, 46)};
}
constexpr std::size_t RecordSize = 46 + 1 + 251;

TKeyBytes Record(std::int32_t kod, const std::string& name, std::int32_t autoInc, bool deleted = false) {
  TKeyBytes r(RecordSize, 0);
  r[0] = deleted ? 1 : 0;
  storage::StoreLE<std::int32_t>(r.data() + 5, autoInc);
  r[9] = 1;
  storage::StoreLE<std::int32_t>(r.data() + 10, kod);
  r[14] = 1;
  // At most 20 characters are copied, so byte 35 stays zero and the name can be read as a C
  // string.
  std::memcpy(r.data() + 15, name.data(), std::min<std::size_t>(name.size(), 20));
  return r;
}

// The key size is left unset here: SetUp fills it in for the indexes it defines directly, and
// AddIndex works it out from the fields.
TIndexDescriptor Descriptor(const std::string& name, std::initializer_list<std::uint16_t> fields, bool unique,
                            std::uint8_t compression = cmNone) {
  TIndexDescriptor d;
  d.SetName(name);
  d.SetUnique(unique);
  d.SetCompression(compression);
  std::size_t i = 0;
  for (std::uint16_t f : fields) d.SetFieldNumber(i++, f);
  d.SetFieldCount(std::uint8_t(i));
  return d;
}

//! Words of the Name field, split at blanks, as text keys.
class TWordsOfName final : public TTextKeySource {
public:
  // An empty name gives no key and "Moneta 3" gives two. The record's auto-increment value is
  // passed along with the word, so the same word in two records is built from different input.
  void TextKeys(const std::uint8_t* record, const TKeys& keys, std::vector<TKeyBytes>& out) override {
    std::istringstream words(std::string(reinterpret_cast<const char*>(record + 15)));
    std::string word;
    while (words >> word) {
      TKeyBytes key(kTextKeySize);
      keys.BuildTextKey(2, word, storage::LoadLE<std::int32_t>(record + 5), key.data());
      out.push_back(key);
    }
  }
};

class TRecords final : public TRecordSource {
public:
  std::int32_t RecordSlotCount() override { return std::int32_t(Images.size()); }
  // Record numbers start at 1, so record 10 is Images[9]. A number outside the table makes at()
  // throw std::out_of_range.
  void ReadRecord(std::int32_t recordNo, std::uint8_t* image) override {
    std::memcpy(image, Images.at(std::size_t(recordNo - 1)).data(), RecordSize);
  }
  std::vector<TKeyBytes> Images;
};

class IndexMaintenanceTest : public ::testing::Test {
protected:
  // Adding and dropping index definitions needs exclusive use of the table.
  IndexMaintenanceTest() { Cursor.Exclusive = true; }

  // The file has to exist before definitions go into it. Key sizes are the has-value byte plus the
  // stored size: 1 + 4 for Kod, 1 + 21 for Name. Both indexes are unique, so there is no 4-byte
  // row suffix to add.
  void SetUp() override {
    File.FileName = "PREDMETY.IDX";
    File.InMemory = true;
    File.CreateIndexFile();
    TIndexDescriptor primary = Descriptor("", {1}, true);
    primary.SetKeySize(5);
    File.DefinePrimaryIndex(primary);
    TIndexDescriptor byName = Descriptor("ByName", {2}, true, cmBoth);
    byName.SetKeySize(22);
    File.AddSecondaryIndex(byName, IndexFieldInfos(Fields()));
    TIndexDescriptor text = File.GetIndexDescriptor(TextSlot);
    text.SetFieldCount(1);
    text.SetFieldNumber(0, 2);
    File.PutIndexDescriptor(TextSlot, text);
    Maintenance.TextKeySource = &Words;
  }

  //! Inserts a record the way a cursor does: check, then update.
  void Insert(const TKeyBytes& record) {
    // The check raises on a violation, so a refused record is neither stored nor indexed. The
    // record number is the size after the push, and nullptr means that no deleted image is being
    // replaced.
    Maintenance.CheckKeysForInsert(record.data());
    Records.Images.push_back(record);
    Maintenance.UpdateKeysForInsert(record.data(), std::int32_t(Records.Images.size()), nullptr);
  }
  // The key is rebuilt from the image, so the indexed fields must be as they were when the key was
  // stored.
  bool Has(std::uint8_t slot, const TKeyBytes& record) {
    TIndexTree& tree = Maintenance.Tree(slot);
    TKeyBytes key(tree.KeySize());
    tree.Keys().BuildKey(record.data(), key.data());
    return tree.FindExactKey(key.data());
  }
  std::uint32_t Entries(std::uint8_t slot) { return Maintenance.Tree(slot).CheckTree().Entries; }

  TIndexFile File;
  TCursorStandIn Cursor;
  TWordsOfName Words;
  TRecords Records;
  TIndexMaintenance Maintenance{File, Fields(), 0, 0, &Cursor};
};

TEST_F(IndexMaintenanceTest, InsertModifyAndDeleteKeepEveryIndexInStep) {
  for (int i = 0; i < 500; ++i) Insert(Record(i, "Moneta " + std::to_string(i), i + 1));
  EXPECT_EQ(Entries(PrimarySlot), 500u);
  EXPECT_EQ(Entries(1), 500u);
  // This slot holds one key a record, live or deleted, so its count stays at 500 through the
  // delete and the reuse below.
  EXPECT_EQ(Entries(DeletedSlot), 500u);
  EXPECT_EQ(Entries(TextSlot), 1000u);  // two words a record
  EXPECT_EQ(File.GetRecordCount(), 500);

  // Changing only the text-indexed words changes no user key but the text keys.
  const TKeyBytes before = Records.Images[9];
  TKeyBytes after = Record(9, "Moneta 9", 10);
  std::memcpy(after.data() + 15, "Moneta 9", 8);
  EXPECT_FALSE(Maintenance.UpdateKeysForModify(after.data(), before.data(), 10));
  TKeyBytes renamed = Record(9, "Marka", 10);
  Maintenance.CheckKeysForModify(renamed.data(), before.data());
  EXPECT_TRUE(Maintenance.UpdateKeysForModify(renamed.data(), before.data(), 10));
  EXPECT_TRUE(Has(1, renamed));
  EXPECT_FALSE(Has(1, before));
  Records.Images[9] = renamed;

  // A modification onto another record's unique name is refused before anything changes.
  const TRaised violation = RaisedBy([&] { Maintenance.CheckKeysForModify(Record(9, "Moneta 3", 10).data(), renamed.data()); });
  // Kod 9 is the record's own and does not change, so the refusal must come from ByName, where
  // record 4 holds "Moneta 3".
  EXPECT_EQ(violation.Code, KORVEL_KEYVIOL);
  EXPECT_EQ(violation.Index, "ByName");

  Maintenance.UpdateKeysForDelete(renamed.data(), 10);
  EXPECT_FALSE(Has(PrimarySlot, renamed));
  EXPECT_FALSE(Has(1, renamed));
  EXPECT_EQ(File.GetRecordCount(), 499);
  // Deleting changes the flag in the slot 31 key, so the key to look for is built from the image
  // with byte 0 set.
  TKeyBytes gone = renamed;
  gone[0] = 1;
  TKeyBytes deletedKey(kDeletedKeySize);
  BuildDeletedKey(gone.data(), deletedKey.data());
  EXPECT_TRUE(Maintenance.Tree(DeletedSlot).FindExactKey(deletedKey.data()));
  EXPECT_EQ(Entries(DeletedSlot), 500u);

  // The freed slot is taken again: its slot 31 key turns from deleted to live.
  TKeyBytes reuse = Record(900, "Novaya", 900);
  Maintenance.CheckKeysForInsert(reuse.data());
  // The old deleted image tells the update which key to replace, so the number of entries does not
  // grow.
  Maintenance.UpdateKeysForInsert(reuse.data(), 10, gone.data());
  EXPECT_FALSE(Maintenance.Tree(DeletedSlot).FindExactKey(deletedKey.data()));
  EXPECT_EQ(Entries(DeletedSlot), 500u);
  EXPECT_EQ(File.GetRecordCount(), 500);
}

TEST_F(IndexMaintenanceTest, ADuplicateInTheSecondIndexLeavesTheFirstUntouched) {
  for (int i = 0; i < 300; ++i) Insert(Record(i, "Name" + std::to_string(i), i + 1));
  const std::uint32_t pages = File.PageCount();
  // Kod 1000 is new but Name7 is taken, so the primary index has no objection and ByName does. The
  // counts below show that nothing was written to either.
  const TKeyBytes duplicate = Record(1000, "Name7", 1001);
  const TRaised raised = RaisedBy([&] { Maintenance.CheckKeysForInsert(duplicate.data()); });
  EXPECT_EQ(raised.Code, KORVEL_KEYVIOL);
  EXPECT_EQ(raised.Index, "ByName");
  EXPECT_FALSE(Has(PrimarySlot, duplicate));
  EXPECT_EQ(Entries(PrimarySlot), 300u);
  EXPECT_EQ(Entries(1), 300u);
  EXPECT_EQ(File.GetRecordCount(), 300);
  EXPECT_EQ(File.PageCount(), pages);
  EXPECT_EQ(RaisedBy([&] { Maintenance.CheckKeysForInsert(Record(5, "Other", 1002).data()); }).Index, "Primary");
  // Supplied auto-increment values are checked against slot 31 too.
  Maintenance.AutoIncSupplied = true;
  // Kod and name are both new here. Value 5 belongs to the record with Kod 4, so the
  // auto-increment check alone can refuse this one.
  EXPECT_EQ(RaisedBy([&] { Maintenance.CheckKeysForInsert(Record(2000, "Other", 5).data()); }).Code, KORVEL_KEYVIOL);
}

TEST_F(IndexMaintenanceTest, AddIndexBuildsOverTheLiveRecords) {
  // Images are filled without Insert, so AddIndex must take its keys from the record source. Names
  // repeat after 700 records, which this non-unique index allows and the unique one further down
  // must refuse.
  for (int i = 0; i < 2000; ++i) Records.Images.push_back(Record(i, "Name" + std::to_string(i % 700), i + 1));
  Records.Images[5][0] = 1;  // a deleted slot: no key
  std::vector<int> reports;
  Maintenance.Progress = [&](int percent) { reports.push_back(percent); };
  Maintenance.SqlResultSet = false;
  const std::uint8_t slot = Maintenance.AddIndex(Descriptor(" ByKodName ", {2, 1}, false, cmBoth), Records);
  EXPECT_EQ(slot, 2);
  EXPECT_EQ(File.SecondaryCount(), 2);
  EXPECT_EQ(File.GetIndexDescriptor(slot).KeySize(), 22 + 5 + 4);
  EXPECT_EQ(File.GetIndexDescriptor(slot).FieldCount(), 2);
  EXPECT_EQ(Entries(slot), 1999u);
  EXPECT_EQ(reports, (std::vector<int>{20, 40, 60, 80, 100}));
  EXPECT_TRUE(Has(slot, Records.Images[6]));
  EXPECT_FALSE(Has(slot, Records.Images[5]));

  // A unique index over names that repeat is refused and leaves no trace.
  const std::uint32_t pages = File.PageCount();
  const TRaised raised = RaisedBy([&] { Maintenance.AddIndex(Descriptor("UniqueName", {2}, true), Records); });
  EXPECT_EQ(raised.Code, KORVEL_KEYVIOL);
  EXPECT_EQ(raised.Index, "UniqueName");
  EXPECT_EQ(File.SecondaryCount(), 2);
  EXPECT_LT(File.FindIndex("UniqueName"), 0);
  EXPECT_EQ(File.PageCount(), pages);
}

TEST_F(IndexMaintenanceTest, AddIndexRefusesBadDefinitions) {
  struct TCase {
    const char* Name;
    TIndexDescriptor Descriptor;
    TEngineErrorCode Code;
  };
  // Wide comes to 252 + 252 + 22 = 526 bytes, 4 over the limit, and "byname" differs from the
  // existing name in case alone.
  const std::vector<TCase> cases = {
      {"existing name", Descriptor("byname", {1}, false), KORVEL_INDEXEXISTS},
      {"name starting with a digit", Descriptor("1st", {1}, false), KORVEL_INVALIDINDEXNAME},
      {"empty name", Descriptor("  ", {1}, false), KORVEL_INDEXNAMEREQUIRED},
      {"key over 522 bytes", Descriptor("Wide", {4, 4, 2}, true), KORVEL_INVALIDKEY},
      {"no fields", Descriptor("None", {}, false), KORVEL_INVALIDKEY},
      {"memo field", Descriptor("ByNotes", {3}, false), KORVEL_SEARCHCOLREQD},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(RaisedBy([&] { Maintenance.AddIndex(c.Descriptor, Records); }).Code, c.Code);
    EXPECT_EQ(File.SecondaryCount(), 1);
  }
  // Town twice and Kod: 252 + 252 + 5 bytes, plus the row suffix: 513.
  EXPECT_EQ(Maintenance.AddIndex(Descriptor("TownTown", {4, 4, 1}, false), Records), 2);
  // The definition of Later is sound, so the two refusals come from the missing exclusive use and
  // then from ReadOnly.
  Cursor.Exclusive = false;
  EXPECT_EQ(RaisedBy([&] { Maintenance.AddIndex(Descriptor("Later", {1}, false), Records); }).Code,
            KORVEL_NEEDEXCLACCESS);
  Cursor.Exclusive = true;
  Maintenance.ReadOnly = true;
  EXPECT_EQ(RaisedBy([&] { Maintenance.AddIndex(Descriptor("Later", {1}, false), Records); }).Code, KORVEL_OSEACCES);
  Maintenance.ReadOnly = false;
  // ByName, TownTown and these 28 make 30 secondary indexes, and one more is over the limit.
  for (int i = 3; i <= 30; ++i) Maintenance.AddIndex(Descriptor("I" + std::to_string(i), {1}, false), Records);
  EXPECT_EQ(RaisedBy([&] { Maintenance.AddIndex(Descriptor("I31", {1}, false), Records); }).Code, KORVEL_INDEXLIMIT);
}

TEST_F(IndexMaintenanceTest, DeleteIndexKeepsTheOthersInOrderAndReusesItsPages) {
  for (int i = 0; i < 1500; ++i) Insert(Record(i, "N" + std::to_string(i), i + 1));
  Maintenance.AddIndex(Descriptor("Second", {1, 2}, false), Records);
  Maintenance.AddIndex(Descriptor("Third", {2, 1}, false), Records);
  const std::uint32_t pages = File.PageCount();
  // The name is found despite blanks and case. Third moves down from slot 3 to slot 2, so a slot
  // number kept from before a delete no longer holds.
  Maintenance.DeleteIndex(" second ");
  EXPECT_EQ(File.SecondaryCount(), 2);
  EXPECT_EQ(File.GetIndexDescriptor(1).Name(), "ByName");
  EXPECT_EQ(File.GetIndexDescriptor(2).Name(), "Third");
  EXPECT_EQ(Entries(2), 1500u);
  EXPECT_EQ(RaisedBy([&] { Maintenance.DeleteIndex("Second"); }).Code, KORVEL_INVALIDINDEXNAME);
  // The next index takes the dropped one's pages.
  Maintenance.AddIndex(Descriptor("Again", {1, 2}, false), Records);
  EXPECT_EQ(File.PageCount(), pages);
  EXPECT_EQ(Entries(3), 1500u);
  // Dropping the primary index leaves a table without one.
  Maintenance.DeleteIndex("");
  EXPECT_TRUE(File.NoPrimaryKey());
  EXPECT_EQ(File.GetRootPage(PrimarySlot), 0u);
  // Kod 1 is already in the table, so this insert passes because the primary index is gone. The
  // name is new, as ByName still refuses duplicates.
  Insert(Record(1, "Unchecked", 5000));
}

TEST_F(IndexMaintenanceTest, RebuildDeletedListAfterTheIndexFileWasLost) {
  for (int i = 0; i < 1000; ++i) Records.Images.push_back(Record(i, "R", i + 1, i % 3 == 0));
  File.EmptyIndexFile();
  Maintenance.RebuildDeletedList(Records);
  EXPECT_TRUE(File.NoPrimaryKey());
  EXPECT_EQ(File.GetRecordCount(), 666);
  std::uint32_t deleted = 0;
  std::uint32_t total = Maintenance.Tree(DeletedSlot).CheckTree([&](const std::uint8_t* key, std::uint32_t pointer) {
    // The first key byte is the deleted flag, 0 or 1, so the sum counts deleted records. Every
    // third of 1000 starting with the first makes 334.
    deleted += key[0];
    EXPECT_EQ(key[0], Records.Images[pointer - 1][0]);
  }).Entries;
  EXPECT_EQ(total, 1000u);
  EXPECT_EQ(deleted, 334u);
  // Run again, it starts over.
  Maintenance.RebuildDeletedList(Records);
  EXPECT_EQ(File.GetRecordCount(), 666);
  EXPECT_EQ(Entries(DeletedSlot), 1000u);
}

}  // namespace
}  // namespace korvel::index

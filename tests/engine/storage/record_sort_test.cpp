/*
 * These tests sort the records of a table file in place and check the order, the row count and the
 * file afterwards, mostly once with a large record cache and once with a cache of four records
 * that pushes rows into run files. The fixture writes rows to a fresh file, runs the sort and
 * reads the result back from the file, with each row identified by the index it had before
 * sorting. A second set feeds the same rows one by one to a sorter object and compares its output
 * with that of the in-place sort. The rest cover locale-aware keys, cleanup of run files,
 * scrambling of encrypted data, and what the table holds after a failure.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <span>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/values/byte_order.h"
#include "engine/storage/data_file.h"
#include "engine/values/field_values.h"
#include "engine/storage/file_list.h"
#include "engine/tables/record_sort.h"
#include "engine/test_support/engine_error_catch.h"
#include "engine/test_support/table_stand_in.h"
#include "temp_directory.h"

namespace korvel::storage {
namespace {

using test_support::CodeOf;
using test_support::TTableStandIn;

// An empty optional leaves the field unwritten, which the tests read as NULL. Price has no such
// state, so it is stored for every row, as 0 when not given.
struct TRow {
  std::optional<std::int32_t> Num;
  std::optional<std::string> Name;
  double Price = 0;
};

// Memory expects a sort with no runs at all. External expects more than one run as soon as the
// table has over four slots.
enum class TPath { Memory, External };

// Tests fill this with positional braces, such as {TPath::External, 0, encrypted}, so the order of
// the fields matters.
struct TTableOptions {
  TPath Path = TPath::Memory;
  std::uint16_t Language = 0;
  bool Encrypted = false;
  bool InMemory = false;
};

constexpr std::uint16_t Russian = 1049;

// Windows-1251 texts.
const std::string YoZh = "\xB8\xE6";        // ёж
const std::string YeZh = "\xE5\xE6";        // еж
const std::string YeZhUpper = "\xC5\xC6";   // ЕЖ
const std::string Yel = "\xC5\xEB\xFC";     // Ель

class RecordSortTest : public testing::TTempDirectoryTest {
protected:
  void SetUp() override {
    TTempDirectoryTest::SetUp();
    Table.Name = "Result";
    Table.PrimaryIndex = false;
    // Run files go to a directory of their own, apart from the table file, so a test can check for
    // leftovers by asking whether the directory is empty.
    Table.Work = Path("work");
    std::filesystem::create_directory(Table.Work);
  }

  //! A table of fields Num, Name, Tag (the row's index in `rows`), Cnt and Price holding
  //! `rows`; for the external path the cache holds 4 records and is empty at the end.
  void Create(const std::vector<TRow>& rows, const TTableOptions& options = {}) {
    // Kept for Sort, which runs later and has to know which path's run count to expect.
    Options = options;
    Table.Encrypted = options.Encrypted;
    // One test may call Create several times on the same Table, so the limits of the previous call
    // are cleared before new ones are set.
    Table.SessionSettings = {};
    // Four records is the number behind the run counts in the tests: 12 rows give 3 runs and 20
    // rows give 5.
    if (options.Path == TPath::External) Table.SessionSettings.MaxRecordBufferCount = 4;
    else Table.SessionSettings.MaxRecordBufferBytes = Table.SessionSettings.MaxRecordBufferCount = 1u << 24;

    std::vector<TFieldDescriptor> fields(5);
    const char* names[] = {"Num", "Name", "Tag", "Cnt", "Price"};
    const TFieldType types[] = {fldInteger, fldString, fldInteger, fldInteger, fldFloat};
    for (std::size_t i = 0; i < fields.size(); ++i) {
      fields[i].FieldNo = static_cast<std::uint16_t>(i + 1);
      fields[i].FieldName = names[i];
      fields[i].FieldType = types[i];
    }
    fields[1].DeclaredSize = 20;
    ValidateFieldDefinitions(fields, {});
    TDataFileCreateRequest request;
    request.Fields = fields;
    request.LocaleLanguage = options.Language;
    request.Encrypted = options.Encrypted;
    if (options.Encrypted) request.Password = "Sekret";

    // The assignment destroys the file left by an earlier Create before CreateDataFile makes a new
    // one under the same name.
    File = std::make_unique<TDataFile>(&Table);
    File->InMemory = options.InMemory;
    File->FileName = options.InMemory ? Dir + "\\SORTMEM.DAT" : Path("SORT.DAT");
    File->CreateDataFile(request);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      TRecord* record = nullptr;
      // A fatal assertion returns from Create only, so the calling test goes on after a failure
      // here.
      ASSERT_TRUE(File->AllocateRecord(nullptr, record));
      const auto image = record->ImageBytes();
      // Rows are numbered as they are added to a fresh file, so each value equals its slot number.
      // Column checks the same equality, and ties in a sort fall back on this order.
      StoreLE<std::int32_t>(record->Image() + RecAutoInc, File->NextAutoInc());
      if (rows[i].Num) PutInteger(image, Field("Num"), *rows[i].Num);
      if (rows[i].Name) PutString(image, Field("Name"), *rows[i].Name);
      PutInteger(image, Field("Tag"), static_cast<std::int64_t>(i));
      PutFloat(image, Field("Price"), rows[i].Price);
      File->ReleaseRecord(record);
    }
    // Flushing has to come before the cache is dropped, so that the sort finds the rows in the
    // file.
    File->FlushRecords();
    File->FlushHeaders();
    if (options.Path == TPath::External) File->DropCachedRecords();
  }

  // Works on a copy, so the descending flag reaches only the returned descriptor and not the one
  // the file holds. The name must exist, because the result of the lookup is dereferenced
  // unchecked.
  TFieldDescriptor Field(const std::string& name, bool descending = false) const {
    TFieldDescriptor field = *File->FindFieldByName(name);
    SetSortDescending(field, descending);
    return field;
  }

  // Runs the sort and checks what should hold for any request: the run count fits the path, and
  // the returned row count, the count passed to SetRecordCount and the number of slots in the file
  // agree. The request is taken by value, so the callback set here stays out of the caller's copy.
  TSortResult Sort(TSortRequest request) {
    request.SetRecordCount = [this](std::int32_t count) { ToldCount = count; };
    // Read before the sort, since a limit, distinct or grouping can shrink the table and the run
    // count depends on the size it had.
    const std::int32_t slots = File->PhysicalRecordCount();
    const TSortResult result = File->SortRecords(request);
    if (Options.Path == TPath::External && slots > 4) {
      EXPECT_GT(result.RunCount, 1);
    } else if (Options.Path == TPath::Memory) {
      EXPECT_EQ(result.RunCount, 0);
    }
    EXPECT_EQ(result.RowCount, File->PhysicalRecordCount());
    EXPECT_EQ(ToldCount, result.RowCount);
    return result;
  }

  //! Reads an integer field of every slot from the file, checking each slot's numbering.
  std::vector<std::int64_t> Column(const std::string& name) {
    std::vector<std::int64_t> values;
    // With the cache emptied, the values checked are those that reached the file and not records
    // still in memory.
    File->DropCachedRecords();
    for (std::int32_t recordNo = 1; recordNo <= File->PhysicalRecordCount(); ++recordNo) {
      TRecord* record = nullptr;
      EXPECT_TRUE(File->GetRecord(nullptr, recordNo, record));
      EXPECT_EQ(record->Link(), recordNo);
      // Holds after a sort too, so the output rows are numbered afresh from 1 in their new order,
      // whatever values they had before.
      EXPECT_EQ(LoadLE<std::int32_t>(record->Image() + RecAutoInc), recordNo);
      // NULL is reported as -1, which no Tag or Cnt written by these tests can be.
      values.push_back(GetInteger(record->ImageBytes(), Field(name)).value_or(-1));
      File->ReleaseRecord(record);
    }
    return values;
  }
  std::vector<std::int64_t> Tags() { return Column("Tag"); }

  // An in-memory file has no size on disk, so it gives -1 and comparing two such sizes passes
  // trivially.
  std::int64_t RecordsFileSize() const {
    return File->InMemory ? -1 : static_cast<std::int64_t>(std::filesystem::file_size(Path("SORT.DAT")));
  }

  // Declared before File because File holds a pointer to it: members are destroyed in reverse
  // order, so the file goes first.
  TTableStandIn Table;
  TTableOptions Options;
  std::unique_ptr<TDataFile> File;
  // Starts at a value that no row count can have, so a first sort that never reports its count
  // fails the check in Sort.
  std::int32_t ToldCount = -1;
};

// Rows with NULLs in both Num and Name; Tag = index.
const std::vector<TRow> MixedRows = {
    {3, "b", 1.5}, {1, "a", -2.0}, {std::nullopt, "c", 0.0}, {2, "a", -0.5}, {5, std::nullopt, 10.0}, {4, "b", 3.0},
};

class RecordSortPathTest : public RecordSortTest, public ::testing::WithParamInterface<std::tuple<TPath, std::uint16_t>> {
protected:
  // Hides the base class field of the same name. Inside these tests Options() gives the
  // parameters, while the base methods still use the field that Create stored.
  TTableOptions Options() const { return {std::get<0>(GetParam()), std::get<1>(GetParam())}; }
};

TEST_P(RecordSortPathTest, OrdersMixedAndDescendingFieldsWithNullsFirst) {
  struct TCase {
    std::vector<std::pair<const char*, bool>> Fields;
    std::vector<std::int64_t> Tags;
  };
  // Tracing the third case, Name ascending then Num descending: tag 4 has a NULL name and leads,
  // the "a" rows give 3 (Num 2) before 1 (Num 1), the "b" rows give 5 (Num 4) before 0 (Num 3),
  // and "c" gives 2. A descending field reverses the place of NULL as well, so tag 2 comes last in
  // the second case.
  const TCase cases[] = {
      {{{"Num", false}}, {2, 1, 3, 0, 5, 4}},
      {{{"Num", true}}, {4, 5, 0, 3, 1, 2}},
      {{{"Name", false}, {"Num", true}}, {4, 3, 1, 5, 0, 2}},
      {{{"Name", true}, {"Num", false}}, {2, 0, 5, 1, 3, 4}},
      {{{"Price", false}}, {1, 3, 2, 0, 5, 4}},
  };
  for (const TCase& c : cases) {
    Create(MixedRows, Options());
    TSortRequest request;
    for (const auto& [name, descending] : c.Fields) request.Fields.push_back(Field(name, descending));
    Sort(request);
    EXPECT_EQ(Tags(), c.Tags) << c.Fields.front().first;
    // Six rows fill slots 1 to 6, so the next free number is 7.
    EXPECT_EQ(File->Header().NextRecordNo, 7);
  }
}

TEST_P(RecordSortPathTest, MatchesAModelOnManyRowsAndBreaksTiesByAutoIncrement) {
  // The fixed seed gives the same rows on every run. About a tenth have a NULL Num, and five names
  // with forty numbers over 300 rows make repeated keys certain.
  std::mt19937 random(7);
  std::vector<TRow> rows(300);
  for (TRow& row : rows) {
    if (random() % 10) row.Num = static_cast<std::int32_t>(random() % 40) - 20;
    row.Name = std::string(1, static_cast<char>('a' + random() % 5));
  }
  Create(rows, Options());
  TSortRequest request;
  request.Fields = {Field("Name", true), Field("Num")};
  Sort(request);

  std::vector<std::int64_t> expected(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) expected[i] = static_cast<std::int64_t>(i);
  // A stable sort keeps equal rows in index order, which is also their auto-increment order, so
  // the model needs no tie-break of its own.
  std::stable_sort(expected.begin(), expected.end(), [&](std::int64_t a, std::int64_t b) {
    const TRow& x = rows[a];
    const TRow& y = rows[b];
    if (*x.Name != *y.Name) return *x.Name > *y.Name;
    return x.Num < y.Num;  // std::nullopt first
  });
  EXPECT_EQ(Tags(), expected);
}

TEST_P(RecordSortPathTest, TiesFollowTheAutoIncrementValueNotTheSlot) {
  // Nine equal rows leave the auto-increment value as the only thing that can order them.
  Create(std::vector<TRow>(9, TRow{1, "same"}), Options());
  // Auto-increment values falling with the slot number.
  for (std::int32_t recordNo = 1; recordNo <= 9; ++recordNo) {
    TRecord* record = nullptr;
    ASSERT_TRUE(File->GetRecord(nullptr, recordNo, record));
    // Slot 1 gets 99 and slot 9 gets 91, so the row with tag 8 has to come first and the one with
    // tag 0 last.
    StoreLE<std::int32_t>(record->Image() + RecAutoInc, 100 - recordNo);
    record->Modified = true;
    File->ReleaseRecord(record);
  }
  // The changed values must be in the file before the cache is dropped, or the external sort would
  // read the old ones.
  File->FlushRecords();
  if (Options().Path == TPath::External) File->DropCachedRecords();
  TSortRequest request;
  request.Fields = {Field("Name"), Field("Num")};
  Sort(request);
  EXPECT_EQ(Tags(), (std::vector<std::int64_t>{8, 7, 6, 5, 4, 3, 2, 1, 0}));
}

TEST_P(RecordSortPathTest, DistinctKeepsTheFirstRowOfEachKey) {
  Create({{2, "x"}, {1, "y"}, {2, "x"}, {1, "y"}, {3, "x"}, {2, "x"}, {1, "y"}}, Options());
  TSortRequest request;
  request.Fields = {Field("Num"), Field("Name")};
  request.Distinct = true;
  Sort(request);
  // The keys in order are (1, y), (2, x) and (3, x), first seen in rows 1, 0 and 4. Among equal
  // rows the lowest auto-increment value survives.
  EXPECT_EQ(Tags(), (std::vector<std::int64_t>{1, 0, 4}));
  EXPECT_EQ(File->Header().NextRecordNo, 4);
  // The file ends where slot 4 would begin, so the slots of the dropped rows are cut off and not
  // just left unused.
  EXPECT_EQ(RecordsFileSize(), File->SlotOffset(4));
}

TEST_P(RecordSortPathTest, LimitLeavesThatManySlots) {
  std::vector<TRow> rows;
  for (int i = 0; i < 10; ++i) rows.push_back({10 - i, "n"});
  // Zero is a real limit that empties the table, and 25 lies beyond the ten rows and changes
  // nothing.
  for (const std::int32_t limit : {3, 0, 10, 25}) {
    Create(rows, Options());
    TSortRequest request;
    request.Fields = {Field("Num")};
    request.Limit = limit;
    Sort(request);
    const std::int32_t kept = std::min(limit, 10);
    EXPECT_EQ(File->PhysicalRecordCount(), kept);
    EXPECT_EQ(File->Header().NextRecordNo, kept + 1);
    EXPECT_EQ(RecordsFileSize(), File->SlotOffset(kept + 1));
    std::vector<std::int64_t> expected;
    // Num falls as the index rises, so the smallest Num is in the last row: a limit of 3 leaves
    // tags 9, 8 and 7.
    for (int i = 0; i < kept; ++i) expected.push_back(9 - i);
    EXPECT_EQ(Tags(), expected);
  }
}

TEST_P(RecordSortPathTest, WithoutGroupingEachRowIsFinishedAndKeptOnItsOwn) {
  std::vector<TRow> rows;
  for (int i = 0; i < 10; ++i) rows.push_back({i, "n"});
  Create(rows, Options());
  const TFieldDescriptor num = Field("Num");
  TSortRequest request;
  request.Fields = {Field("Num", true)};
  request.Limit = 3;
  int finished = 0;
  request.FinishRow = [&](TRecord&) { ++finished; };
  request.KeepRow = [&](TRecord& row) { return *GetInteger(row.ImageBytes(), num) % 3 != 0; };
  Sort(request);
  EXPECT_EQ(Tags(), (std::vector<std::int64_t>{8, 7, 5}));
  // 9 and 6 are finished and then rejected as multiples of 3, while 8, 7 and 5 fill the limit.
  // Rows 4 to 0 are never finished, so the limit counts kept rows and stops the work once it is
  // reached.
  EXPECT_EQ(finished, 5);  // 9, 8, 7, 6, 5
}

// Counting rows per Name: a group's Cnt starts at 1 and rises per folded row; finish-row
// multiplies it by 10, so a second finish would show.
class TGroupCounter {
public:
  // Copies the descriptors out of the file, so it has to be built after Create.
  explicit TGroupCounter(const TDataFile& file)
      : Cnt(*file.FindFieldByName("Cnt")), Tag(*file.FindFieldByName("Tag")) {}

  // The callbacks capture this object, so it must outlive the sort. keepAtLeast is compared after
  // FinishRow has multiplied the count by 10: 20 means at least two rows.
  void Install(TSortRequest& request, std::int64_t keepAtLeast) {
    request.AccumulateRow = [this](bool starting, const TRecord& row, TRecord& accumulator) {
      Log.push_back((starting ? "start " : "fold ") + std::to_string(TagOf(row)) + ">" +
                    std::to_string(TagOf(accumulator)));
      const auto image = accumulator.ImageBytes();
      PutInteger(image, Cnt, starting ? 1 : GetInteger(image, Cnt).value_or(0) + 1);
    };
    request.FinishRow = [this](TRecord& row) {
      Log.push_back("finish " + std::to_string(TagOf(row)));
      PutInteger(row.ImageBytes(), Cnt, *GetInteger(row.ImageBytes(), Cnt) * 10);
    };
    request.KeepRow = [this, keepAtLeast](TRecord& row) {
      Log.push_back("keep " + std::to_string(TagOf(row)));
      return *GetInteger(row.ImageBytes(), Cnt) >= keepAtLeast;
    };
  }
  std::int64_t TagOf(const TRecord& row) const { return *GetInteger(row.ImageBytes(), Tag); }

  std::vector<std::string> Log;

private:
  TFieldDescriptor Cnt;
  TFieldDescriptor Tag;
};

TEST_P(RecordSortPathTest, GroupsFoldEqualKeysAndKeepRowDropsGroups) {
  // Groups: a ×3 (tags 1, 3, 6), b ×1 (tag 0), c ×2 (tags 2, 5), d ×1 (tag 4).
  Create({{0, "b"}, {0, "a"}, {0, "c"}, {0, "a"}, {0, "d"}, {0, "c"}, {0, "a"}}, Options());
  TGroupCounter counter(*File);
  TSortRequest request;
  request.Fields = {Field("Name")};
  counter.Install(request, 20);
  Sort(request);
  EXPECT_EQ(Tags(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(Column("Cnt"), (std::vector<std::int64_t>{30, 20}));
  // When a group starts, the accumulator already holds its first row, and the other argument is
  // the accumulator of the group before, or the row itself for the first group. The old group is
  // finished and offered to KeepRow only after that call, hence "start 1>0" ahead of "finish 1".
  // The last group is finished when the rows run out.
  const std::vector<std::string> log = {
      "start 1>1", "fold 3>1", "fold 6>1", "start 1>0", "finish 1", "keep 1", "start 0>2",
      "finish 0", "keep 0",    "fold 5>2", "start 2>4", "finish 2", "keep 2", "finish 4",  "keep 4",
  };
  EXPECT_EQ(counter.Log, log);
}

TEST_P(RecordSortPathTest, LimitWithGroupingCountsWholeGroups) {
  Create({{0, "b"}, {0, "a"}, {0, "c"}, {0, "a"}, {0, "d"}, {0, "c"}, {0, "a"}, {0, "b"}}, Options());
  TGroupCounter counter(*File);
  TSortRequest request;
  request.Fields = {Field("Name")};
  // The groups are a (tags 1, 3, 6) and b (tags 0, 7). Row 7 must still be folded into b although
  // the limit is already met by b itself.
  request.Limit = 2;
  counter.Install(request, 0);
  request.KeepRow = nullptr;
  Sort(request);
  EXPECT_EQ(Tags(), (std::vector<std::int64_t>{1, 0}));
  // The second group is complete: both of its rows are counted.
  EXPECT_EQ(Column("Cnt"), (std::vector<std::int64_t>{30, 20}));

  // With a keep-row that rejects single rows, the limit counts only kept groups.
  Create({{0, "b"}, {0, "a"}, {0, "c"}, {0, "a"}, {0, "d"}, {0, "c"}, {0, "a"}, {0, "e"}, {0, "e"}}, Options());
  TGroupCounter keeping(*File);
  TSortRequest kept;
  kept.Fields = {Field("Name")};
  kept.Limit = 2;
  keeping.Install(kept, 20);
  // With counts times ten, a has 30, b 10, c 20, d 10 and e 20. b is rejected without using up the
  // limit, so c is the second kept group and e, which would also qualify, is left out.
  Sort(kept);
  EXPECT_EQ(Tags(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(Column("Cnt"), (std::vector<std::int64_t>{30, 20}));
}

TEST_P(RecordSortPathTest, SortsAnEncryptedTable) {
  TTableOptions options = Options();
  options.Encrypted = true;
  Create(MixedRows, options);
  TSortRequest request;
  request.Fields = {Field("Name"), Field("Num", true)};
  Sort(request);
  EXPECT_EQ(Tags(), (std::vector<std::int64_t>{4, 3, 1, 5, 0, 2}));
  // The rewritten slots are scrambled as before.
  const std::string bytes = ReadDiskFile("SORT.DAT");
  // The literal is split because "\x01b" would be read as a single hex escape. The explicit length
  // of 5 keeps the zero bytes, where the string would otherwise end.
  EXPECT_EQ(bytes.find(std::string("\x01" "b\0\0\0", 5)), std::string::npos);
}

TEST_P(RecordSortPathTest, LeavesDeletedSlotsOut) {
  Create(MixedRows, Options());
  // Slots 2 and 5 hold tags 1 and 4. The four rows left are ordered by Num as NULL, 2, 3, 4, which
  // gives tags 2, 3, 0, 5.
  for (const std::int32_t recordNo : {2, 5}) {
    TRecord* record = nullptr;
    ASSERT_TRUE(File->GetRecord(nullptr, recordNo, record));
    File->ReleaseRecord(record);
    File->FreeRecord(record);
  }
  File->FlushRecords();
  if (Options().Path == TPath::External) File->DropCachedRecords();
  TSortRequest request;
  request.Fields = {Field("Num")};
  Sort(request);
  EXPECT_EQ(Tags(), (std::vector<std::int64_t>{2, 3, 0, 5}));
  // The output is written without gaps, so no free slot remains to be listed.
  EXPECT_EQ(File->Header().FirstFreeRecord, 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, RecordSortPathTest,
                         ::testing::Combine(::testing::Values(TPath::Memory, TPath::External),
                                            ::testing::Values(std::uint16_t{0}, Russian)),
                         [](const auto& test) {
                           return std::string(std::get<0>(test.param) == TPath::Memory ? "Memory" : "External") +
                                  (std::get<1>(test.param) ? "Russian" : "NoLocale");
                         });

// The sorter fed a table's rows one by one writes what sorting that table writes, byte for
// byte, over whatever the table held; folding groups as rows come changes nothing either.
class RecordSorterTest : public RecordSortTest,
                         public ::testing::WithParamInterface<std::tuple<TPath, std::uint16_t, bool>> {
protected:
  //! Every slot's image.
  std::vector<std::string> Images() {
    std::vector<std::string> images;
    File->FlushRecords();
    File->DropCachedRecords();
    for (std::int32_t recordNo = 1; recordNo <= File->PhysicalRecordCount(); ++recordNo) {
      TRecord* record = nullptr;
      EXPECT_TRUE(File->GetRecord(nullptr, recordNo, record));
      images.emplace_back(reinterpret_cast<const char*>(record->Image()), File->RecordSize());
      File->ReleaseRecord(record);
    }
    return images;
  }
};

TEST_P(RecordSorterTest, WritesWhatSortingTheTableWrites) {
  const auto [path, language, foldEarly] = GetParam();
  std::mt19937 random(11);
  std::vector<TRow> rows(120);
  const std::string names[] = {"a", "b", YeZh, YoZh, YeZhUpper, Yel};
  for (TRow& row : rows) {
    if (random() % 8) row.Num = static_cast<std::int32_t>(random() % 9) - 4;
    if (random() % 10) row.Name = names[random() % 6];
    // Prices are multiples of a quarter, which a double holds exactly. Their sums are therefore
    // the same in whatever order rows are folded, and the images can be compared byte for byte.
    row.Price = static_cast<double>(random() % 100) / 4;
  }
  // Counts rows and sums prices per group; neither looks at the groups before.
  auto group = [this](TSortRequest& request) {
    const TFieldDescriptor cnt = Field("Cnt"), price = Field("Price");
    request.AccumulateRow = [cnt, price](bool starting, const TRecord& row, TRecord& accumulator) {
      const auto image = accumulator.ImageBytes();
      // The accumulator already carries the first row's own price, so starting a group sets only
      // the count and adding the price here would count it twice.
      if (starting) {
        PutInteger(image, cnt, 1);
        return;
      }
      PutInteger(image, cnt, *GetInteger(image, cnt) + 1);
      PutFloat(image, price, *GetFloat(image, price) + *GetFloat(row.ImageBytes(), price));
    };
    request.FinishRow = [cnt](TRecord& row) { PutInteger(row.ImageBytes(), cnt, *GetInteger(row.ImageBytes(), cnt) * 10); };
  };
  struct TCase {
    const char* Name;
    std::function<void(TSortRequest&)> Make;
  };
  // Each Make runs after Create, because Field looks its descriptors up in the current file. The
  // callbacks keep copies, which still fit when the table is created again with the same layout.
  const TCase cases[] = {
      {"as given", [](TSortRequest&) {}},
      {"ordered", [&](TSortRequest& r) { r.Fields = {Field("Name", true), Field("Num")}; }},
      {"case-insensitive", [&](TSortRequest& r) { r.Fields = {Field("Name")}, r.CaseInsensitive = true; }},
      {"distinct", [&](TSortRequest& r) { r.Fields = {Field("Num"), Field("Name")}, r.Distinct = true; }},
      {"distinct, limit", [&](TSortRequest& r) { r.Fields = {Field("Name")}, r.Distinct = true, r.Limit = 3; }},
      {"grouped by name", [&](TSortRequest& r) { r.Fields = {Field("Name")}, group(r); }},
      {"grouped, kept, limit",
       [&](TSortRequest& r) {
         r.Fields = {Field("Num"), Field("Name")}, group(r), r.Limit = 5;
         const TFieldDescriptor cnt = Field("Cnt");
         r.KeepRow = [cnt](TRecord& row) { return *GetInteger(row.ImageBytes(), cnt) >= 20; };
       }},
  };
  for (const TCase& c : cases) {
    Create(rows, {path, language});
    // Taken before the sort, as these are the rows fed to the sorter later on.
    const std::vector<std::string> given = Images();
    TSortRequest request;
    c.Make(request);
    request.FoldEarly = foldEarly;
    File->SortRecords(request);
    const std::vector<std::string> expected = Images();
    const std::int64_t size = RecordsFileSize();

    // Over other rows, more of them than the output has.
    Create(std::vector<TRow>(130, TRow{7, "old"}), {path, language});
    if (path == TPath::Memory) {
      // Makes sure the old rows really are in the cache when the sorter starts, so that stale
      // cached records would be noticed.
      ASSERT_EQ(File->CachedRecordCount(), 130u);
    }
    TRecordSorter sorter(*File, request);
    for (const std::string& image : given) sorter.Add(reinterpret_cast<const std::uint8_t*>(image.data()));
    EXPECT_EQ(sorter.Count(), static_cast<std::int32_t>(rows.size()));
    const TSortResult result = sorter.Finish();
    EXPECT_EQ(result.RowCount, static_cast<std::int32_t>(expected.size())) << c.Name;
    // Without sort fields there is nothing to order, and folding early can shrink the rows held,
    // so several runs are expected only outside these cases.
    if (path == TPath::External && !request.Fields.empty() && !foldEarly) {
      EXPECT_GT(result.RunCount, 1) << c.Name;
    }
    EXPECT_EQ(File->Header().NextRecordNo, result.RowCount + 1) << c.Name;
    EXPECT_EQ(RecordsFileSize(), size) << c.Name;
    EXPECT_EQ(Images(), expected) << c.Name;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RecordSorterTest,
                         ::testing::Combine(::testing::Values(TPath::Memory, TPath::External),
                                            ::testing::Values(std::uint16_t{0}, Russian), ::testing::Bool()),
                         [](const auto& test) {
                           return std::string(std::get<0>(test.param) == TPath::Memory ? "Memory" : "External") +
                                  (std::get<1>(test.param) ? "Russian" : "NoLocale") +
                                  (std::get<2>(test.param) ? "FoldingEarly" : "");
                         });

TEST_F(RecordSortTest, SorterWithoutFieldsKeepsTheFirstSlotsAndAppends) {
  Create({{1, "a"}, {2, "b"}, {3, "c"}});
  const std::vector<std::int64_t> before = Tags();
  // The 3 is the number of leading slots to keep. The two added rows follow them as slots 4 and 5.
  TRecordSorter sorter(*File, {}, 3);
  // The image is all zeros apart from Tag, so its auto-increment value is 0. Tags() then finds 4
  // and 5 in the new slots, which shows that the sorter numbers appended rows itself.
  std::vector<std::uint8_t> image(File->RecordSize());
  for (const std::int64_t tag : {10, 11}) {
    PutInteger(std::span<std::uint8_t>(image), Field("Tag"), tag);
    sorter.Add(image.data());
  }
  const TSortResult result = sorter.Finish();
  EXPECT_EQ(result.RowCount, 5);
  EXPECT_EQ(result.KeptRows, 3);
  EXPECT_EQ(Tags(), (std::vector<std::int64_t>{before[0], before[1], before[2], 10, 11}));
}

TEST_F(RecordSortTest, CaseInsensitiveUpperCasesWithTheLocale) {
  struct TCase {
    std::uint16_t Language;
    bool CaseInsensitive;
    std::vector<std::int64_t> Tags;
  };
  // Rows: 0 "еж", 1 "ёж", 2 "Ель". In windows-1251 bytes ё < Е < е; by the Russian collation
  // е and ё differ only by a mark that the comparison ignores, and ж < л.
  const TCase cases[] = {
      {0, false, {1, 2, 0}},
      {0, true, {1, 0, 2}},
      {Russian, false, {0, 1, 2}},
      {Russian, true, {0, 1, 2}},
  };
  for (const TPath path : {TPath::Memory, TPath::External}) {
    for (const TCase& c : cases) {
      Create({{1, YeZh}, {2, YoZh}, {3, Yel}}, {path, c.Language});
      TSortRequest request;
      request.Fields = {Field("Name")};
      request.CaseInsensitive = c.CaseInsensitive;
      Sort(request);
      EXPECT_EQ(Tags(), c.Tags) << c.Language << " " << c.CaseInsensitive;
    }
  }
}

TEST_F(RecordSortTest, DistinctComparesAsTheKeysDo) {
  struct TCase {
    std::uint16_t Language;
    bool CaseInsensitive;
    std::vector<std::int64_t> Tags;
  };
  // Rows: 0 "еж", 1 "ЕЖ", 2 "ёж", 3 "еж".
  const TCase cases[] = {
      {0, false, {2, 1, 0}},
      {0, true, {2, 0}},
      {Russian, false, {0, 1}},
      {Russian, true, {0}},
  };
  for (const TCase& c : cases) {
    Create({{1, YeZh}, {2, YeZhUpper}, {3, YoZh}, {4, YeZh}}, {TPath::External, c.Language});
    TSortRequest request;
    request.Fields = {Field("Name")};
    request.CaseInsensitive = c.CaseInsensitive;
    request.Distinct = true;
    Sort(request);
    EXPECT_EQ(Tags(), c.Tags) << c.Language << " " << c.CaseInsensitive;
  }
}

TEST_F(RecordSortTest, RunFilesAreGoneAfterwardsAlsoAfterAFailure) {
  for (const bool inMemory : {false, true}) {
    // Asking for the name again after a sort and getting the same answer shows that the name is
    // free once more.
    const std::string firstRun = MakeTempFileName(Table.Work, ".TMP", inMemory);
    std::vector<TRow> rows;
    for (int i = 0; i < 20; ++i) rows.push_back({i % 7, "r"});

    Create(rows, {TPath::External, 0, false, inMemory});
    TSortRequest request;
    request.Fields = {Field("Num")};
    bool sawRun = false;
    // FinishRow is called while the output is being written, when the runs are still needed.
    // Without this check the test would also pass if no run file had ever existed.
    request.FinishRow = [&](TRecord&) { sawRun = sawRun || FileList().FileExists(firstRun, inMemory); };
    EXPECT_EQ(File->SortRecords(request).RunCount, 5);
    EXPECT_TRUE(sawRun);
    EXPECT_EQ(MakeTempFileName(Table.Work, ".TMP", inMemory), firstRun);

    Create(rows, {TPath::External, 0, false, inMemory});
    int calls = 0;
    request.FinishRow = nullptr;
    request.KeepRow = [&](TRecord&) {
      // The sixth row comes after five have been kept, so the failure strikes in the middle of the
      // output with the run file still open.
      if (++calls == 6) throw std::runtime_error("stop");
      return true;
    };
    EXPECT_THROW(File->SortRecords(request), std::runtime_error);
    EXPECT_EQ(MakeTempFileName(Table.Work, ".TMP", inMemory), firstRun);
    EXPECT_TRUE(std::filesystem::is_empty(Table.Work));
    File.reset();
  }
}

//! The contents of the open, already unlinked run files of `directory`, through /proc.
std::vector<std::string> OpenRunFiles(const std::string& directory) {
  std::vector<std::string> contents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // On Linux the link of an open but unlinked file still begins with its old path, so a prefix
    // match finds it. Entries whose link can't be read are skipped.
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || target.rfind(directory, 0) != 0) continue;
    std::string bytes(1 << 16, '\0');
    // pread leaves the file position alone, so looking at the runs does not disturb the sort that
    // is reading them. At most 64 KiB are taken.
    const ssize_t got = ::pread(std::stoi(entry.path().filename().string()), bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    contents.push_back(bytes);
  }
  return contents;
}

TEST_F(RecordSortTest, RunFilesOfAnEncryptedTableAreScrambled) {
  for (const bool encrypted : {false, true}) {
    std::vector<TRow> rows;
    for (int i = 0; i < 12; ++i) rows.push_back({i % 5, "plainword"});
    Create(rows, {TPath::External, 0, encrypted});
    TSortRequest request;
    // The name in the key too: the keys stored beside the images must not show it either.
    request.Fields = {Field("Num"), Field("Name")};
    std::vector<std::string> runs;
    request.FinishRow = [&](TRecord&) {
      // Taken at the first finished row, when the runs are complete and not yet closed.
      if (runs.empty()) runs = OpenRunFiles(Table.Work);
    };
    EXPECT_EQ(File->SortRecords(request).RunCount, 3);
    // One file holds the three runs of four rows, each row with its key.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].size() % 12, 0u);
    EXPECT_GT(runs[0].size(), 12u * File->RecordSize());
    // The unencrypted pass must find the word. This proves that the search would notice it, so
    // that its absence in the encrypted pass means something.
    EXPECT_EQ(runs[0].find("plainword") == std::string::npos, encrypted);
  }
}

TEST_F(RecordSortTest, FailureBeforeTheOutputLeavesTheTableAsItWas) {
  Create(MixedRows, {TPath::External});
  // Changed only after the table has been created. Six rows don't fit the cache of four, so the
  // sort needs a run file and fails to create it in a directory that does not exist.
  Table.Work = Path("missing");
  TSortRequest request;
  request.Fields = {Field("Num")};
  EXPECT_EQ(CodeOf([&] { File->SortRecords(request); }), KORVEL_OSENOENT);
  EXPECT_EQ(Tags(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(RecordSortTest, FailureOfTheInMemorySortWritesTheOriginalsBack) {
  // Enough rows that the output has written slots before the failure.
  constexpr int Count = 30000;
  std::vector<TRow> rows(Count);
  for (int i = 0; i < Count; ++i) rows[i].Num = i;
  Create(rows, {TPath::Memory});
  TSortRequest request;
  request.Fields = {Field("Num", true)};
  int calls = 0;
  request.KeepRow = [&](TRecord&) {
    // By then 29989 rows have been kept, in descending order, so slots already written hold rows
    // from the far end of the table. Finding every tag back at its own index shows that they were
    // restored.
    if (++calls == Count - 10) throw std::runtime_error("stop");
    return true;
  };
  EXPECT_THROW(File->SortRecords(request), std::runtime_error);
  EXPECT_TRUE(File->FlushRecords());
  const std::vector<std::int64_t> tags = Tags();
  ASSERT_EQ(tags.size(), static_cast<std::size_t>(Count));
  for (int i = 0; i < Count; ++i) ASSERT_EQ(tags[i], i);
}

TEST_F(RecordSortTest, RefusesSortFieldsOutsideTheRecord) {
  Create(MixedRows);
  TFieldDescriptor field = Field("Name");
  // Only three bytes remain after this offset, too few for a string field declared with size 20.
  // The request must be refused before the table is touched, as the unchanged tags confirm.
  field.RecordOffset = static_cast<std::uint16_t>(File->RecordSize() - 3);
  TSortRequest request;
  request.Fields = {field};
  EXPECT_EQ(CodeOf([&] { File->SortRecords(request); }), KORVEL_INVALIDFLDTYPE);
  EXPECT_EQ(Tags(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(RecordSortTest, SorterRunFilesAreGoneAfterwards) {
  Create({}, {TPath::External});
  const std::string firstRun = MakeTempFileName(Table.Work, ".TMP", false);
  {
    TSortRequest request;
    request.Fields = {Field("Num")};
    TRecordSorter sorter(*File, request);
    std::vector<std::uint8_t> image(File->RecordSize());
    for (int i = 0; i < 20; ++i) {
      PutInteger(std::span<std::uint8_t>(image), Field("Num"), i % 7);
      sorter.Add(image.data());
    }
    // Four runs of four rows spilled, all in the one run file.
    EXPECT_EQ(OpenRunFiles(Table.Work).size(), 1u);
  }
  // Never finished: closed with the sorter.
  EXPECT_TRUE(OpenRunFiles(Table.Work).empty());
  EXPECT_EQ(MakeTempFileName(Table.Work, ".TMP", false), firstRun);
}

// Lack of exclusive access is an error and throws. A true second argument or a nonzero third one
// only makes the function return false.
TEST(CheckSortRecordsTest, NeedsExclusiveAccessAndATableWithoutIndexes) {
  EXPECT_EQ(CodeOf([] { CheckSortRecords(false, false, 0, "Result"); }), KORVEL_NEEDEXCLACCESS);
  EXPECT_TRUE(CheckSortRecords(true, false, 0, "Result"));
  EXPECT_FALSE(CheckSortRecords(true, true, 0, "Result"));
  EXPECT_FALSE(CheckSortRecords(true, false, 2, "Result"));
}

TEST(SortDescendingTest, LivesInTheLastReservedByte) {
  TFieldDescriptor field;
  EXPECT_FALSE(IsSortDescending(field));
  SetSortDescending(field, true);
  EXPECT_TRUE(IsSortDescending(field));
  std::array<std::uint8_t, FieldDescriptorSize> bytes{};
  // The flag must survive storing the descriptor, so the test looks at the stored bytes and not
  // only at what the accessor returns.
  StoreFieldDescriptor(field, bytes);
  EXPECT_EQ(bytes[FieldDescriptorSize - 1], 1);
}

}  // namespace
}  // namespace korvel::storage

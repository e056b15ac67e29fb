// Ranges and key search of the cursor. The model checks fill a table with a few thousand
// random records (many duplicates, some NULLs) and compare every range and search with what a
// scan of the whole index finds: the same records, in the same order, with the same count.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "cursor_fixture.h"
#include "text_1251.h"

namespace korvel::index::testing {
namespace {

using storage::fldInteger;
using storage::fldString;
using storage::fldstAutoInc;
using storage::fldstNone;

// --- A table with several kinds of index ------------------------------------------------------
//
// ID (auto-increment, primary), A string(8) with NULLs, B integer with few values, U integer
// unique. Indexes: (A, B) non-unique ascending and descending, U unique ascending and
// descending, (A, U) unique, A case-insensitive.

struct TIndexShape {
  // Passed to SwitchToIndex by the tests, so it has to equal the name that IndexOver gives the
  // descriptor.
  const char* Name;
  // Field numbers counted from 1, in key order: 2 is A, 3 is B, 4 is U. The same fields sit one
  // lower in the descriptor vector, so field 2 is fields[1].
  std::vector<std::uint16_t> Fields;
  bool Unique;
  bool Descending;
  bool CaseInsensitive;
};

// One list serves both the table definition and the loops of the model tests, so an index added
// here is created and tested without further edits. The static vector lives to the end of the
// program, which keeps the returned reference valid.
const std::vector<TIndexShape>& RangeIndexes() {
  static const std::vector<TIndexShape> indexes = {
      {"ByAB", {2, 3}, false, false, false}, {"ByABDesc", {2, 3}, false, true, false},
      {"ByU", {4}, true, false, false},      {"ByUDesc", {4}, true, true, false},
      {"ByAU", {2, 4}, true, false, false},  {"ByACI", {2}, false, false, true},
  };
  return indexes;
}

// Turns a shape into a descriptor. The key size has to come last: MakeKeyLayout reads the
// descriptor, so the fields and flags must be in place before the layout is measured.
TIndexDescriptor IndexOver(const TIndexShape& shape, const std::vector<storage::TFieldDescriptor>& fields) {
  TIndexDescriptor index;
  index.SetName(shape.Name);
  index.SetUnique(shape.Unique);
  index.SetDescending(shape.Descending);
  index.SetCaseInsensitive(shape.CaseInsensitive);
  index.SetFieldCount(std::uint8_t(shape.Fields.size()));
  for (std::size_t i = 0; i < shape.Fields.size(); ++i) {
    index.SetFieldNumber(i, shape.Fields[i]);
    // The shape has a single direction, so it is set on the index and repeated on each of its
    // fields. Mixed directions within one key cannot be expressed here.
    index.SetFieldDescending(i, shape.Descending);
  }
  index.SetKeySize(std::uint16_t(ComputeKeySize(MakeKeyLayout(1, index, fields))));
  return index;
}

// The fields are completed first, because the primary and the secondary indexes compute their key
// sizes from them. Language 0 stands for no locale; the suite runs with 0 and 1049.
storage::TTableDefinition RangeDefinition(std::uint16_t language) {
  using namespace storage;
  TTableDefinition definition;
  auto& fields = definition.Data.Fields;
  fields.push_back(Field(1, "ID", fldInteger, fldstAutoInc));
  fields.push_back(Field(2, "A", fldString, fldstNone, 8));
  fields.push_back(Field(3, "B", fldInteger));
  fields.push_back(Field(4, "U", fldInteger));
  ValidateFieldDefinitions(fields, {});
  definition.Data.LocaleLanguage = language;
  definition.PrimaryIndex = IndexOn("", 1, true, false, fields);
  for (const TIndexShape& shape : RangeIndexes()) definition.SecondaryIndexes.push_back(IndexOver(shape, fields));
  return definition;
}

// One record as the model remembers it, kept apart from the table's own image. Since an empty A
// means NULL, the model has no way to hold an empty text that is not NULL.
struct TValues {
  std::string A;  // empty: NULL
  std::int32_t B = 0;
  std::int32_t U = 0;
  // Assigned by the table on insertion and copied back by FillRandom; Image does not write it into
  // a search image.
  std::int32_t Id = 0;
  std::uint32_t RecordNo = 0;
};

// One position of an index scan: the record and the key bytes the cursor reported for it. The
// buffer has room for the largest key, and comparisons read just the first KeySize() bytes or
// fewer.
struct TEntry {
  std::uint32_t RecordNo = 0;
  std::array<std::uint8_t, kMaxKeySize> Key{};
};

// Folds byte by byte without the C locale. Lower-case Cyrillic at 0xE0 to 0xFF lies 0x20 above its
// capitals, so 0xE1 becomes 0xC1, the same step as 'a' to 'A'. This covers the letters of both
// test alphabets.
std::string UpperCp1251(std::string text) {
  for (char& c : text) {
    const auto b = std::uint8_t(c);
    if (b >= 'a' && b <= 'z') c = char(b - 0x20);
    if (b >= 0xE0) c = char(b - 0x20);
  }
  return text;
}

// Runs each model test once per language. FillRandom writes the same values to the table and to
// the model; the tests then compare the cursor's answers with a plain search of a scan or of the
// model.
class RangeModelTest : public CursorTest, public ::testing::WithParamInterface<std::uint16_t> {
protected:
  // The base set-up goes first because Directory is used here. The table is closed again after its
  // creation, and the tests reach it through a cursor they open themselves.
  void SetUp() override {
    CursorTest::SetUp();
    Language = GetParam();
    // Mixed case; the Russian letters in windows-1251.
    Alphabet = Language == 0 ? std::string("ABabC") : Cp1251("АБабВ");
    storage::TDataTable* table = nullptr;
    ASSERT_EQ(Directory->CreateTable("ITEMS", false, false, RangeDefinition(Language), table), 0);
    ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  }

  // Gives 1 to maxLength letters and thus no empty text, which would be taken for NULL. Five
  // letters and short lengths produce the many duplicates the tests rely on. Windows-1251 has one
  // byte per letter, so indexing the alphabet picks whole letters.
  std::string RandomText(std::mt19937& random, int maxLength) {
    std::string text;
    const int length = 1 + int(random() % maxLength);
    for (int i = 0; i < length; ++i) text += Alphabet[random() % Alphabet.size()];
    return text;
  }

  // Fills table and model together. The fixed seed makes the values repeatable, so a failing round
  // can be run again with the same data.
  void FillRandom(TDataCursor& cursor, int count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::int32_t> unique(count);
    // With 3000 records the values run -3000, -2997, up to 5997. Two of every three integers in
    // between are missing, which gives searches of the unique index something to miss.
    for (int i = 0; i < count; ++i) unique[i] = 3 * i - count;  // gaps, negatives
    std::shuffle(unique.begin(), unique.end(), random);
    for (int i = 0; i < count; ++i) {
      TValues values;
      values.A = random() % 30 == 0 ? std::string() : RandomText(random, 5);
      values.B = std::int32_t(random() % 5) - 2;
      values.U = unique[i];
      // The callback runs while the record is being inserted and finds the auto-increment value
      // already in the image, so it can save the Id before it writes the other fields. The record
      // number is known only when the call returns.
      values.RecordNo = std::uint32_t(InsertTestRecord(*cursor.GetTable(), [&](std::span<std::uint8_t> image, const auto& fields) {
        values.Id = storage::LoadLE<std::int32_t>(image.data() + storage::RecAutoInc);
        PutValues(image, fields, values);
      }));
      Model.push_back(values);
      // Grown on demand so that a record number can serve directly as the index; slots that belong
      // to no record keep default values.
      if (ByRecord.size() <= values.RecordNo) ByRecord.resize(values.RecordNo + 1);
      ByRecord[values.RecordNo] = values;
    }
  }

  // Shared by insertion and by the building of search images, so both encode NULL and the integers
  // in the same way. The positions count from 0: fields[1] is A, fields[2] is B and fields[3] is
  // U.
  static void PutValues(std::span<std::uint8_t> image, const std::vector<storage::TFieldDescriptor>& fields,
                        const TValues& values) {
    if (values.A.empty())
      storage::SetFieldNull(image, fields[1]);
    else
      storage::PutString(image, fields[1], values.A);
    storage::PutInteger(image, fields[2], values.B);
    storage::PutInteger(image, fields[3], values.U);
  }

  // Builds a search image from zeroed bytes. ID stays unset, which is enough here because none of
  // the shapes in RangeIndexes contains field 1.
  static std::vector<std::uint8_t> Image(const TDataCursor& cursor, const TValues& values) {
    std::vector<std::uint8_t> image(cursor.GetRecordSize());
    PutValues(image, cursor.GetFieldDescriptors(), values);
    return image;
  }

  //! Every entry of the current index, in index order, read without a range.
  static std::vector<TEntry> Scan(TDataCursor& cursor) {
    // The result is the reference for later comparisons, so no range may be active when this runs.
    // Both callers have just switched the index, which drops a range.
    std::vector<TEntry> entries;
    cursor.First();
    while (cursor.GetNextRecord() == 0) {
      TEntry entry;
      entry.RecordNo = cursor.GetPhysicalRecordNumber();
      cursor.GetBookmark(entry.Key.data());
      entries.push_back(entry);
    }
    return entries;
  }

  // First stops before the first record, not on it, so the first GetNextRecord returns that record
  // and the loop misses nothing. An empty view ends the loop at once.
  static std::vector<std::uint32_t> Forward(TDataCursor& cursor) {
    std::vector<std::uint32_t> records;
    cursor.First();
    while (cursor.GetNextRecord() == 0) records.push_back(cursor.GetPhysicalRecordNumber());
    return records;
  }

  // Walks from the end with GetPriorRecord, then reverses the list so that it can be compared with
  // the same expected order as Forward.
  static std::vector<std::uint32_t> Backward(TDataCursor& cursor) {
    std::vector<std::uint32_t> records;
    cursor.Last();
    while (cursor.GetPriorRecord() == 0) records.push_back(cursor.GetPhysicalRecordNumber());
    std::reverse(records.begin(), records.end());
    return records;
  }

  // Half of the probes are stored records and should hit; the rest are made up. B is drawn from -3
  // to 3 while the table holds -2 to 2, and with 3000 records U runs from -3005 to 8994, past both
  // ends of the stored values. The model must not be empty, as its size is used as a divisor.
  TValues RandomProbe(std::mt19937& random) {
    if (random() % 2) return Model[random() % Model.size()];
    TValues values;
    values.A = random() % 10 == 0 ? std::string() : RandomText(random, 5);
    values.B = std::int32_t(random() % 7) - 3;
    values.U = std::int32_t(random() % (4 * Model.size())) - std::int32_t(Model.size()) - 5;
    return values;
  }

  std::uint16_t Language = 0;
  std::string Alphabet;
  // In insertion order, unlike ByRecord.
  std::vector<TValues> Model;
  std::vector<TValues> ByRecord;  // by record number
};

constexpr int ModelRecords = 3000;

TEST_P(RangeModelTest, RangesHoldExactlyTheKeysOfAScanInOrderAndCountThem) {
  TDataCursor& cursor = OpenCursor();
  FillRandom(cursor, ModelRecords, 11);
  std::mt19937 random(5);
  for (const TIndexShape& shape : RangeIndexes()) {
    SCOPED_TRACE(shape.Name);
    cursor.SwitchToIndex(shape.Name);
    const std::vector<TEntry> scan = Scan(cursor);
    ASSERT_EQ(scan.size(), Model.size());
    const TKeys& keys = *cursor.GetKeys();
    const std::size_t size = keys.KeySize();
    // Strictly less, even in the indexes that are not unique: entries with equal field values
    // still have different keys. CompareKeys follows index order, so the same check holds for the
    // descending indexes.
    for (std::size_t i = 1; i < scan.size(); ++i)
      ASSERT_LT(keys.CompareKeys(scan[i - 1].Key.data(), scan[i].Key.data(), size), 0);
    for (int round = 0; round < 40; ++round) {
      // Runs from 0 to the number of key fields inclusive; 0 means the whole key, not an empty
      // bound. For ByAB the choices are 0, 1 and 2.
      const std::uint16_t fields = std::uint16_t(random() % (shape.Fields.size() + 1));
      // Every fifth round uses one probe for both ends, which asks for a single value or prefix.
      // In the other rounds the ends are drawn independently and may be the wrong way round; the
      // expected list is then empty.
      const TValues first = RandomProbe(random), last = round % 5 == 0 ? first : RandomProbe(random);
      // Rounds 3, 16 and 29 have no start and rounds 7, 20 and 33 no end, so no round lacks both.
      // Every third round passes finished keys in place of record images, and both forms must give
      // the same range.
      const bool noStart = round % 13 == 3, noEnd = round % 13 == 7, built = round % 3 == 0;
      const auto startImage = Image(cursor, first), endImage = Image(cursor, last);
      std::array<std::uint8_t, kMaxKeySize> startKey{}, endKey{};
      // Built in every round, also when the images are passed to SetRange, because the expected
      // list is worked out from these keys.
      cursor.BuildKey(startImage.data(), startKey.data());
      cursor.BuildKey(endImage.data(), endKey.data());
      const std::uint8_t* start = noStart ? nullptr : built ? startKey.data() : startImage.data();
      const std::uint8_t* end = noEnd ? nullptr : built ? endKey.data() : endImage.data();
      cursor.SetRange(built, start, fields, end, fields);

      // A bound of some fields covers every key that starts with them.
      const std::size_t length = keys.PrefixLength(fields == 0 ? shape.Fields.size() : fields);
      std::vector<std::uint32_t> expected;
      for (const TEntry& entry : scan)
        if ((noStart || keys.CompareKeys(entry.Key.data(), startKey.data(), length) >= 0) &&
            (noEnd || keys.CompareKeys(entry.Key.data(), endKey.data(), length) <= 0))
          expected.push_back(entry.RecordNo);
      SCOPED_TRACE(::testing::Message() << "round " << round << " fields " << fields);
      ASSERT_EQ(cursor.GetRecordCount(), expected.size());
      ASSERT_EQ(Forward(cursor), expected);
      ASSERT_EQ(Backward(cursor), expected);
      if (!expected.empty()) {
        // Record numbers count from 1 within the range, not within the index: number 1 has to land
        // on expected[0].
        const std::uint32_t n = 1 + std::uint32_t(random() % expected.size());
        ASSERT_TRUE(cursor.SetRecordNumber(n));
        EXPECT_EQ(cursor.GetPhysicalRecordNumber(), expected[n - 1]);
      }
    }
    // The count has to return to the full table, which shows that the range left nothing behind.
    cursor.CancelRange();
    EXPECT_EQ(cursor.GetRecordCount(), Model.size());
  }
}

// Works out from the scan where each search should stop, then compares the result, the record, its
// number and the returned buffer. Fields, partial length, nearest and range vary at random, so the
// code below first decides which kind of search it asked for.
TEST_P(RangeModelTest, FindKeyLandsWhereAScanSaysWithAndWithoutARange) {
  TDataCursor& cursor = OpenCursor();
  FillRandom(cursor, ModelRecords, 23);
  std::mt19937 random(9);
  std::vector<std::uint8_t> out;
  for (const TIndexShape& shape : RangeIndexes()) {
    SCOPED_TRACE(shape.Name);
    cursor.SwitchToIndex(shape.Name);
    const std::vector<TEntry> scan = Scan(cursor);
    const TKeys& keys = *cursor.GetKeys();
    const std::size_t size = keys.KeySize(), all = shape.Fields.size();
    out.assign(cursor.GetRecordSize(), 0);
    for (int round = 0; round < 150; ++round) {
      // Every third round inside a range of one leading field.
      std::vector<TEntry> view = scan;
      // The two ends come from independent records, so the range can be reversed and the view
      // empty; that case is handled after the search.
      if (round % 3 == 2) {
        const auto a = Image(cursor, Model[random() % Model.size()]);
        const auto b = Image(cursor, Model[random() % Model.size()]);
        cursor.SetRange(false, a.data(), 1, b.data(), 1);
        view.clear();
        // Membership is taken from the cursor's own bounds over the full key length. That these
        // bounds select the right records is the subject of the previous test, so here they can
        // serve as the reference.
        for (const TEntry& entry : scan)
          if (keys.CompareKeys(entry.Key.data(), cursor.RangeStart().data(), size) >= 0 &&
              keys.CompareKeys(entry.Key.data(), cursor.RangeEnd().data(), size) <= 0)
            view.push_back(entry);
      } else if (cursor.RangeActive()) {
        cursor.CancelRange();
      }
      // Somewhere to start from, to see whether a failed exact search moves.
      cursor.SetRecordNumber(1 + std::uint32_t(random() % (view.size() + 1)));
      // The number set above may be one past the end of the view, so the record actually reached
      // is read back and not assumed.
      cursor.GetCurrentRecord();
      const std::uint32_t before = cursor.GetPhysicalRecordNumber();

      const TValues probe = RandomProbe(random);
      const auto image = Image(cursor, probe);
      std::uint16_t fields = std::uint16_t(random() % (all + 1));
      // A partial length applies to the text field that follows the complete fields. A stands
      // first wherever it occurs in these shapes, so this is true only with fields 0.
      const bool stringNext = fields < all && shape.Fields[fields] == 2;
      const std::uint16_t partial = stringNext && random() % 2 ? std::uint16_t(1 + random() % 4) : 0;
      const bool nearest = random() % 2;
      const bool found = cursor.FindKey(false, image.data(), out.data(), partial, nearest, fields);

      std::array<std::uint8_t, kMaxKeySize> search{};
      cursor.BuildKey(image.data(), search.data());
      // Tells a prefix search from an exact one. Exact means a unique index with its whole key
      // given: fields 0 without a partial length, or all fields. ByAU with one field is a prefix
      // search; with two it is exact.
      const bool isPartial = (fields > 0 && fields < all) || !shape.Unique || (fields == 0 && partial > 0);
      // No fields and no partial length on a non-unique index means all indexed fields. For ByAB,
      // 0 becomes 2 and the prefix covers A and B but not the rest of the key.
      if (!shape.Unique && fields == 0 && partial == 0) fields = std::uint16_t(all);
      const std::size_t length = isPartial ? cursor.PartialKeyLength(fields, partial) : size;
      SCOPED_TRACE(::testing::Message() << "round " << round << " fields " << fields << " partial " << partial
                                        << " nearest " << nearest);
      // With an empty range even a nearest search has no record to go to, so it fails and leaves
      // the cursor without a record.
      if (view.empty()) {
        EXPECT_FALSE(found);
        EXPECT_EQ(cursor.GetPhysicalRecordNumber(), 0u);
        continue;
      }
      // The first entry at or after the lowest key with that prefix in index order. (With a
      // locale that is not the first entry matching the prefix in every case: the collation
      // orders by letters first, by case second, so one case's prefix is not a run of its own.)
      std::array<std::uint8_t, kMaxKeySize> padded = search;
      // The bytes after the prefix are filled so that the key sorts before all others with that
      // prefix. In a descending index the high values come first, hence the high padding there.
      if (isPartial) shape.Descending ? keys.PadKeyHigh(padded.data(), length) : keys.PadKeyLow(padded.data(), length);
      auto at = std::find_if(view.begin(), view.end(), [&](const TEntry& entry) {
        return keys.CompareKeys(entry.Key.data(), padded.data(), size) >= 0;
      });
      // Position and success are judged separately: the padded key finds the place over the full
      // length, while the match compares only the prefix with the key that was asked for.
      const bool match = at != view.end() && keys.CompareKeys(at->Key.data(), search.data(), length) == 0;
      if (at == view.end()) at = view.end() - 1;  // past the end: the last record
      // An exact search without nearest is the one kind that may stay where it was. A prefix
      // search moves even when it fails, and is checked below like the others.
      if (!isPartial && !nearest && !match) {
        EXPECT_FALSE(found);
        // Not moved, unless the key lies outside the range: then the range's nearer end.
        if (!cursor.RangeActive() || (keys.CompareKeys(search.data(), cursor.RangeStart().data(), size) >= 0 &&
                                    keys.CompareKeys(search.data(), cursor.RangeEnd().data(), size) <= 0)) {
          EXPECT_EQ(cursor.GetPhysicalRecordNumber(), before);
        }
        continue;
      }
      EXPECT_EQ(found, match);
      ASSERT_EQ(cursor.GetPhysicalRecordNumber(), at->RecordNo);
      // The number is the position within the view, so inside a range it starts again from 1.
      EXPECT_EQ(cursor.GetRecordNumber(), std::uint32_t(at - view.begin()) + 1);
      // The output buffer must hold the record the cursor stands on, also when the search did not
      // match and moved to a neighbour.
      EXPECT_EQ(RowOf(cursor, out.data()).Id, ByRecord[at->RecordNo].Id);
    }
    // The last round, 149, is one of those with a range, so the loop ends with a range still set.
    if (cursor.RangeActive()) cursor.CancelRange();
  }
}

// Judges the search by the texts in the model instead of by keys, so a mistake shared by key
// building and key comparison would still show.
TEST_P(RangeModelTest, PartialTextsFindTheFirstRecordWithThatPrefix) {
  TDataCursor& cursor = OpenCursor();
  FillRandom(cursor, ModelRecords, 31);
  // With a locale a case-sensitive order mixes the cases (letters first, case second), so a
  // prefix of one case is a run of its own only without a locale or in the folded index.
  std::vector<std::string> indexes = {"ByACI"};
  if (Language == 0) indexes.push_back("ByAB");
  std::mt19937 random(3);
  for (const std::string& name : indexes) {
    SCOPED_TRACE(name);
    const bool folded = name == "ByACI";
    cursor.SwitchToIndex(name);
    std::vector<std::uint32_t> order;
    cursor.First();
    while (cursor.GetNextRecord() == 0) order.push_back(cursor.GetPhysicalRecordNumber());
    for (int round = 0; round < 60; ++round) {
      const std::string prefix = RandomText(random, 3);
      TValues probe;
      // The two extra letters make the image longer than the prefix. If the search used the whole
      // text, it would miss records that continue differently.
      probe.A = prefix + Alphabet.substr(0, 2);  // only the first characters count
      const auto image = Image(cursor, probe);
      const bool found = cursor.FindKey(false, image.data(), nullptr, std::uint16_t(prefix.size()), true, 0);
      // Searching backwards from position 0 can match only there, which makes this a test for
      // "starts with". A NULL is empty in the model and never matches, as the prefix has at least
      // one letter.
      auto starts = [&](std::uint32_t record) {
        const std::string& a = ByRecord[record].A;
        return folded ? UpperCp1251(a).rfind(UpperCp1251(prefix), 0) == 0 : a.rfind(prefix, 0) == 0;
      };
      const auto first = std::find_if(order.begin(), order.end(), starts);
      EXPECT_EQ(found, first != order.end()) << prefix;
      if (first != order.end()) {
        EXPECT_EQ(cursor.GetPhysicalRecordNumber(), *first) << prefix;
        // The run of the prefix is contiguous from there.
        const auto runEnd = std::find_if_not(first, order.end(), starts);
        // The records with the prefix in the whole index must be as many as the unbroken run from
        // the first one; a stray record elsewhere would make the counts differ.
        EXPECT_EQ(std::count_if(order.begin(), order.end(), starts), runEnd - first);
      }
    }
  }
}

TEST_P(RangeModelTest, RangeOnTheFirstFieldGivesEveryValueOfItAndOnlyThose) {
  TDataCursor& cursor = OpenCursor("ByAB");
  FillRandom(cursor, 600, 41);
  for (int i = 0; i < 20; ++i) {
    // Steps through the model by 29, taking records 0, 29, 58 up to 551 of the 600. A picked
    // record may have a NULL in A; the range then has to hold exactly the NULL records.
    const TValues& pick = Model[std::size_t(i) * 29 % Model.size()];
    const auto image = Image(cursor, pick);
    cursor.SetRange(false, image.data(), 1, image.data(), 1);
    std::vector<std::uint32_t> expected;
    // Collected in insertion order. The comparison below sorts the cursor's records by number, so
    // it relies on a new table numbering its records upwards.
    for (const TValues& values : Model)
      if (values.A == pick.A) expected.push_back(values.RecordNo);
    std::vector<std::uint32_t> got = Forward(cursor);
    EXPECT_EQ(cursor.GetRecordCount(), expected.size());
    // In index order: B ascending, then the auto-increment value.
    std::vector<std::pair<std::int32_t, std::int32_t>> keysSeen;
    for (std::uint32_t record : got) keysSeen.emplace_back(ByRecord[record].B, ByRecord[record].Id);
    EXPECT_TRUE(std::is_sorted(keysSeen.begin(), keysSeen.end()));
    // Sorted only after the order has been checked, because sorting destroys the index order that
    // the check needs.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << "A = " << pick.A;
  }
}

// The parameter goes to LocaleLanguage and also selects the alphabet: Latin letters for 0, Russian
// ones for 1049.
INSTANTIATE_TEST_SUITE_P(WithoutAndWithLocale, RangeModelTest, ::testing::Values(std::uint16_t(0), std::uint16_t(1049)),
                         [](const auto& test) { return test.param == 0 ? "NoLocale" : "Russian"; });

// --- Single behaviours on the items table (ID primary, ByName, ByNumDesc) ----------------------

class RangeTest : public CursorTest {
protected:
  // Makes a search image for whichever index a test uses, so callers fill in what that key needs
  // and pass 0 or "" for the rest. The id goes both into the auto-increment slot of the record and
  // into the ID field.
  std::vector<std::uint8_t> Record(const TDataCursor& cursor, std::int32_t id, const std::string& name,
                                   std::int32_t num) const {
    std::vector<std::uint8_t> image(cursor.GetRecordSize());
    const auto& fields = cursor.GetFieldDescriptors();
    storage::StoreLE<std::int32_t>(image.data() + storage::RecAutoInc, id);
    storage::PutInteger(image, fields[0], id);
    if (!name.empty()) storage::PutString(image, fields[1], name);
    storage::PutInteger(image, fields[2], num);
    return image;
  }
  std::vector<std::int32_t> Ids(TDataCursor& cursor) {
    std::vector<std::int32_t> ids;
    cursor.First();
    std::vector<std::uint8_t> buffer(cursor.GetRecordSize());
    while (cursor.GetNextRecord(buffer.data()) == 0) ids.push_back(RowOf(cursor, buffer.data()).Id);
    return ids;
  }
  // Gives predictable groups: names cycle through N0 to N6 and numbers through 0 to 12. Record 9
  // is N2 with 9, record 16 is N2 with 3. The literal counts in the tests depend on both cycles.
  void FillNumbered(TDataCursor& cursor, int count) {
    for (int i = 1; i <= count; ++i) Insert(*cursor.GetTable(), "N" + std::to_string(i % 7), i % 13);
  }
};

TEST_F(RangeTest, StartAfterEndIsAnEmptyView) {
  CreateItems();
  TDataCursor& cursor = OpenCursor();
  FillNumbered(cursor, 40);
  const auto start = Record(cursor, 30, "", 0), end = Record(cursor, 10, "", 0);
  // Fields 0 compares the whole primary key, so 30 to 10 in an ascending index holds nothing. It
  // is accepted as an empty range and not as an error.
  cursor.SetRange(false, start.data(), 0, end.data(), 0);
  EXPECT_EQ(cursor.GetRecordCount(), 0u);
  cursor.First();
  EXPECT_EQ(cursor.GetNextRecord(), KORVEL_EOF);
  EXPECT_EQ(cursor.GetCurrentRecord(), KORVEL_NOCURRREC);
  cursor.Last();
  EXPECT_EQ(cursor.GetPriorRecord(), KORVEL_BOF);
  EXPECT_FALSE(cursor.FindKey(false, start.data(), nullptr, 0, true, 0));
  EXPECT_EQ(cursor.GetRecordNumber(), 0u);
}

TEST_F(RangeTest, SettingARangeKeepsTheRecordOrTakesTheNearerEnd) {
  CreateItems();
  TDataCursor& cursor = OpenCursor();
  FillNumbered(cursor, 40);
  const auto start = Record(cursor, 10, "", 0), end = Record(cursor, 20, "", 0);
  struct TCase {
    std::uint32_t From;
    std::int32_t Expected;
  };
  // Covers a start before, inside and behind the range 10 to 20. The order matters: the last case
  // leaves the cursor on 20, where the check after the loop expects the end of the range.
  for (const TCase& c : {TCase{5, 10}, TCase{15, 15}, TCase{33, 20}}) {
    // Without this the previous range would still apply and SetRecordNumber would count inside it.
    // Over the whole table the number equals the ID.
    cursor.CancelRange();
    ASSERT_TRUE(cursor.SetRecordNumber(c.From));
    cursor.SetRange(false, start.data(), 0, end.data(), 0);
    EXPECT_EQ(Current(cursor).Id, c.Expected) << "from " << c.From;
    EXPECT_EQ(cursor.GetCurrentRecord(), 0);
    // Record 10 is number 1 of the range, so ID 15 is number 6 and ID 20 number 11.
    EXPECT_EQ(cursor.GetRecordNumber(), std::uint32_t(c.Expected - 9));
  }
  EXPECT_EQ(cursor.GetRecordCount(), 11u);
  // Navigation stops at both ends of the range.
  EXPECT_EQ(cursor.GetNextRecord(), KORVEL_EOF);
  cursor.First();
  EXPECT_EQ(cursor.GetPriorRecord(), KORVEL_BOF);
  // Last stops behind the last record, so one step back returns record 20 itself and not 19.
  cursor.Last();
  EXPECT_EQ(cursor.GetPriorRecord(), 0);
  EXPECT_EQ(Current(cursor).Id, 20);
  // Cancelling keeps the record and shows the whole table.
  cursor.CancelRange();
  EXPECT_EQ(cursor.GetRecordCount(), 40u);
  EXPECT_EQ(cursor.GetRecordNumber(), 20u);
}

TEST_F(RangeTest, DescendingIndexRangeRunsFromTheHigherValueDown) {
  CreateItems();
  TDataCursor& cursor = OpenCursor("ByNumDesc");
  FillNumbered(cursor, 60);
  const auto ten = Record(cursor, 0, "", 10), five = Record(cursor, 0, "", 5);
  // Start and end follow index order, not the size of the value: in a descending index the start
  // is the higher number.
  cursor.SetRange(false, ten.data(), 1, five.data(), 1);
  std::vector<std::int32_t> nums;
  cursor.First();
  std::vector<std::uint8_t> buffer(cursor.GetRecordSize());
  while (cursor.GetNextRecord(buffer.data()) == 0) nums.push_back(RowOf(cursor, buffer.data()).Num);
  std::vector<std::int32_t> expected;
  for (const TRow& row : Rows)
    if (row.Num >= 5 && row.Num <= 10) expected.push_back(row.Num);
  // Sorting through reverse iterators leaves the numbers from high to low, the order in which the
  // index delivers them.
  std::sort(expected.rbegin(), expected.rend());
  EXPECT_EQ(nums, expected);
  EXPECT_EQ(cursor.GetRecordCount(), expected.size());
  // The other way round the range is empty.
  cursor.SetRange(false, five.data(), 1, ten.data(), 1);
  EXPECT_EQ(cursor.GetRecordCount(), 0u);
}

TEST_F(RangeTest, AMissingBoundSetsNoLimitAtThatEnd) {
  CreateItems();
  TDataCursor& cursor = OpenCursor("ByNumDesc");
  FillNumbered(cursor, 60);
  const auto five = Record(cursor, 0, "", 5);
  auto count = [&](auto keep) { return std::uint32_t(std::count_if(Rows.begin(), Rows.end(), keep)); };
  // The index is descending, so leaving out the start opens the high side: 12 down to 5. Leaving
  // out the end, as in the next call, opens the low side.
  cursor.SetRange(false, nullptr, 0, five.data(), 1);
  EXPECT_EQ(cursor.GetRecordCount(), count([](const TRow& r) { return r.Num >= 5; }));
  cursor.SetRange(false, five.data(), 1, nullptr, 0);
  EXPECT_EQ(cursor.GetRecordCount(), count([](const TRow& r) { return r.Num <= 5; }));
  cursor.SwitchToIndex("ByName");
  const auto n3 = Record(cursor, 0, "N3", 0);
  cursor.SetRange(false, nullptr, 0, n3.data(), 1);
  EXPECT_EQ(cursor.GetRecordCount(), count([](const TRow& r) { return r.Name <= "N3"; }));
  cursor.SetRange(false, n3.data(), 1, nullptr, 0);
  EXPECT_EQ(cursor.GetRecordCount(), count([](const TRow& r) { return r.Name >= "N3"; }));
  cursor.SetRange(false, nullptr, 0, nullptr, 0);
  EXPECT_EQ(cursor.GetRecordCount(), 60u);
}

TEST_F(RangeTest, ExactSearchOfAUniqueIndexMovesOnlyOnAHitOrWithNearest) {
  CreateItems();
  TDataCursor& cursor = OpenCursor();
  FillNumbered(cursor, 30);
  // Gaps at the start, in the middle and at the end.
  for (std::int32_t id : {1, 2, 15, 16, 30}) {
    // Deletion needs the record number, so the row is looked up by ID first. IDs 3 to 14 and 17 to
    // 29 remain.
    const auto row = std::find_if(Rows.begin(), Rows.end(), [&](const TRow& r) { return r.Id == id; });
    ASSERT_NE(row, Rows.end());
    DeleteTestRecord(*cursor.GetTable(), row->RecordNo);
  }
  std::vector<std::uint8_t> out(cursor.GetRecordSize());
  struct TCase {
    std::int32_t Id;
    bool Nearest;
    bool Found;
    std::int32_t Lands;  // 0: stays on record 10
  };
  const TCase cases[] = {
      {12, false, true, 12}, {15, false, false, 0}, {15, true, false, 17}, {-5, true, false, 3},
      {1, false, false, 0},  {99, true, false, 29}, {99, false, false, 0}, {29, true, true, 29},
  };
  for (const TCase& c : cases) {
    const auto key = Record(cursor, c.Id, "", 0);
    // Puts the cursor on record 10 before each case, so that "did not move" can be told from
    // "moved to the nearest".
    ASSERT_TRUE(cursor.FindKey(false, Record(cursor, 10, "", 0).data(), nullptr, 0, false, 0));
    EXPECT_EQ(cursor.FindKey(false, key.data(), out.data(), 0, c.Nearest, 0), c.Found) << c.Id;
    EXPECT_EQ(Current(cursor).Id, c.Lands ? c.Lands : 10) << c.Id;
    // The buffer is reused between cases. Expecting 10 after a plain miss shows that FindKey then
    // returns the current record and does not leave the old contents.
    EXPECT_EQ(RowOf(cursor, out.data()).Id, c.Lands ? c.Lands : 10) << c.Id;
    EXPECT_EQ(cursor.GetCurrentRecord(), 0) << c.Id;  // on a record, never at an edge
  }
}

TEST_F(RangeTest, PartialTextOfThreeLettersFindsThePrefixOrTheNextGreaterKey) {
  CreateItems();
  TDataCursor& cursor = OpenCursor("ByName");
  for (const char* name : {"Abram", "Ivan", "Ivanov", "Ivashin", "Petrov", "Sidorov"})
    Insert(*cursor.GetTable(), name, 1);
  struct TCase {
    const char* Text;
    bool Found;
    const char* Lands;
  };
  const TCase cases[] = {
      {"Ivaxx", true, "Ivan"}, {"Ivbxx", false, "Petrov"}, {"Aaaaa", false, "Abram"},
      {"Zzzzz", false, "Sidorov"}, {"Sidxx", true, "Sidorov"},
  };
  for (const TCase& c : cases) {
    const auto key = Record(cursor, 0, c.Text, 0);
    // Only three letters count: "Ivaxx" searches for "Iva" and stops at Ivan, the first of three
    // matches. "Ivb" has no match and goes on to Petrov; "Zzz" lies behind everything and takes
    // the last record.
    EXPECT_EQ(cursor.FindKey(false, key.data(), nullptr, 3, true, 0), c.Found) << c.Text;
    EXPECT_EQ(Current(cursor).Name, c.Lands) << c.Text;
  }
  // The whole text of a non-unique index: the first record with that value, or the next.
  EXPECT_TRUE(cursor.FindKey(false, Record(cursor, 0, "Ivanov", 0).data(), nullptr, 0, false, 0));
  EXPECT_EQ(Current(cursor).Name, "Ivanov");
  // Unlike a unique index, this one moves the cursor on a miss even though nearest is false:
  // "Ivano" is not stored, so it stops at the next key, "Ivanov".
  EXPECT_FALSE(cursor.FindKey(false, Record(cursor, 0, "Ivano", 0).data(), nullptr, 0, false, 0));
  EXPECT_EQ(Current(cursor).Name, "Ivanov");
}

TEST_F(RangeTest, SwitchingTheIndexDropsTheRange) {
  CreateItems();
  TDataCursor& cursor = OpenCursor("ByName");
  FillNumbered(cursor, 50);
  const auto n3 = Record(cursor, 0, "N3", 0);
  cursor.SetRange(false, n3.data(), 1, n3.data(), 1);
  ASSERT_EQ(cursor.GetRecordCount(), 7u);
  // Steps onto a record inside the range, so that the switch has a current record to carry over to
  // the other index.
  ASSERT_EQ(cursor.GetNextRecord(), 0);
  const std::int32_t id = Current(cursor).Id;
  cursor.SwitchToIndex("ByNumDesc");
  EXPECT_FALSE(cursor.RangeActive());
  EXPECT_EQ(cursor.GetRecordCount(), 50u);
  EXPECT_EQ(Current(cursor).Id, id);
  // Coming back to the first index must not bring the old range back.
  cursor.SwitchToIndex("ByName");
  EXPECT_EQ(cursor.GetRecordCount(), 50u);
  EXPECT_EQ(Ids(cursor).size(), 50u);
}

TEST_F(RangeTest, AnotherWritersInsertIntoTheRangeShowsInItsCount) {
  CreateItems();
  TDataCursor& cursor = OpenCursor("ByName");
  TDataCursor& other = OpenCursor();
  FillNumbered(cursor, 30);
  const auto n2 = Record(cursor, 0, "N2", 0);
  cursor.SetRange(false, n2.data(), 1, n2.data(), 1);
  ASSERT_EQ(cursor.GetRecordCount(), 5u);  // 2, 9, 16, 23, 30
  // Goes in through the second cursor's table while the first keeps its range. "N2" lies inside
  // the range and "N9" outside, so the count rises by one, not two.
  Insert(*other.GetTable(), "N2", 99);
  Insert(*other.GetTable(), "N9", 99);
  EXPECT_EQ(cursor.GetRecordCount(), 6u);
  std::vector<std::int32_t> ids = Ids(cursor);
  ASSERT_EQ(ids.size(), 6u);
  // The new N2 row is the last but one inserted. Among equal names the highest auto-increment
  // value comes last, so it has to close the range.
  EXPECT_EQ(ids.back(), Rows[Rows.size() - 2].Id);
}

TEST_F(RangeTest, NaturalOrderHasNoRangesAndNoKeySearch) {
  CreateItems();
  TDataCursor& cursor = OpenCursor();
  FillNumbered(cursor, 10);
  cursor.SwitchToIndexNumber(NaturalOrder);
  const auto key = Record(cursor, 3, "", 0);
  // There is no key to compare with in natural order: the call is accepted but sets no range, and
  // the search below fails even with nearest.
  cursor.SetRange(false, key.data(), 0, key.data(), 0);
  EXPECT_FALSE(cursor.RangeActive());
  EXPECT_EQ(cursor.GetRecordCount(), 10u);
  EXPECT_FALSE(cursor.FindKey(false, key.data(), nullptr, 0, true, 0));
}

TEST_F(RangeTest, CloneKeepsTheRange) {
  CreateItems();
  TDataCursor& cursor = OpenCursor("ByName");
  FillNumbered(cursor, 30);
  const auto n2 = Record(cursor, 0, "N2", 0);
  cursor.SetRange(false, n2.data(), 1, n2.data(), 1);
  const auto clone = cursor.Clone();
  EXPECT_EQ(clone->GetRecordCount(), 5u);
  // Walks the clone and then the original, so the range must hold in both while each is read
  // through.
  EXPECT_EQ(Ids(*clone), Ids(cursor));
}

}  // namespace
}  // namespace korvel::index::testing

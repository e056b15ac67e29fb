// Filters against a model: for a table of a few thousand random records (NULLs, Latin or
// Russian text, every indexed type) and generated filter texts, the cursor's view holds
// exactly the records for which evaluating the expression on each record gives true, whether
// indexes answer the filter or not, in natural and index order, with a range, after the
// cursor's own changes and after another program changed the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "cursor_fixture.h"
#include "engine/errors/engine_error.h"
#include "engine/expressions/exp_token_stack.h"
#include "engine/expressions/expression_checker.h"
#include "engine/expressions/expression_evaluator.h"
#include "engine/expressions/expression_parser.h"
#include "engine/expressions/record_source.h"
#include "engine/storage/child_process.h"
#include "platform/core/date_time.h"
#include "text_1251.h"

namespace korvel::index::testing {
namespace {

using namespace storage;

// Field numbers start at 1, so the descriptor of a field is at its number minus one.
enum : std::uint16_t { fId = 1, fS, fN, fSI, fL, fF, fD, fTM, fTS, fB, fW, fC, fCount = fC };

// Builds an index on one field. It is not unique, because the random values repeat.
TIndexDescriptor IndexOver(const std::string& name, std::uint16_t field, bool descending, bool caseInsensitive,
                           const std::vector<TFieldDescriptor>& fields) {
  TIndexDescriptor index;
  index.SetName(name);
  index.SetUnique(false);
  index.SetDescending(descending);
  index.SetCaseInsensitive(caseInsensitive);
  index.SetFieldCount(1);
  index.SetFieldNumber(0, field);
  index.SetFieldDescending(0, descending);
  // Comes last: the key layout is worked out from the field, direction and case settings made
  // above.
  index.SetKeySize(std::uint16_t(ComputeKeySize(MakeKeyLayout(1, index, fields))));
  return index;
}

// Both variants have the same fields and primary index. The indexed one adds an index for each
// field other than the ID, a second one for S and a text index, so the same filter can be tried
// with and without them.
TTableDefinition FilterTable(std::uint16_t language, bool indexed) {
  TTableDefinition definition;
  auto& fields = definition.Data.Fields;
  fields.push_back(Field(fId, "ID", fldInteger, fldstAutoInc));
  fields.push_back(Field(fS, "S", fldString, fldstNone, 8));
  fields.push_back(Field(fN, "N", fldInteger));
  fields.push_back(Field(fSI, "SI", fldSmallInt));
  fields.push_back(Field(fL, "L", fldLargeInt));
  fields.push_back(Field(fF, "F", fldFloat));
  fields.push_back(Field(fD, "D", fldDate));
  fields.push_back(Field(fTM, "TM", fldTime));
  fields.push_back(Field(fTS, "TS", fldTimeStamp));
  fields.push_back(Field(fB, "B", fldBoolean));
  fields.push_back(Field(fW, "W", fldWord));
  TFieldDescriptor bcd = Field(fC, "C", fldBCD, fldstNone, 0);
  bcd.DeclaredDecimals = 2;
  fields.push_back(bcd);
  // The field list is complete at this point, before the indexes below take their key sizes from
  // it.
  ValidateFieldDefinitions(fields, {});
  definition.Data.LocaleLanguage = language;
  definition.PrimaryIndex = IndexOn("", fId, true, false, fields);
  if (indexed) {
    auto& secondary = definition.SecondaryIndexes;
    secondary.push_back(IndexOver("ByS", fS, false, false, fields));
    secondary.push_back(IndexOver("BySCI", fS, true, true, fields));
    // This is index number 3, counting the primary index as 0. One of the tests selects it by that
    // number, so a new index belongs after it.
    secondary.push_back(IndexOver("ByN", fN, true, false, fields));
    secondary.push_back(IndexOver("BySI", fSI, false, false, fields));
    secondary.push_back(IndexOver("ByL", fL, true, false, fields));
    secondary.push_back(IndexOver("ByF", fF, false, false, fields));
    secondary.push_back(IndexOver("ByD", fD, false, false, fields));
    secondary.push_back(IndexOver("ByTM", fTM, true, false, fields));
    secondary.push_back(IndexOver("ByTS", fTS, false, false, fields));
    secondary.push_back(IndexOver("ByB", fB, false, false, fields));
    secondary.push_back(IndexOver("ByW", fW, false, false, fields));
    secondary.push_back(IndexOver("ByC", fC, false, false, fields));
    // The words of S, for TEXTSEARCH.
    definition.TextIndex.SetFieldNumber(0, fS);
    definition.TextIndex.SetFieldCount(1);
  }
  return definition;
}

// The expression passes on their own, over the table's fields: what a filter must agree with.
class TModelSource final : public sql::TRecordSource {
public:
  // Copies the descriptors, so it does not depend on the cursor they came from. The record image
  // stays empty because Expected passes each image to the evaluation itself, and no blob is
  // offered because the table has no blob field.
  explicit TModelSource(const std::vector<TFieldDescriptor>& fields, std::size_t size) : Fields(fields), Size(size) {}
  const std::vector<TFieldDescriptor>& FieldDescriptors() const override { return Fields; }
  std::size_t RecordSize() const override { return Size; }
  std::span<const std::uint8_t> RecordImage() const override { return {}; }
  bool ReadBlob(const TFieldDescriptor&, std::span<const std::uint8_t>, std::string&) override { return false; }
  std::vector<TFieldDescriptor> Fields;
  std::size_t Size;
};

// The values depend on the seed and on the order of the calls; one extra draw changes everything
// after it.
class TRandomValues {
public:
  TRandomValues(std::mt19937& random, std::uint16_t language) : Random(random) {
    // Few letters in both cases make equal texts, common beginnings and texts differing only in
    // case frequent. In code page 1251 a letter is one byte, so picking a single char cannot split
    // one.
    Letters = language == 0 ? std::string("AaBbCz") : Cp1251("АаБбЯ") + "Bb";
  }
  // Returns 0 to n - 1; n must be above zero, since it is the divisor.
  int Pick(int n) { return int(Random() % unsigned(n)); }
  std::string Text() {
    std::string text;
    // One to four characters: never empty, and well within the eight that S can hold.
    const int length = 1 + Pick(4);
    for (int i = 0; i < length; ++i) text += Letters[std::size_t(Pick(int(Letters.size())))];
    return text;
  }
  std::mt19937& Random;
  std::string Letters;
};

// Does no escaping; the texts used here contain no quotes.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

class FilterModelTest : public CursorTest, public ::testing::WithParamInterface<std::uint16_t> {
protected:
  void SetUp() override {
    CursorTest::SetUp();
    Language = GetParam();
    // The first letter of the name decides whether the table gets the secondary indexes.
    for (const char* name : {"INDEXED", "PLAIN"}) {
      TDataTable* table = nullptr;
      ASSERT_EQ(Directory->CreateTable(name, false, false, FilterTable(Language, name[0] == 'I'), table), 0);
      ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
    }
  }

  TDataCursor& Open(const std::string& name) {
    // The list holds pointers, so the returned reference stays valid when later calls make the
    // list grow.
    Cursors.push_back(std::make_unique<TDataCursor>(*Directory));
    TDataCursor& cursor = *Cursors.back();
    cursor.SetTableName(name);
    cursor.Open();
    return cursor;
  }

  void RandomRecord(TRandomValues& values, std::span<std::uint8_t> image, const std::vector<TFieldDescriptor>& fields) {
    auto maybeNull = [&](std::uint16_t field) {
      // One field in eight becomes NULL. A value of its own is then not drawn, so the number of
      // draws varies from record to record.
      if (values.Pick(8) != 0) return false;
      SetFieldNull(image, fields[field - 1]);
      return true;
    };
    if (!maybeNull(fS)) PutString(image, fields[fS - 1], values.Text());
    if (!maybeNull(fN)) PutInteger(image, fields[fN - 1], values.Pick(41) - 20);
    if (!maybeNull(fSI)) PutInteger(image, fields[fSI - 1], values.Pick(11) - 5);
    // Multiples from -4 to 4 of a number above a billion: the outer ones, such as -4000000028, do
    // not fit in 32 bits.
    if (!maybeNull(fL)) PutInteger(image, fields[fL - 1], (std::int64_t(values.Pick(9)) - 4) * 1'000'000'007LL);
    // Steps of one half from -3.5 to 3.5 are exact in binary, so a filter for equality can match
    // them.
    if (!maybeNull(fF)) PutFloat(image, fields[fF - 1], (values.Pick(15) - 7) * 0.5);
    platform::TDateTime day = 0, time = 0;
    // Day and time are drawn even if the fields turn out NULL; D and TS share the day, TM and TS
    // the time.
    platform::TryEncodeDate(2020, 1, 1 + values.Pick(20), day);
    platform::TryEncodeTime(values.Pick(24), 0, 0, 0, time);
    if (!maybeNull(fD)) PutDate(image, fields[fD - 1], day);
    if (!maybeNull(fTM)) PutTime(image, fields[fTM - 1], time);
    if (!maybeNull(fTS)) PutTimeStamp(image, fields[fTS - 1], day + time);
    if (!maybeNull(fB)) PutBoolean(image, fields[fB - 1], values.Pick(2) == 1);
    if (!maybeNull(fW)) PutInteger(image, fields[fW - 1], values.Pick(11));
    // Uses the same 21 steps as the conditions on C in Atom: 2500 here corresponds to 0.25 in a
    // filter text.
    if (!maybeNull(fC)) PutCurrency(image, fields[fC - 1], (values.Pick(21) - 10) * 2500);
  }

  void Fill(int count, unsigned seed) {
    for (const char* name : {"INDEXED", "PLAIN"}) {
      // Starting again from the same seed gives both tables the same records in the same order.
      // Their record numbers therefore agree, and an expectation worked out on PLAIN also holds
      // for INDEXED.
      std::mt19937 random(seed);
      TRandomValues values(random, Language);
      TDataCursor& cursor = Open(name);
      for (int i = 0; i < count; ++i)
        InsertTestRecord(*cursor.GetTable(), [&](std::span<std::uint8_t> image, const auto& fields) {
          RandomRecord(values, image, fields);
        });
      cursor.Close();
    }
  }

  // One random condition.
  std::string Atom(TRandomValues& v) {
    static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
    const std::string op = ops[v.Pick(6)];
    // Gives the days 10 to 29 while the records end at day 20, so some conditions lie beyond the
    // data.
    auto dateText = [&] { return "'2020-01-" + std::string(1, char('0' + 1 + v.Pick(2))) + std::to_string(v.Pick(10)) + "'"; };
    auto timeText = [&] {
      const int h = v.Pick(24);
      // Pads the hour to two digits: 7 becomes '07:00:00'.
      return std::string("'") + (h < 10 ? "0" : "") + std::to_string(h) + ":00:00'";
    };
    // The constants come from much the same ranges as the values in RandomRecord, so that
    // comparisons often meet an equal value and not just smaller or larger ones.
    switch (v.Pick(16)) {
      case 0: return "S " + op + " " + Quoted(v.Text());
      // The constant stands on the left, so an index search has to turn the comparison round: 'a'
      // < S means S > 'a'.
      case 1: return Quoted(v.Text()) + " " + op + " S";
      case 2: return "N " + op + " " + std::to_string(v.Pick(41) - 20);
      case 3: return "SI " + op + " " + std::to_string(v.Pick(11) - 5);
      case 4: return "L " + op + " " + std::to_string((std::int64_t(v.Pick(9)) - 4) * 1'000'000'007LL);
      case 5: return "F " + op + " " + std::to_string((v.Pick(15) - 7) * 0.5);
      case 6: return "D " + op + " " + dateText();
      case 7: return "TM " + op + " " + timeText();
      case 8: return std::string("B = ") + (v.Pick(2) ? "TRUE" : "FALSE");
      case 9: return "W " + op + " " + std::to_string(v.Pick(11));
      case 10: return "C " + op + " " + std::to_string((v.Pick(21) - 10) * 0.25);
      case 11: {
        // The only condition on TS; its values are otherwise not compared.
        const char* fields[] = {"S", "N", "D", "B", "C", "TS", "F"};
        return std::string(fields[v.Pick(7)]) + (v.Pick(2) ? " IS NULL" : " IS NOT NULL");
      }
      case 12: {
        std::string text = std::string(v.Pick(2) ? "N NOT IN (" : "N IN (");
        // One to four values, possibly with repeats, which must not make a record appear twice.
        for (int i = 0, n = 1 + v.Pick(4); i < n; ++i) text += (i ? ", " : "") + std::to_string(v.Pick(41) - 20);
        return text + ")";
      }
      case 13: {
        // The numbers for N are put in order, while the two texts for S are not, so a BETWEEN on S
        // may describe an empty range.
        const int a = v.Pick(41) - 20, b = v.Pick(41) - 20;
        if (v.Pick(2)) return "S " + std::string(v.Pick(2) ? "NOT " : "") + "BETWEEN " + Quoted(v.Text()) + " AND " + Quoted(v.Text());
        return "N " + std::string(v.Pick(2) ? "NOT " : "") + "BETWEEN " + std::to_string(std::min(a, b)) + " AND " +
               std::to_string(std::max(a, b));
      }
      case 14: {
        std::string text = v.Text();
        switch (v.Pick(5)) {
          case 0: return "S LIKE " + Quoted(text.substr(0, 1 + v.Pick(2)) + "%");
          case 1: return "S LIKE " + Quoted("%" + text.substr(0, 1) + "%");
          // A star at the end of the constant asks for a partial comparison, which the option
          // NoPartialCompare affects. The same text can therefore give different records from one
          // pass to the next.
          case 2: return "S = " + Quoted(text.substr(0, 1 + v.Pick(2)) + "*");
          case 3: return "TEXTSEARCH(" + Quoted(text.substr(0, 2) + (v.Pick(2) ? "*" : "")) + " IN S)";
          default: return "S <> " + Quoted(text.substr(0, 1) + "*");
        }
      }
      default: {
        std::string text = v.Text();
        // Turns the small letters of the plain alphabet into capitals, so aBz becomes ABZ, a
        // constant that UPPER(S) can equal.
        for (char& c : text) c = c == 'a' ? 'A' : c == 'b' ? 'B' : c == 'z' ? 'Z' : c;
        // One time in three the text keeps its mixed case, covering constants with small letters
        // that UPPER(S) cannot equal.
        if (v.Pick(3) == 0) return "UPPER(S) " + op + " " + Quoted(v.Text());
        return "UPPER(S) " + op + " " + Quoted(Language == 0 ? text : v.Text());
      }
    }
  }

  std::string FilterText(TRandomValues& v) {
    // Two of the six cases give a single condition. The others combine conditions, where a NULL
    // field makes NOT, AND and OR harder to answer from an index.
    switch (v.Pick(6)) {
      case 0:
      case 1: return Atom(v);
      case 2: return "NOT (" + Atom(v) + ")";
      case 3: return Atom(v) + " AND " + Atom(v);
      case 4: return Atom(v) + " OR " + Atom(v);
      default: return "(" + Atom(v) + " OR " + Atom(v) + ") AND NOT " + Atom(v);
    }
  }

  //! The live records, in natural order, that the expression passes when evaluated one by one.
  std::vector<std::uint32_t> Expected(TDataCursor& plain, const std::string& text, const TFilterOptions& options) {
    // Must outlive the columns, which are made from it and used until the last record has been
    // evaluated.
    TModelSource source(plain.GetFieldDescriptors(), plain.GetRecordSize());
    sql::TRecordColumns columns(source);
    sql::TExpressionParser parser;
    parser.SetText(text);
    parser.NextToken();
    std::unique_ptr<sql::TExpToken, sql::TTreeReleaser> tree(parser.ParseExpression(sql::FilterParseFlags));
    // The tree is checked against the columns before it is compiled with the same options the
    // filter under test gets.
    sql::CheckFilterExpression("", "T", &columns, tree.get());
    std::unique_ptr<sql::TExpToken, sql::TTreeReleaser> compiled(sql::CompileExpression(
        tree.get(), &columns, options.NoPartialCompare, options.CaseInsensitive, 0, Language));
    std::vector<std::uint32_t> records;
    // Uses the kept images if there are any; otherwise the records are read again, so that changes
    // to the table show in the result.
    if (!KeptRecords.empty()) {
      for (const auto& [record, image] : KeptRecords)
        if (sql::EvaluateCondition(compiled.get(), image.data(), &columns, 0, Language)) records.push_back(record);
      return records;
    }
    std::vector<std::uint8_t> image(plain.GetRecordSize());
    plain.SwitchToIndexNumber(NaturalOrder);
    plain.First();
    while (plain.GetNextRecord(image.data()) == 0)
      if (sql::EvaluateCondition(compiled.get(), image.data(), &columns, 0, Language))
        records.push_back(plain.GetPhysicalRecordNumber());
    return records;
  }

  //! For a test that changes no record: the model reads the records once and keeps them, and
  //! each index's order is read once; the views under test are read afresh every time.
  void KeepRecords(TDataCursor& plain) {
    KeptRecords.clear();
    std::vector<std::uint8_t> image(plain.GetRecordSize());
    plain.SwitchToIndexNumber(NaturalOrder);
    plain.First();
    while (plain.GetNextRecord(image.data()) == 0) KeptRecords.emplace_back(plain.GetPhysicalRecordNumber(), image);
    // From here on IndexOrder may reuse an order it has read, which holds only while the table
    // stays unchanged.
    KeepOrders = true;
  }

  // Returns the physical record numbers in the cursor's current order and leaves the cursor behind
  // the last record.
  static std::vector<std::uint32_t> View(TDataCursor& cursor) {
    std::vector<std::uint32_t> records;
    cursor.First();
    while (cursor.GetNextRecord() == 0) records.push_back(cursor.GetPhysicalRecordNumber());
    return records;
  }

  static std::vector<std::uint32_t> Sorted(std::vector<std::uint32_t> records) {
    std::sort(records.begin(), records.end());
    return records;
  }

  //! The view of `cursor` in natural order, in an index's order and with a range, against the
  //! expectation; returns the filter's rating.
  void ExpectView(TDataCursor& cursor, const std::vector<std::uint32_t>& expected, const std::string& text) {
    SCOPED_TRACE(text);
    cursor.SwitchToIndexNumber(NaturalOrder);
    ASSERT_EQ(View(cursor), expected);
    ASSERT_EQ(cursor.GetRecordCount(), expected.size());
    if (!expected.empty()) {
      // Checks a jump into the middle. With nine records k is 4, so record number 5 must be
      // expected[4].
      const std::size_t k = expected.size() / 2;
      ASSERT_TRUE(cursor.SetRecordNumber(std::uint32_t(k + 1)));
      ASSERT_EQ(cursor.GetPhysicalRecordNumber(), expected[k]);
      ASSERT_EQ(cursor.GetRecordNumber(), k + 1);
    }
    // Index order: the same records, in the order of the unfiltered index.
    cursor.SwitchToIndex(HasIndexes(cursor) ? "ByN" : "");
    const std::vector<std::uint32_t> inOrder = View(cursor);
    // Natural order goes by record number, so sorting the index view must give the expected list
    // again.
    ASSERT_EQ(Sorted(inOrder), expected);
    ASSERT_EQ(cursor.GetRecordCount(), expected.size());
    std::vector<std::uint32_t> order = IndexOrder(cursor);
    std::vector<std::uint32_t> filteredOrder;
    // Picks the wanted records out of the unfiltered index order. This gives an exact sequence to
    // compare with, even among records that have the same N.
    const std::set<std::uint32_t> wanted(expected.begin(), expected.end());
    for (std::uint32_t record : order)
      if (wanted.count(record)) filteredOrder.push_back(record);
    ASSERT_EQ(inOrder, filteredOrder);
    if (!inOrder.empty()) {
      // Record numbers count the view's entries in the index's order.
      const std::size_t k = inOrder.size() / 3;
      ASSERT_TRUE(cursor.SetRecordNumber(std::uint32_t(k + 1)));
      ASSERT_EQ(cursor.GetPhysicalRecordNumber(), inOrder[k]);
      ASSERT_EQ(cursor.GetRecordNumber(), k + 1);
      // One past the number of records in the view must be refused, although the table itself may
      // hold more.
      ASSERT_FALSE(cursor.SetRecordNumber(std::uint32_t(inOrder.size() + 1)));
      // Moving one by one, forward and back, the numbers follow.
      cursor.First();
      for (std::size_t i = 0; i < inOrder.size(); ++i) {
        ASSERT_EQ(cursor.GetNextRecord(), 0);
        ASSERT_EQ(cursor.GetRecordNumber(), i + 1);
      }
      // Runs off the end, so that the first step back below returns the last record.
      ASSERT_NE(cursor.GetNextRecord(), 0);
      for (std::size_t i = inOrder.size(); i-- > 0;) {
        ASSERT_EQ(cursor.GetPriorRecord(), 0);
        ASSERT_EQ(cursor.GetRecordNumber(), i + 1);
      }
    }
    // With a range over N from -5 to 5 (of ByN, or of the primary key's IDs on the plain table).
    if (HasIndexes(cursor)) {
      // Zeroed images in which only N is filled in; the range below compares just the first key
      // field.
      std::vector<std::uint8_t> low(cursor.GetRecordSize()), high(cursor.GetRecordSize());
      const auto& fields = cursor.GetFieldDescriptors();
      // ByN is descending: its start is the higher value.
      PutInteger(low, fields[fN - 1], 5);
      PutInteger(high, fields[fN - 1], -5);
      cursor.SetRange(false, low.data(), 1, high.data(), 1);
      std::vector<std::uint32_t> ranged;
      for (std::uint32_t record : filteredOrder) {
        // Records without a value in N lie outside the range and are left out. The values come
        // from CacheN, which must have run for this table.
        const std::optional<std::int64_t> n = NOf(cursor, record);
        if (n && *n >= -5 && *n <= 5) ranged.push_back(record);
      }
      ASSERT_EQ(View(cursor), ranged);
      ASSERT_EQ(cursor.GetRecordCount(), ranged.size());
      // Otherwise the range would also narrow the views of the filters that follow.
      cursor.CancelRange();
    }
  }

  // Goes by the name given to Open, so it fits the two tables SetUp creates.
  static bool HasIndexes(TDataCursor& cursor) { return cursor.GetTableName() == "INDEXED"; }

  std::vector<std::uint32_t> IndexOrder(TDataCursor& cursor) {
    const auto key = std::pair(cursor.GetTableName(), int(cursor.GetIndexNumber()));
    if (KeepOrders) {
      if (const auto kept = KeptOrders.find(key); kept != KeptOrders.end()) return kept->second;
    }
    // A second cursor without filters, in the same index.
    TDataCursor& plain = Open(cursor.GetTableName());
    plain.SwitchToIndexNumber(cursor.GetIndexNumber());
    std::vector<std::uint32_t> order = View(plain);
    // The closed cursor stays in the list, but its table is not held open any longer.
    plain.Close();
    if (KeepOrders) KeptOrders[key] = order;
    return order;
  }

  std::optional<std::int64_t> NOf(TDataCursor& cursor, std::uint32_t record) {
    // A record number beyond the cache counts as having no value, like a NULL.
    if (NCache.size() <= record) return std::nullopt;
    (void)cursor;
    return NCache[record];
  }

  // Takes just the table name from the cursor and reads through one of its own, so neither a
  // filter nor the position of the given cursor matters.
  void CacheN(TDataCursor& cursor) {
    NCache.clear();
    TDataCursor& plain = Open(cursor.GetTableName());
    plain.SwitchToIndexNumber(NaturalOrder);
    std::vector<std::uint8_t> image(plain.GetRecordSize());
    plain.First();
    while (plain.GetNextRecord(image.data()) == 0) {
      const std::uint32_t record = plain.GetPhysicalRecordNumber();
      // The list is indexed by record number and grows as needed; numbers that are skipped stay
      // without a value.
      if (NCache.size() <= record) NCache.resize(record + 1);
      NCache[record] = GetInteger(std::span<const std::uint8_t>(image.data(), image.size()), plain.GetFieldDescriptors()[fN - 1]);
    }
    plain.Close();
  }

  std::uint16_t Language = 0;
  std::vector<std::optional<std::int64_t>> NCache;
  // Record numbers with their images, in natural order. While it is empty, Expected reads the
  // table.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> KeptRecords;
  bool KeepOrders = false;
  // Unfiltered orders by table name and index number, used only while KeepOrders is set.
  std::map<std::pair<std::string, int>, std::vector<std::uint32_t>> KeptOrders;
};

constexpr int ModelRecords = 2500;
constexpr int ModelFilters = 150;

TEST_P(FilterModelTest, TheViewHoldsWhatEvaluatingEachRecordGivesWithAndWithoutIndexes) {
  Fill(ModelRecords, 3);
  TDataCursor& indexed = Open("INDEXED");
  TDataCursor& plain = Open("PLAIN");
  // A third cursor, never filtered, supplies the model's records, so the filters under test cannot
  // influence the expectation.
  TDataCursor& model = Open("PLAIN");
  CacheN(indexed);
  // This test changes nothing after Fill, so one reading serves all the filters.
  KeepRecords(model);
  std::mt19937 random(17);
  TRandomValues values(random, Language);
  int optimised = 0;
  for (int i = 0; i < ModelFilters; ++i) {
    const std::string text = FilterText(values);
    TFilterOptions options;
    // About a quarter of the filters ignore case, an eighth compare without partial matches and
    // half use estimates.
    options.CaseInsensitive = values.Pick(4) == 0;
    options.NoPartialCompare = values.Pick(8) == 0;
    options.UseEstimates = values.Pick(2) == 0;
    const std::vector<std::uint32_t> expected = Expected(model, text, options);
    for (TDataCursor* cursor : {&indexed, &plain}) {
      const TFilterHandle handle = cursor->AddFilter(text, options);
      cursor->ActivateFilter(handle);
      // A level above zero means that indexes answer at least part of the filter.
      if (cursor == &indexed && cursor->GetFilterOptimizeLevel(handle) > 0) ++optimised;
      ExpectView(*cursor, expected, text + (cursor == &indexed ? " (indexed)" : " (plain)"));
      cursor->DropFilter(handle);
      // A failed ASSERT in ExpectView leaves only that function, so the test has to stop here
      // itself.
      if (HasFailure()) return;
    }
  }
  // The generated conditions reach the indexes most of the time.
  EXPECT_GT(optimised, ModelFilters / 2);
}

TEST_P(FilterModelTest, TheViewFollowsTheCursorsOwnChangesAndAnotherProgramsChanges) {
  Fill(600, 8);
  TDataCursor& indexed = Open("INDEXED");
  // Reads the same table, since the changes go to INDEXED alone. No records are kept here, so
  // Expected reads them anew each time.
  TDataCursor& model = Open("INDEXED");
  std::mt19937 random(23);
  TRandomValues values(random, Language);
  for (int round = 0; round < 12; ++round) {
    const std::string text = FilterText(values);
    SCOPED_TRACE(text);
    const TFilterHandle handle = indexed.AddFilter(text);
    indexed.ActivateFilter(handle);
    // Odd rounds make the changes in natural order, even rounds in ByN, where a new N also moves
    // the record within the view.
    indexed.SwitchToIndexNumber(round % 2 ? NaturalOrder : std::uint8_t(3));
    // Inserts, changes and deletes through the filtered cursor.
    std::vector<std::uint8_t> record(indexed.GetRecordSize());
    for (int change = 0; change < 30; ++change) {
      const int kind = values.Pick(3);
      // With an empty view there is nothing to modify or delete, and Pick(0) below would divide by
      // zero.
      if (kind == 0 || indexed.GetRecordCount() == 0) {
        indexed.InitRecord(record.data());
        RandomRecord(values, record, indexed.GetFieldDescriptors());
        indexed.InsertRecord(record.data());
      } else {
        // Chooses among the records in the view, counting from 1. The count is asked for anew
        // because the previous change may have moved a record into or out of the view.
        indexed.SetRecordNumber(1 + std::uint32_t(values.Pick(int(indexed.GetRecordCount()))));
        ASSERT_EQ(indexed.GetCurrentRecord(record.data()), 0);
        // Reads the record a second time with the flag set, as preparation for the modify or
        // delete that follows.
        ASSERT_EQ(indexed.GetCurrentRecord(record.data(), true), 0);
        if (kind == 1) {
          std::vector<std::uint8_t> fresh(indexed.GetRecordSize());
          RandomRecord(values, fresh, indexed.GetFieldDescriptors());
          // Replaces what lies after the first RecAutoInc + 4 bytes. Those leading bytes stay as
          // read from the table, because fresh has only zeros to offer there.
          std::memcpy(record.data() + RecAutoInc + 4, fresh.data() + RecAutoInc + 4, record.size() - RecAutoInc - 4);
          indexed.ModifyRecord(record.data());
        } else {
          indexed.DeleteRecord(record.data());
        }
      }
    }
    // Default options, to match the filter, which was added without options of its own.
    std::vector<std::uint32_t> expected = Expected(model, text, {});
    // The expected numbers are in natural order, so the view has to be read in that order too.
    indexed.SwitchToIndexNumber(NaturalOrder);
    ASSERT_EQ(View(indexed), expected);
    ASSERT_EQ(indexed.GetRecordCount(), expected.size());

    // Another program changes the table; the filtered cursor sees it at its next operation.
    storage::testing::TChildProcess writer([&](storage::testing::TChildProcess&) {
      // The child opens a session of its own, so its changes reach the parent through the files.
      storage::TDataSession session;
      storage::TDataDirectory& directory = session.OpenDirectory("DB", Dir);
      TDataCursor cursor(directory);
      cursor.SetTableName("INDEXED");
      cursor.Open();
      // Another seed in each round, so the child does not insert the same rows again.
      std::mt19937 childRandom(100 + round);
      TRandomValues childValues(childRandom, Language);
      std::vector<std::uint8_t> image(cursor.GetRecordSize());
      for (int i = 0; i < 20; ++i) {
        cursor.InitRecord(image.data());
        RandomRecord(childValues, image, cursor.GetFieldDescriptors());
        cursor.InsertRecord(image.data());
      }
      cursor.First();
      // Deletes up to ten records from the front. If one cannot be read for the delete, the child
      // returns 3 and the wait in the parent fails.
      for (int i = 0; i < 10 && cursor.GetNextRecord(image.data()) == 0; ++i) {
        if (cursor.GetCurrentRecord(image.data(), true) != 0) return 3;
        cursor.DeleteRecord(image.data());
      }
      cursor.Close();
      return 0;
    });
    // The child must be finished before the model is read; otherwise the two views could be of
    // different states.
    ASSERT_EQ(writer.Wait(), 0);
    // Only the model is refreshed. The filtered cursor gets no such help and must notice the
    // change by itself.
    model.Refresh();
    expected = Expected(model, text, {});
    indexed.SwitchToIndexNumber(NaturalOrder);
    ASSERT_EQ(View(indexed), expected);
    ASSERT_EQ(indexed.GetRecordCount(), expected.size());
    // The next round adds a filter of its own, which would otherwise be combined with this one.
    indexed.DropFilter(handle);
  }
}

// Language 0 runs with the plain alphabet and 1049 with Russian letters; the function gives the
// two runs readable names.
INSTANTIATE_TEST_SUITE_P(WithoutAndWithLocale, FilterModelTest, ::testing::Values(std::uint16_t(0), std::uint16_t(1049)),
                         [](const auto& test) { return test.param == 0 ? "NoLocale" : "Russian"; });

}  // namespace
}  // namespace korvel::index::testing

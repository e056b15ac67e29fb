/*
 * Runs the comparison workloads on the engine through its session and cursor API, with Sql going
 * through its query statement instead. Create or Open has to come first: both connect a session to
 * the directory and leave one main cursor on the item table, along with two record images that the
 * methods share, Buffer for the current row and Search for keys. A workload method chooses an
 * index or natural order where it needs one, loops within the limits of the plan or deadline, and
 * returns an operation count with a checksum of what it touched. TBatch splits changes into
 * transactions, and TTableReadLock spans the longer scans. The word table and the MAN table are
 * extra tables in the same directory, built when they do not exist yet.
 */
#include "bench/compare/engine_backend.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/api/cursor.h"
#include "engine/api/errors.h"
#include "engine/api/field_types.h"
#include "engine/api/session.h"
#include "engine/api/sql_statement.h"
#include "engine/api/table_definition.h"

namespace korvel::compare {
namespace {

using storage::TFieldDescriptor;

constexpr const char* TableName = "PREDMETY";
constexpr const char* TypeIndex = "NumTipPredm_Index";
constexpr const char* NameIndex = "NamePredm_Index";
// The program's tables are Russian.
constexpr std::uint16_t RussianLanguage = 0x0419;

// Field numbers of the item table, 1-based as the cursor counts them.
enum : std::uint16_t { fType = 1, fId, fName, fCode, fMemo, fLent, fDate };
// The word table: the rows' ids and memos.
constexpr const char* WordTableName = "SLOVA";
enum : std::uint16_t { fWordId = 1, fWordMemo };

// Builds a column description from the parts a table definition needs; offsets and stored sizes
// are not set here. Inside TEngineBackend the one-argument member of the same name hides this
// function, so calls from there must be qualified.
TFieldDescriptor Field(std::uint16_t number, const char* name, std::uint8_t type, std::uint8_t size,
                       std::uint8_t subType) {
  TFieldDescriptor field;
  field.FieldNo = number;
  field.FieldName = name;
  field.FieldType = type;
  field.DeclaredSize = size;
  field.SubType = subType;
  return field;
}

// Describes an index over a single column. The key size is computed from the descriptor itself, so
// the field count and field number have to be set before it.
index::TIndexDescriptor IndexOn(const std::string& name, std::uint16_t field, bool unique,
                                const std::vector<TFieldDescriptor>& fields) {
  index::TIndexDescriptor descriptor;
  descriptor.SetName(name);
  descriptor.SetUnique(unique);
  descriptor.SetFieldCount(1);
  descriptor.SetFieldNumber(0, field);
  descriptor.SetKeySize(std::uint16_t(index::ComputeKeySize(index::MakeKeyLayout(0, descriptor, fields))));
  return descriptor;
}

storage::TTableDefinition ItemDefinition() {
  using namespace storage;
  TTableDefinition definition;
  // A reference into the definition, so the validation and the index descriptions below work on
  // the very list that CreateTable receives.
  auto& fields = definition.Data.Fields;
  fields = {
      Field(fType, "NumTipPredm", fldInteger, 0, fldstNone), Field(fId, "NumPredm", fldInteger, 0, fldstAutoInc),
      Field(fName, "NamePredm", fldString, 50, fldstNone),   Field(fCode, "KodPredm", fldLargeInt, 0, fldstNone),
      Field(fMemo, "KommentPredm", fldBlob, 0, fldstMemo),   Field(fLent, "VziatPredm", fldBoolean, 0, fldstNone),
      Field(fDate, "DataPredm", fldDate, 0, fldstNone),
  };
  ValidateFieldDefinitions(fields, {});
  definition.Data.LocaleLanguage = RussianLanguage;
  // The primary index has an empty name and is reached by number: SwitchToIndexNumber(0) selects
  // it, and SeekId depends on that. The two secondary indexes are reached by name.
  definition.PrimaryIndex = IndexOn("", fId, true, fields);
  definition.SecondaryIndexes.push_back(IndexOn(TypeIndex, fType, false, fields));
  definition.SecondaryIndexes.push_back(IndexOn(NameIndex, fName, false, fields));
  return definition;
}

storage::TTableDefinition WordDefinition() {
  using namespace storage;
  TTableDefinition definition;
  auto& fields = definition.Data.Fields;
  fields = {Field(fWordId, "NumPredm", fldInteger, 0, fldstAutoInc), Field(fWordMemo, "KommentPredm", fldBlob, 0, fldstMemo)};
  ValidateFieldDefinitions(fields, {});
  definition.Data.LocaleLanguage = RussianLanguage;
  definition.PrimaryIndex = IndexOn("", fWordId, true, fields);
  // The text index covers the memo column, the field that TextSearchRecords is later asked to
  // search.
  definition.TextIndex.SetFieldCount(1);
  definition.TextIndex.SetFieldNumber(0, fWordMemo);
  return definition;
}

class TEngineBackend final : public TBackend {
public:
  TEngineBackend(std::string directory, const storage::TSessionSettings& settings, std::string name)
      : Path(std::move(directory)), Settings(settings), Name_(std::move(name)) {}
  // Close tests each pointer and clears it, so destroying a backend that was already closed, or
  // never opened, does nothing more.
  ~TEngineBackend() override { Close(); }

  std::string Name() const override { return Name_; }

  void Create() override {
    Connect();
    storage::TDataTable* table = nullptr;
    // CreateTable hands back an open table through the last argument. It is closed again straight
    // away, and OpenCursor then opens the table by name just as Open does for an existing one.
    RaiseIfFailed(Directory->CreateTable(TableName, false, false, ItemDefinition(), table), TableName,
                  Directory->DisplayName());
    RaiseIfFailed(Directory->CloseTable(table, false, false, false), TableName, Directory->DisplayName());
    OpenCursor();
  }

  void Open() override {
    Connect();
    OpenCursor();
  }

  // The order matters: both cursors were built on the directory, and the directory belongs to the
  // session, so they go from the innermost outwards. Directory is a plain pointer into the session
  // and must be cleared before the session is destroyed.
  void Close() override {
    if (Words) Words->Close();
    Words.reset();
    if (Cursor) Cursor->Close();
    Cursor.reset();
    if (Directory) Session->CloseDirectory(*Directory);
    Directory = nullptr;
    Session.reset();
  }

  // Adds rows 1 to plan.Rows, each made from the seed and its number. The id is not set by
  // FillImage; it is an auto-increment column, and the checksum adds the value read back from the
  // record header after the insert. Three rows numbered 1, 2 and 3 would give a Check of 6.
  TResult Insert(const TPlan& plan) override {
    TResult result;
    TItem item;
    TBatch batch(*this, plan);
    for (std::uint32_t i = 1; i <= plan.Rows && !plan.Expired(i); ++i) {
      MakeItem(plan.Seed, std::int32_t(i), item);
      Cursor->InitRecord(Buffer.data());
      FillImage(Buffer.data(), item);
      std::uint32_t size = 0;
      // The memo is written through the blob calls into the same record image before InsertRecord,
      // so the row is stored together with its memo.
      Check(Cursor->OpenBlob(fMemo, Buffer.data(), index::TDataCursor::bomReadWrite, size));
      Check(Cursor->WriteBlob(fMemo, Buffer.data(), 0, item.MemoLength, item.Memo));
      Cursor->InsertRecord(Buffer.data(), false);
      result.Check += std::uint64_t(storage::LoadLE<std::int32_t>(Buffer.data() + storage::RecAutoInc));
      ++result.Operations;
      batch.Changed();
    }
    return result;
  }

  TResult PointLookups(const TPlan& plan) override {
    Cursor->SwitchToIndexNumber(0);
    TResult result;
    // The modulo restarts the permutation when there are more lookups than rows: with 1000 rows,
    // lookup 1000 asks for the same id as lookup 0. It also means plan.Rows must not be zero. A
    // missing id still counts as an operation but adds nothing to the checksum.
    for (std::uint32_t i = 0; i < plan.Lookups && !plan.Expired(i); ++i) {
      if (SeekId(PermutedId(plan.Seed, 1, plan.Rows, i % plan.Rows))) result.Check += RowCheck(Buffer.data());
      ++result.Operations;
    }
    return result;
  }

  TResult NameLookups(const TPlan& plan) override {
    Cursor->SwitchToIndex(NameIndex);
    const TFieldDescriptor& name = Field(fName);
    TResult result;
    TItem item;
    for (std::uint32_t i = 0; i < plan.Lookups && !plan.Expired(i); ++i) {
      MakeItem(plan.Seed, PermutedId(plan.Seed, 2, plan.Rows, i % plan.Rows), item);
      // Search is compared byte for byte below, so nothing of an earlier, longer name may remain
      // in it.
      ClearSearch();
      storage::PutString(SearchSpan(), name, std::string_view(item.Name, item.NameLength));
      if (Cursor->FindKey(false, Search.data(), Buffer.data(), 0, false, 0)) {
        // Every row of that name, as the SQL query returns them.
        do {
          result.Check += RowCheck(Buffer.data());
        } while (Cursor->GetNextRecord(Buffer.data()) == 0 &&
                 std::memcmp(Buffer.data() + name.RecordOffset, Search.data() + name.RecordOffset,
                             1 + name.StoredSize) == 0);
      }
      ++result.Operations;
    }
    return result;
  }

  TResult IndexScan(const TPlan& plan) override {
    Cursor->SwitchToIndex(NameIndex);
    TResult result;
    TTableReadLock lock(*Cursor);
    Cursor->First();
    // GetNextRecord fetches the first row too; First only rewinds the cursor. A nonzero result
    // ends the scan.
    while (!plan.Expired(result.Operations) && Cursor->GetNextRecord(Buffer.data()) == 0) {
      result.Check += RowCheck(Buffer.data());
      ++result.Operations;
    }
    return result;
  }

  TResult RangeScans(const TPlan& plan) override {
    Cursor->SwitchToIndex(TypeIndex);
    TResult result;
    for (std::uint32_t i = 0; i < plan.RangeScans; ++i) {
      TTableReadLock lock(*Cursor);
      ClearSearch();
      // The remainder runs from 0 to TypeCount - 1, so adding 1 gives a type from 1 to TypeCount.
      storage::PutInteger(SearchSpan(), Field(fType), std::int32_t(1 + Mix(plan.Seed, 5, i) % TypeCount));
      // The same image serves as both ends of the range, which narrows the scan to the rows of one
      // type. The lock is taken anew for each range and released between them.
      Cursor->SetRange(false, Search.data(), 0, Search.data(), 0);
      Cursor->First();
      while (Cursor->GetNextRecord(Buffer.data()) == 0) {
        result.Check += RowCheck(Buffer.data());
        ++result.Operations;
      }
    }
    return result;
  }

  TResult Filter(const TPlan& plan, TFilterKind kind, bool count) override {
    // The filtered view in natural order, as a dataset with a filter text shows it.
    Cursor->SwitchToIndexNumber(index::NaturalOrder);
    TResult result;
    // The first filter runs even when the deadline has already passed, so a slow table still
    // yields a result; later ones start only while time is left.
    for (std::uint32_t i = 0; i < plan.Filters && (i == 0 || TClock::now() < plan.Deadline); ++i) {
      TTableReadLock lock(*Cursor);
      const std::int32_t type = FilterType(plan.Seed, kind, i);
      std::string text;
      switch (kind) {
        case TFilterKind::Equal: text = "NumTipPredm = " + std::to_string(type); break;
        case TFilterKind::Range:
          // BETWEEN includes both ends, so the range spans five types: type 3 gives BETWEEN 3 AND
          // 7.
          text = "NumTipPredm BETWEEN " + std::to_string(type) + " AND " + std::to_string(type + 4);
          break;
        case TFilterKind::Unindexed: text = "KodPredm < " + std::to_string(FilterCode(i)); break;
        case TFilterKind::And: text = "NumTipPredm = " + std::to_string(type) + " AND VziatPredm = TRUE"; break;
      }
      const index::TFilterHandle filter = Cursor->AddFilter(text);
      Cursor->ActivateFilter(filter);
      // Counting is one operation per filter, whatever the count; reading is one operation per row
      // returned.
      if (count) {
        result.Check += Cursor->GetRecordCount();
        ++result.Operations;
      } else {
        Cursor->First();
        while (Cursor->GetNextRecord(Buffer.data()) == 0) {
          result.Check += RowCheck(Buffer.data());
          ++result.Operations;
        }
      }
      // Each pass adds its own filter, so it has to be dropped before the next one or the
      // conditions would pile up on the cursor.
      Cursor->DropFilter(filter);
    }
    return result;
  }

  TResult ReadMemos(const TPlan& plan) override {
    Cursor->SwitchToIndexNumber(index::NaturalOrder);
    TResult result;
    char memo[1024];
    TTableReadLock lock(*Cursor);
    Cursor->First();
    while (!plan.Expired(result.Operations) && Cursor->GetNextRecord(Buffer.data()) == 0) {
      std::uint32_t size = 0, read = 0;
      Check(Cursor->OpenBlob(fMemo, Buffer.data(), index::TDataCursor::bomReadOnly, size));
      if (size > 0) {
        // At most 1024 bytes of a memo are read, the size of the local buffer. The checksum takes
        // the number of bytes read plus the last byte: 300 bytes ending in "a" (97) add 397. An
        // empty memo adds nothing but still counts as an operation.
        Check(Cursor->ReadBlob(fMemo, Buffer.data(), 0, std::min<std::uint32_t>(size, sizeof memo), memo, read));
        if (read > 0) result.Check += read + std::uint8_t(memo[read - 1]);
      }
      Check(Cursor->CloseBlob(fMemo, Buffer.data()));
      ++result.Operations;
    }
    return result;
  }

  void Prepare(TWorkload workload, const TPlan& plan) override {
    // Builds the word table ahead of the searches, so that WordSearches finds it ready instead of
    // building it on its first call.
    if (workload == TWorkload::WordSearch) WordTable(plan);
  }

  TResult WordSearches(const TPlan& plan) override {
    index::TDataCursor& words = WordTable(plan);
    storage::TRecordsBitmap found;
    TResult result;
    for (std::uint32_t i = 0; i < plan.WordSearches; ++i) {
      // Every memo has words, so no search is of stop words only.
      if (!words.TextSearchRecords(WordQuery(plan.Seed, i), fWordMemo, found))
        throw std::runtime_error("a word search named no word");
      // Rows were added in id order to a new table: the record number is the id.
      std::uint32_t record = 0, ordinal = 0;
      while (found.FindNext(record, 1, ordinal)) result.Check += 1 + std::uint64_t(record);
      ++result.Operations;
    }
    return result;
  }

  // Reads from wherever the cursor stands, without choosing an index or rewinding, so it gives the
  // first row only on a cursor that has not been moved. The operation is counted even if no row
  // comes back.
  TResult ReadFirst() override {
    TResult result;
    if (Cursor->GetNextRecord(Buffer.data()) == 0) result.Check = RowCheck(Buffer.data());
    result.Operations = 1;
    return result;
  }

  //! Without LockTable: the read lock of the whole scan would keep the writer out until it ends.
  TResult ScanUntil(TClock::time_point deadline) override {
    Cursor->SwitchToIndexNumber(0);
    TResult result;
    while (TClock::now() < deadline) {
      Cursor->First();
      while (Cursor->GetNextRecord(Buffer.data()) == 0) {
        result.Check += RowCheck(Buffer.data());
        // The clock is looked at once in 256 rows to keep its cost out of the scan. The break
        // leaves only the inner loop; the outer condition then ends the method. If the table runs
        // out first, the scan starts over from the beginning.
        if (++result.Operations % 256 == 0 && TClock::now() >= deadline) break;
      }
    }
    return result;
  }

  TResult UpdateUntil(const TPlan& plan, TClock::time_point deadline) override {
    Cursor->SwitchToIndexNumber(0);
    TResult result;
    TBatch batch(*this, plan);
    for (std::uint32_t i = 0; TClock::now() < deadline; ++i) {
      // Ids are taken again once all rows have had their turn. The permutation number (3) and the
      // round (1) differ from those of Updates (4 and 2), so the two methods visit rows in
      // different orders and ask for different rounds of values.
      result.Check += UpdateOne(plan, PermutedId(plan.Seed, 3, plan.Rows, i % plan.Rows), 1);
      ++result.Operations;
      batch.Changed();
    }
    return result;
  }

  TResult Updates(const TPlan& plan) override {
    Cursor->SwitchToIndexNumber(0);
    TResult result;
    TBatch batch(*this, plan);
    // Changes a tenth of the rows, rounded down: 1000 rows give 100 updates, and fewer than 10
    // give none.
    for (std::uint32_t i = 0; i < plan.Rows / 10 && !plan.Expired(i); ++i) {
      result.Check += UpdateOne(plan, PermutedId(plan.Seed, 4, plan.Rows, i), 2);
      ++result.Operations;
      batch.Changed();
    }
    return result;
  }

  TResult Deletes(const TPlan& plan) override {
    Cursor->SwitchToIndexNumber(0);
    TResult result;
    TBatch batch(*this, plan);
    for (std::uint32_t i = 0; i < plan.Rows / 10 && !plan.Expired(i); ++i) {
      const std::int32_t id = PermutedId(plan.Seed, 5, plan.Rows, i);
      // The checksum adds only ids that were found and deleted, while the operation count includes
      // the misses. SeekId leaves the row in Buffer, and DeleteRecord takes it from there.
      if (SeekId(id)) {
        Cursor->DeleteRecord(Buffer.data(), false);
        result.Check += std::uint64_t(id);
      }
      ++result.Operations;
      batch.Changed();
    }
    return result;
  }

private:
  //! One transaction per plan.Batch changes, as SQLite is given and as the engine's own
  //! statements commit (a failure rolls the open one back).
  class TBatch {
  public:
    TBatch(TEngineBackend& backend, const TPlan& plan) : Backend(backend), Size(plan.Batch) { Start(); }
    // At a normal end this commits the changes left since the last full batch. While an exception
    // is unwinding the stack it rolls them back instead; batches committed earlier stay. If no
    // transaction is open any more, there is nothing to end.
    ~TBatch() {
      if (!Backend.Directory->InTransaction) return;
      if (std::uncaught_exceptions() > 0)
        Backend.Directory->Rollback();
      else
        Finish();
    }
    void Changed() {
      // With a batch of 1000, 2500 changes commit after 1000 and 2000, and the destructor commits
      // the last 500. After an exact multiple the destructor commits an empty transaction. Size
      // must not be zero.
      if (++Count % Size != 0) return;
      Finish();
      Start();
    }

  private:
    void Start() { Backend.Directory->StartTransaction(); }
    void Finish() {
      Backend.Directory->Commit(true, false);
      // The counters refreshed are those of the main cursor, even when the rows went in through
      // another one as in PrepareSql, so that cursor has to be open for as long as a batch lives.
      Backend.Cursor->RefreshCounters();
    }
    TEngineBackend& Backend;
    std::uint32_t Size;
    std::uint32_t Count = 0;
  };

  //! Holds the table's read lock across a scan, as an SQL statement holds its read transaction.
  class TTableReadLock {
  public:
    explicit TTableReadLock(index::TDataCursor& cursor) : Cursor(cursor) { Cursor.LockTable(); }
    ~TTableReadLock() { Cursor.UnlockTable(); }
    // A copy would unlock the table a second time.
    TTableReadLock(const TTableReadLock&) = delete;
    TTableReadLock& operator=(const TTableReadLock&) = delete;

  private:
    index::TDataCursor& Cursor;
  };

  //! The rows' memos with a word index over them (a table of their own: the item table's
  //! changes stay without the word index's cost), built once by inserts as the program makes.
  index::TDataCursor& WordTable(const TPlan& plan) {
    // The table itself is the sign that the work is done: if it exists it is used as it stands,
    // without comparing its rows with the plan.
    if (!Directory->TableExists(WordTableName, false)) {
      storage::TDataTable* table = nullptr;
      RaiseIfFailed(Directory->CreateTable(WordTableName, false, false, WordDefinition(), table), WordTableName,
                    Directory->DisplayName());
      RaiseIfFailed(Directory->CloseTable(table, false, false, false), WordTableName, Directory->DisplayName());
      Words = OpenTableCursor(WordTableName);
      std::vector<std::uint8_t> record(Words->GetRecordSize());
      TItem item;
      Directory->StartTransaction();
      for (std::uint32_t i = 1; i <= plan.Rows; ++i) {
        // The same seed and number give the same item as in Insert, so row i here holds the memo
        // of item i.
        MakeItem(plan.Seed, std::int32_t(i), item);
        Words->InitRecord(record.data());
        std::uint32_t size = 0;
        Check(Words->OpenBlob(fWordMemo, record.data(), index::TDataCursor::bomReadWrite, size));
        Check(Words->WriteBlob(fWordMemo, record.data(), 0, item.MemoLength, item.Memo));
        Words->InsertRecord(record.data(), false);
        if (i % plan.Batch == 0) {
          Directory->Commit(true, false);
          Directory->StartTransaction();
        }
      }
      // Commits the rows after the last full batch; when plan.Rows is a multiple of plan.Batch
      // this transaction is empty.
      Directory->Commit(true, false);
    }
    // Reached without a cursor when the table was built before this connection, for example before
    // a Close and Open.
    if (!Words) Words = OpenTableCursor(WordTableName);
    return *Words;
  }

  std::unique_ptr<index::TDataCursor> OpenTableCursor(const char* name) {
    auto cursor = std::make_unique<index::TDataCursor>(*Directory);
    cursor->SetTableName(name);
    cursor->Open();
    return cursor;
  }

  // Looks up an id and, when it is found, leaves the row in Buffer. The key image holds only the
  // id column, so the caller must have switched to index 0 first.
  bool SeekId(std::int32_t id) {
    ClearSearch();
    storage::PutInteger(SearchSpan(), Field(fId), id);
    return Cursor->FindKey(false, Search.data(), Buffer.data(), 0, false, 0);
  }

  //! The row's new type and code, as the edit of a program would post it.
  std::uint64_t UpdateOne(const TPlan& plan, std::int32_t id, std::uint64_t round) {
    // A missing row changes nothing and returns 0, so it leaves the caller's checksum as it was;
    // otherwise the id is returned.
    if (!SeekId(id)) return 0;
    Check(Cursor->GetCurrentRecord(Buffer.data(), true));
    std::int32_t type = 0;
    std::int64_t code = 0;
    UpdatedValues(plan.Seed, id, round, type, code);
    std::span<std::uint8_t> image(Buffer.data(), Buffer.size());
    // Only these two columns are overwritten in the image just read, so the others go back to the
    // table with their current values.
    storage::PutInteger(image, Field(fType), type);
    storage::PutInteger(image, Field(fCode), code);
    Cursor->ModifyRecord(Buffer.data(), true, false);
    return std::uint64_t(id);
  }

  void PrepareSql(const TPlan& plan) override {
    // An existing table is kept as it is, so repeated calls add no rows.
    if (Directory->TableExists("MAN", false)) return;
    using namespace storage;
    TTableDefinition definition;
    // The qualification is needed because the member Field hides the free function here.
    definition.Data.Fields = {::korvel::compare::Field(1, "NumMan", fldInteger, 0, fldstNone), ::korvel::compare::Field(2, "NameMan", fldString, 30, fldstNone),
                              ::korvel::compare::Field(3, "NumPredm", fldInteger, 0, fldstNone)};
    ValidateFieldDefinitions(definition.Data.Fields, {});
    definition.Data.LocaleLanguage = RussianLanguage;
    definition.PrimaryIndex = IndexOn("", 1, true, definition.Data.Fields);
    TDataTable* table = nullptr;
    RaiseIfFailed(Directory->CreateTable("MAN", false, false, definition, table), "MAN", Directory->DisplayName());
    RaiseIfFailed(Directory->CloseTable(table, false, false, false), "MAN", Directory->DisplayName());
    index::TDataCursor man(*Directory);
    man.SetTableName("MAN");
    man.Open();
    std::vector<std::uint8_t> record(man.GetRecordSize());
    std::span<std::uint8_t> image(record);
    const auto& fields = man.GetFieldDescriptors();
    // Declared after the cursor man and so destroyed before it: the last commit happens while that
    // cursor is still open.
    TBatch batch(*this, plan);
    for (std::uint32_t i = 1; i <= plan.Rows / 10; ++i) {
      man.InitRecord(record.data());
      PutInteger(image, fields[0], i);
      PutString(image, fields[1], "man" + std::to_string(i));
      // Points each row at a different item: 7, 17, 27 and so on. With 1000 rows, i runs to 100
      // and the last reference is 997, so the references stay within the item ids 1 to plan.Rows.
      PutInteger(image, fields[2], std::int64_t(i) * 10 - 3);
      man.InsertRecord(record.data(), false);
      batch.Changed();
    }
  }

  TResult Sql(const TPlan& plan, TWorkload workload) override {
    sql::TQueryStatement statement(Directory);
    // The text is prepared once and executed once per run, with only the parameter values
    // changing.
    statement.Prepare(SqlText(workload));
    TResult result;
    const std::uint32_t runs = SqlRuns(plan, workload);
    std::vector<std::uint8_t> buffer;
    std::vector<TFieldDescriptor> parameters;
    for (std::uint32_t i = 0; i < runs && (i == 0 || TClock::now() < plan.Deadline); ++i) {
      const std::vector<std::int64_t> values = SqlParameters(plan, workload, i);
      // Each parameter takes 9 bytes: a flag byte set to 1 for "has a value", then the 8 bytes of
      // the integer. Parameter 2 has its flag at offset 18 and its value at 19 to 26. Record
      // images use the same flag-then-value layout, as RowCheck shows for the name.
      buffer.assign(values.size() * 9, 0);
      parameters.assign(values.size(), TFieldDescriptor{});
      for (std::size_t p = 0; p < values.size(); ++p) {
        parameters[p].FieldType = storage::fldLargeInt;
        parameters[p].StoredSize = 8;
        parameters[p].RecordOffset = std::uint16_t(p * 9);
        buffer[p * 9] = 1;
        std::memcpy(&buffer[p * 9 + 1], &values[p], 8);
      }
      index::TDataCursor* rows = statement.Execute(std::uint16_t(values.size()), parameters.data(), buffer.data());
      std::uint64_t read = 0;
      // A statement that gives no cursor has no rows to read; it adds nothing to the checksum but
      // is still counted below.
      if (rows != nullptr) {
        const auto& fields = rows->GetFieldDescriptors();
        std::vector<std::uint8_t> record(rows->GetRecordSize());
        std::span<const std::uint8_t> image(record);
        rows->First();
        while (rows->GetNextRecord(record.data()) == 0) {
          ++read;
          for (const auto& field : fields) {
            // A string adds 1 if it is not null, whatever its text; a boolean adds 1 for true.
            // Other columns add their integer value, with null as 0.
            if (field.FieldType == storage::fldString) {
              if (!storage::IsFieldNull(image, field)) ++result.Check;
            } else if (field.FieldType == storage::fldBoolean) {
              result.Check += storage::GetBoolean(image, field).value_or(false) ? 1 : 0;
            } else {
              result.Check += std::uint64_t(storage::GetInteger(image, field).value_or(0));
            }
          }
        }
      }
      // A query is one operation; a statement over the whole table counts the rows it read
      // (its source rows), so that the rates of both backends compare per row.
      if (runs > 1) ++result.Operations;
      else result.Operations += workload == TWorkload::SqlJoin ? read : plan.Rows;
    }
    return result;
  }

  // Turns an engine error code into an exception and lets 0 pass. The error is raised through the
  // main cursor, also for calls made on the word cursor, so the main cursor must be open.
  void Check(TEngineErrorCode code) const {
    if (code != 0) Cursor->RaiseError(code);
  }

  void Connect() {
    Session = std::make_unique<storage::TDataSession>();
    // The settings are in place before the directory is opened under them.
    Session->Settings = Settings;
    Directory = &Session->OpenDirectory("Compare", Path);
  }
  void OpenCursor() {
    Cursor = std::make_unique<index::TDataCursor>(*Directory);
    Cursor->SetTableName(TableName);
    Cursor->Open();
    // The record size is taken from the opened table, so both images can only be sized after Open.
    Buffer.assign(Cursor->GetRecordSize(), 0);
    Search.assign(Cursor->GetRecordSize(), 0);
  }
  // Field numbers start at 1 and the list at 0, so fType (1) is element 0. The reference points
  // into the cursor's own list and should not be kept beyond the cursor.
  const TFieldDescriptor& Field(std::uint16_t number) const { return Cursor->GetFieldDescriptors()[number - 1]; }
  std::span<std::uint8_t> SearchSpan() { return {Search.data(), Search.size()}; }
  void ClearSearch() { std::fill(Search.begin(), Search.end(), 0); }

  // Writes the plain columns of an item. The id is left to the auto-increment and the memo to the
  // blob calls, so the image must have gone through InitRecord first.
  void FillImage(std::uint8_t* data, const TItem& item) const {
    std::span<std::uint8_t> image(data, Cursor->GetRecordSize());
    storage::PutInteger(image, Field(fType), item.Type);
    storage::PutString(image, Field(fName), std::string_view(item.Name, item.NameLength));
    storage::PutInteger(image, Field(fCode), item.Code);
    storage::PutBoolean(image, Field(fLent), item.Lent);
    storage::PutDate(image, Field(fDate), platform::TDateTime(item.Date));
  }

  //! The same sum the SQLite backend makes of the same columns.
  std::uint64_t RowCheck(const std::uint8_t* data) const {
    std::span<const std::uint8_t> image(data, Cursor->GetRecordSize());
    std::uint64_t check = std::uint64_t(storage::GetInteger(image, Field(fId)).value_or(0));
    check += std::uint64_t(storage::GetInteger(image, Field(fType)).value_or(0));
    const TFieldDescriptor& name = Field(fName);
    // The byte at the column's offset is the flag, so the text starts one further on. It may fill
    // the whole column without a closing zero, hence the bounded length.
    const char* text = reinterpret_cast<const char*>(data + name.RecordOffset + 1);
    const std::size_t length = strnlen(text, name.StoredSize);
    if (data[name.RecordOffset] != 0 && length > 0) check += std::uint8_t(text[length - 1]);
    // Only the low 16 bits of the code count: 70000 adds 4464. With id 7, type 3, a name ending in
    // "b" (98) and the lent flag set, the sum is 7 + 3 + 98 + 4464 + 1 = 4573 before the date is
    // added. Null columns add 0, and the memo is not part of the sum.
    check += std::uint64_t(storage::GetInteger(image, Field(fCode)).value_or(0)) & 0xFFFF;
    check += storage::GetBoolean(image, Field(fLent)).value_or(false) ? 1 : 0;
    check += std::uint64_t(std::int64_t(storage::GetDateTime(image, Field(fDate)).value_or(0)));
    return check;
  }

  std::string Path;
  storage::TSessionSettings Settings;
  std::string Name_;
  std::unique_ptr<storage::TDataSession> Session;
  // Owned by Session; null whenever the backend is not connected.
  storage::TDataDirectory* Directory = nullptr;
  std::unique_ptr<index::TDataCursor> Cursor;
  // Opened on first use by WordTable and kept until Close.
  std::unique_ptr<index::TDataCursor> Words;
  // The row last read or about to be written. Most methods overwrite it, so a row in it lasts only
  // until the next cursor call that fills it.
  std::vector<std::uint8_t> Buffer;
  std::vector<std::uint8_t> Search;
};

}  // namespace

// The backend comes back unconnected; the caller owns it and has to call Create or Open before
// running a workload.
std::unique_ptr<TBackend> MakeEngineBackend(const std::string& directory, const storage::TSessionSettings& settings,
                                            const std::string& name) {
  return std::make_unique<TEngineBackend>(directory, settings, name);
}

}  // namespace korvel::compare

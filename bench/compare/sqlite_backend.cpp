#include "bench/compare/sqlite_backend.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace korvel::compare {
namespace {

// The same columns the engine's record buffer holds: everything but the memo's text.
constexpr const char* RowColumns = "NumPredm, NumTipPredm, NamePredm, KodPredm, VziatPredm, DataPredm";

// Owns one prepared statement and finalizes it at the end of its scope. It must not outlive the
// connection, because sqlite3_close refuses to close while a statement is unfinalized.
class TStatement {
public:
  TStatement() = default;
  TStatement(sqlite3* db, const char* sql) : Db(db) {
    // The persistent flag hints that the statement will be reused many times. A failed prepare
    // leaves Handle null, so throwing from the constructor leaks nothing.
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &Handle, nullptr) != SQLITE_OK)
      throw std::runtime_error(fmt::format("SQLite: {}: {}", sql, sqlite3_errmsg(db)));
  }
  ~TStatement() { sqlite3_finalize(Handle); }
  TStatement(TStatement&& other) noexcept : Db(other.Db), Handle(other.Handle) { other.Handle = nullptr; }
  TStatement& operator=(TStatement&& other) noexcept {
    std::swap(Db, other.Db);
    std::swap(Handle, other.Handle);
    return *this;
  }
  sqlite3_stmt* operator*() const { return Handle; }
  //! True for a row, false when done.
  bool Step() {
    const int rc = sqlite3_step(Handle);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(fmt::format("SQLite step: {}", sqlite3_errmsg(Db)));
  }
  void Reset() {
    // Step has already thrown any error sqlite3_reset would repeat, so its result is not read.
    // Clearing the bindings also drops pointers bound with SQLITE_STATIC.
    sqlite3_reset(Handle);
    sqlite3_clear_bindings(Handle);
  }

private:
  sqlite3* Db = nullptr;
  sqlite3_stmt* Handle = nullptr;
};

class TSqliteBackend final : public TBackend {
public:
  TSqliteBackend(std::string directory, TSqliteSettings settings, std::string name)
      : Path(directory + "/items.sqlite"), Settings(std::move(settings)), Name_(std::move(name)) {}
  ~TSqliteBackend() override { Close(); }

  std::string Name() const override { return Name_; }

  void Create() override {
    Connect(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Both are kept in the file, so they are set once, before the first table.
    if (Settings.PageSize) Exec(fmt::format("PRAGMA page_size={}", *Settings.PageSize));
    // The page size goes first because SQLite cannot change it once the database is in WAL mode.
    if (Settings.JournalMode) Exec(fmt::format("PRAGMA journal_mode={}", *Settings.JournalMode));
    // An INTEGER PRIMARY KEY is the rowid itself, so Insert can read the new number from
    // sqlite3_last_insert_rowid. Without IF NOT EXISTS, Create throws on a file that already has
    // the table.
    Exec(
        "CREATE TABLE Predmety (NumPredm INTEGER PRIMARY KEY AUTOINCREMENT, NumTipPredm INTEGER, "
        "NamePredm TEXT, KodPredm INTEGER, KommentPredm TEXT, VziatPredm INTEGER, DataPredm INTEGER)");
    Exec("CREATE INDEX NumTipPredm_Index ON Predmety (NumTipPredm)");
    Exec("CREATE INDEX NamePredm_Index ON Predmety (NamePredm)");
  }

  void Open() override { Connect(SQLITE_OPEN_READWRITE); }

  void Close() override {
    // The workload methods keep their statements local, so none is left open here. Nulling Db
    // makes the destructor's call after an explicit Close do nothing.
    if (Db) sqlite3_close(Db);
    Db = nullptr;
  }

  TResult Insert(const TPlan& plan) override {
    TStatement insert(Db,
                      "INSERT INTO Predmety (NumTipPredm, NamePredm, KodPredm, KommentPredm, VziatPredm, DataPredm) "
                      "VALUES (?, ?, ?, ?, ?, ?)");
    TResult result;
    TItem item;
    Begin();
    for (std::uint32_t i = 1; i <= plan.Rows && !plan.Expired(i); ++i) {
      MakeItem(plan.Seed, std::int32_t(i), item);
      // SQLITE_STATIC makes SQLite keep pointers into item instead of copying, so item must stay
      // unchanged until Reset; the next MakeItem comes after it.
      sqlite3_bind_int(*insert, 1, item.Type);
      sqlite3_bind_text(*insert, 2, item.Name, item.NameLength, SQLITE_STATIC);
      sqlite3_bind_int64(*insert, 3, item.Code);
      sqlite3_bind_text(*insert, 4, item.Memo, item.MemoLength, SQLITE_STATIC);
      sqlite3_bind_int(*insert, 5, item.Lent);
      sqlite3_bind_int(*insert, 6, item.Date);
      insert.Step();
      insert.Reset();
      result.Check += std::uint64_t(sqlite3_last_insert_rowid(Db));
      ++result.Operations;
      // With Batch 1000 and 2500 rows, commits fall after rows 1000 and 2000, and the one below
      // the loop takes the last 500.
      if (i % plan.Batch == 0) {
        Commit();
        Begin();
      }
    }
    Commit();
    return result;
  }

  TResult PointLookups(const TPlan& plan) override {
    TStatement select(Db, fmt::format("SELECT {} FROM Predmety WHERE NumPredm = ?", RowColumns).c_str());
    TResult result;
    for (std::uint32_t i = 0; i < plan.Lookups && !plan.Expired(i); ++i) {
      // The modulus lets Lookups exceed Rows: the same permutation then starts again. Rows must
      // not be zero if there are lookups to do.
      const std::int32_t id = PermutedId(plan.Seed, 1, plan.Rows, i % plan.Rows);
      sqlite3_bind_int(*select, 1, id);
      while (select.Step()) result.Check += RowCheck(*select);
      select.Reset();
      ++result.Operations;
    }
    return result;
  }

  TResult NameLookups(const TPlan& plan) override {
    TStatement select(Db, fmt::format("SELECT {} FROM Predmety WHERE NamePredm = ?", RowColumns).c_str());
    TResult result;
    TItem item;
    for (std::uint32_t i = 0; i < plan.Lookups && !plan.Expired(i); ++i) {
      // The name is generated again from the id, not read from the table. Should several rows
      // share it, all are read but one lookup is counted.
      MakeItem(plan.Seed, PermutedId(plan.Seed, 2, plan.Rows, i % plan.Rows), item);
      sqlite3_bind_text(*select, 1, item.Name, item.NameLength, SQLITE_STATIC);
      while (select.Step()) result.Check += RowCheck(*select);
      select.Reset();
      ++result.Operations;
    }
    return result;
  }

  TResult IndexScan(const TPlan& plan) override {
    TStatement select(Db, fmt::format("SELECT {} FROM Predmety ORDER BY NamePredm", RowColumns).c_str());
    TResult result;
    while (!plan.Expired(result.Operations) && select.Step()) {
      result.Check += RowCheck(*select);
      ++result.Operations;
    }
    return result;
  }

  TResult RangeScans(const TPlan& plan) override {
    TStatement select(Db, fmt::format("SELECT {} FROM Predmety WHERE NumTipPredm = ?", RowColumns).c_str());
    TResult result;
    for (std::uint32_t i = 0; i < plan.RangeScans; ++i) {
      // A mix of 250 gives type 1 + 250 % 100 = 51. No deadline is tested here, so all the scans
      // run.
      sqlite3_bind_int(*select, 1, std::int32_t(1 + Mix(plan.Seed, 5, i) % TypeCount));
      while (select.Step()) {
        result.Check += RowCheck(*select);
        ++result.Operations;
      }
      select.Reset();
    }
    return result;
  }

  TResult Filter(const TPlan& plan, TFilterKind kind, bool count) override {
    const char* condition = "";
    switch (kind) {
      // Numbered parameters let the range use ?1 twice. FilterType keeps k at 96 or below for a
      // range, so k + 4 stays within the 100 types.
      case TFilterKind::Equal: condition = "NumTipPredm = ?1"; break;
      case TFilterKind::Range: condition = "NumTipPredm BETWEEN ?1 AND ?1 + 4"; break;
      case TFilterKind::Unindexed: condition = "KodPredm < ?2"; break;
      case TFilterKind::And: condition = "NumTipPredm = ?1 AND VziatPredm = 1"; break;
    }
    const std::string sql = count ? fmt::format("SELECT COUNT(*) FROM Predmety WHERE {}", condition)
                                  : fmt::format("SELECT {} FROM Predmety WHERE {}", RowColumns, condition);
    TStatement select(Db, sql.c_str());
    TResult result;
    // The first filter runs even past the deadline, so there is some work to rate.
    for (std::uint32_t i = 0; i < plan.Filters && (i == 0 || TClock::now() < plan.Deadline); ++i) {
      if (kind != TFilterKind::Unindexed)
        sqlite3_bind_int(*select, 1, FilterType(plan.Seed, kind, i));
      else
        sqlite3_bind_int64(*select, 2, FilterCode(i));
      while (select.Step()) {
        if (count) {
          result.Check += std::uint64_t(sqlite3_column_int64(*select, 0));
          ++result.Operations;
        } else {
          result.Check += RowCheck(*select);
          ++result.Operations;
        }
      }
      select.Reset();
    }
    return result;
  }

  TResult ReadMemos(const TPlan& plan) override {
    TStatement select(Db, "SELECT KommentPredm FROM Predmety");
    TResult result;
    while (!plan.Expired(result.Operations) && select.Step()) {
      // The length and the last byte go into the check: a memo "god" gives 3 + 100 = 103. A NULL
      // or empty memo adds nothing but still counts as an operation.
      const void* text = sqlite3_column_blob(*select, 0);
      const int size = sqlite3_column_bytes(*select, 0);
      if (text && size > 0) result.Check += std::uint64_t(size) + static_cast<const std::uint8_t*>(text)[size - 1];
      ++result.Operations;
    }
    return result;
  }

  void Prepare(TWorkload workload, const TPlan& plan) override {
    if (workload == TWorkload::WordSearch) BuildWordTable(plan);
  }

  TResult WordSearches(const TPlan& plan) override {
    TStatement select(Db, "SELECT rowid FROM Slova WHERE Slova MATCH ?");
    TResult result;
    for (std::uint32_t i = 0; i < plan.WordSearches; ++i) {
      // The query is bound without a copy, so it has to live until Reset. Each match adds 1 plus
      // its rowid: rows 3 and 8 give 4 + 9 = 13.
      const std::string query = WordQuery(plan.Seed, i);
      sqlite3_bind_text(*select, 1, query.data(), int(query.size()), SQLITE_STATIC);
      while (select.Step()) result.Check += 1 + std::uint64_t(sqlite3_column_int64(*select, 0));
      select.Reset();
      ++result.Operations;
    }
    return result;
  }

  TResult ReadFirst() override {
    TStatement select(Db, fmt::format("SELECT {} FROM Predmety ORDER BY NumPredm LIMIT 1", RowColumns).c_str());
    TResult result;
    if (select.Step()) result.Check = RowCheck(*select);
    result.Operations = 1;
    return result;
  }

  TResult ScanUntil(TClock::time_point deadline) override {
    TStatement select(Db, fmt::format("SELECT {} FROM Predmety", RowColumns).c_str());
    TResult result;
    while (TClock::now() < deadline) {
      while (select.Step()) {
        result.Check += RowCheck(*select);
        // The break leaves only the inner loop; the outer condition then ends the scan, since a
        // steady clock does not go back.
        if (++result.Operations % 256 == 0 && TClock::now() >= deadline) break;
      }
      // Reset also ends the read transaction, so the next pass starts at the first row and can see
      // what a writer has committed meanwhile.
      select.Reset();
    }
    return result;
  }

  TResult UpdateUntil(const TPlan& plan, TClock::time_point deadline) override {
    TStatement update(Db, "UPDATE Predmety SET NumTipPredm = ?, KodPredm = ? WHERE NumPredm = ?");
    TResult result;
    // A plain BEGIN is deferred: the first UPDATE after it takes the write lock, which is then
    // held until the commit.
    Begin();
    for (std::uint32_t i = 0; TClock::now() < deadline; ++i) {
      // Round 1 here and round 2 in Updates draw from different streams, so Updates computes its
      // own values for a row changed here. Once i reaches Rows, ids repeat with the same values.
      result.Check += UpdateOne(update, plan, PermutedId(plan.Seed, 3, plan.Rows, i % plan.Rows), 1);
      ++result.Operations;
      if (result.Operations % plan.Batch == 0) {
        Commit();
        Begin();
      }
    }
    Commit();
    return result;
  }

  void PrepareSql(const TPlan& plan) override {
    {
      // The inner scope finalizes this query, and so ends its read, before the table is created.
      TStatement exists(Db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'Man'");
      exists.Step();
      if (sqlite3_column_int(*exists, 0) > 0) return;
    }
    Exec("CREATE TABLE Man (NumMan INTEGER PRIMARY KEY, NameMan TEXT, NumPredm INTEGER)");
    TStatement insert(Db, "INSERT INTO Man VALUES (?, ?, ?)");
    Begin();
    for (std::uint32_t i = 1; i <= plan.Rows / 10; ++i) {
      const std::string name = "man" + std::to_string(i);
      sqlite3_bind_int(*insert, 1, std::int32_t(i));
      sqlite3_bind_text(*insert, 2, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
      // Borrower 1 has item 7 and borrower 2 item 17; with 1000 rows the last one, 100, has item
      // 997, so the ids stay within 1..Rows.
      sqlite3_bind_int64(*insert, 3, std::int64_t(i) * 10 - 3);
      insert.Step();
      insert.Reset();
      if (i % plan.Batch == 0) {
        Commit();
        Begin();
      }
    }
    Commit();
  }

  TResult Sql(const TPlan& plan, TWorkload workload) override {
    TStatement select(Db, SqlText(workload));
    TResult result;
    const std::uint32_t runs = SqlRuns(plan, workload);
    // One read transaction per statement, as the engine's statement reads its tables.
    for (std::uint32_t i = 0; i < runs && (i == 0 || TClock::now() < plan.Deadline); ++i) {
      const std::vector<std::int64_t> values = SqlParameters(plan, workload, i);
      for (std::size_t p = 0; p < values.size(); ++p) sqlite3_bind_int64(*select, int(p + 1), values[p]);
      std::uint64_t read = 0;
      while (select.Step()) {
        ++read;
        for (int c = 0; c < sqlite3_column_count(*select); ++c) {
          // A row of "man1", 7, 42 adds 1 + 7 + 42 = 50; a text counts as one whatever it says.
          switch (sqlite3_column_type(*select, c)) {
            case SQLITE_NULL: break;
            case SQLITE_TEXT: ++result.Check; break;
            default: result.Check += std::uint64_t(sqlite3_column_int64(*select, c)); break;
          }
        }
      }
      select.Reset();
      // A statement run once is rated by table rows: a GROUP BY over 100000 rows returns at most
      // 100 but counts 100000. The join counts the rows it returned.
      if (runs > 1) ++result.Operations;
      else result.Operations += workload == TWorkload::SqlJoin ? read : plan.Rows;
    }
    return result;
  }

  TResult Updates(const TPlan& plan) override {
    TStatement update(Db, "UPDATE Predmety SET NumTipPredm = ?, KodPredm = ? WHERE NumPredm = ?");
    TResult result;
    Begin();
    for (std::uint32_t i = 0; i < plan.Rows / 10 && !plan.Expired(i); ++i) {
      // Here i stays below Rows, so the ids are distinct and no row is updated twice in one call.
      result.Check += UpdateOne(update, plan, PermutedId(plan.Seed, 4, plan.Rows, i), 2);
      ++result.Operations;
      if (result.Operations % plan.Batch == 0) {
        Commit();
        Begin();
      }
    }
    Commit();
    return result;
  }

  TResult Deletes(const TPlan& plan) override {
    TStatement remove(Db, "DELETE FROM Predmety WHERE NumPredm = ?");
    TResult result;
    Begin();
    for (std::uint32_t i = 0; i < plan.Rows / 10 && !plan.Expired(i); ++i) {
      const std::int32_t id = PermutedId(plan.Seed, 5, plan.Rows, i);
      sqlite3_bind_int(*remove, 1, id);
      remove.Step();
      remove.Reset();
      // An id that is already gone is left out of the check, though it still counts as an
      // operation.
      if (sqlite3_changes(Db) == 1) result.Check += std::uint64_t(id);
      ++result.Operations;
      if (result.Operations % plan.Batch == 0) {
        Commit();
        Begin();
      }
    }
    Commit();
    return result;
  }

private:
  void Connect(int flags) {
    // SQLite usually hands back a handle even when opening fails; the message is read from it, and
    // Close frees it later.
    if (sqlite3_open_v2(Path.c_str(), &Db, flags, nullptr) != SQLITE_OK)
      throw std::runtime_error(fmt::format("SQLite open {}: {}", Path, Db ? sqlite3_errmsg(Db) : "no memory"));
    // Not a pragma, and not on by default: without it the reader/writer pair fails with
    // SQLITE_BUSY where the engine's locks wait.
    sqlite3_busy_timeout(Db, 10000);
    // These two last only as long as the connection, so Create and Open both set them. A CacheKiB
    // of 64 is sent as cache_size=-64.
    if (Settings.Synchronous) Exec(fmt::format("PRAGMA synchronous={}", *Settings.Synchronous));
    if (Settings.CacheKiB) Exec(fmt::format("PRAGMA cache_size={}", -*Settings.CacheKiB));
  }
public:
  //! The value of a pragma that returns one.
  std::string Query(const std::string& sql) {
    TStatement statement(Db, sql.c_str());
    if (!statement.Step()) return {};
    // The text belongs to the statement and is copied into the returned string before the
    // statement is finalized.
    const unsigned char* text = sqlite3_column_text(*statement, 0);
    return text ? reinterpret_cast<const char*>(text) : "";
  }

private:
  //! The rows' memos in an FTS5 table (rowid = the row's id), built once.
  void BuildWordTable(const TPlan& plan) {
    TStatement exists(Db, "SELECT 1 FROM sqlite_master WHERE name = 'Slova'");
    if (exists.Step()) return;
    Exec("CREATE VIRTUAL TABLE Slova USING fts5(KommentPredm)");
    TStatement insert(Db, "INSERT INTO Slova (rowid, KommentPredm) VALUES (?, ?)");
    TItem item;
    Begin();
    for (std::uint32_t i = 1; i <= plan.Rows; ++i) {
      // Memos come from the generator, so deletions in Predmety do not affect the word table.
      // Using the item's id as rowid lets a search return item ids.
      MakeItem(plan.Seed, std::int32_t(i), item);
      sqlite3_bind_int(*insert, 1, item.Id);
      sqlite3_bind_text(*insert, 2, item.Memo, item.MemoLength, SQLITE_STATIC);
      insert.Step();
      insert.Reset();
      if (i % plan.Batch == 0) {
        Commit();
        Begin();
      }
    }
    Commit();
  }

  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The message is SQLite's allocation, so it is copied and freed before the throw.
      std::string text = error ? error : "unknown error";
      sqlite3_free(error);
      throw std::runtime_error(fmt::format("SQLite: {}: {}", sql, text));
    }
  }
  void Begin() { Exec("BEGIN"); }
  void Commit() { Exec("COMMIT"); }

  std::uint64_t UpdateOne(TStatement& update, const TPlan& plan, std::int32_t id, std::uint64_t round) {
    std::int32_t type = 0;
    std::int64_t code = 0;
    UpdatedValues(plan.Seed, id, round, type, code);
    sqlite3_bind_int(*update, 1, type);
    sqlite3_bind_int64(*update, 2, code);
    sqlite3_bind_int(*update, 3, id);
    update.Step();
    update.Reset();
    return sqlite3_changes(Db) == 1 ? std::uint64_t(id) : 0;
  }

  //! Reads every column as the engine's record buffer holds it.
  static std::uint64_t RowCheck(sqlite3_stmt* row) {
    // Indexes follow RowColumns. Id 7, type 3, a name ending in "5" (53), code 65537 (low 16 bits:
    // 1), lent 1 and date 36526 give 36591.
    std::uint64_t check = std::uint64_t(sqlite3_column_int64(row, 0));
    check += std::uint64_t(sqlite3_column_int(row, 1));
    const unsigned char* name = sqlite3_column_text(row, 2);
    const int nameSize = sqlite3_column_bytes(row, 2);
    if (name && nameSize > 0) check += name[nameSize - 1];
    check += std::uint64_t(sqlite3_column_int64(row, 3)) & 0xFFFF;
    check += std::uint64_t(sqlite3_column_int(row, 4));
    check += std::uint64_t(sqlite3_column_int(row, 5));
    return check;
  }

  std::string Path;
  TSqliteSettings Settings;
  std::string Name_;
  sqlite3* Db = nullptr;
};

}  // namespace

std::unique_ptr<TBackend> MakeSqliteBackend(const std::string& directory, const TSqliteSettings& settings,
                                            const std::string& name) {
  return std::make_unique<TSqliteBackend>(directory, settings, name);
}

std::string EffectiveSqliteSettings(const std::string& directory, const TSqliteSettings& settings) {
  // Create needs a directory whose items.sqlite has no Predmety table yet; the file stays there
  // afterwards.
  TSqliteBackend backend(directory, settings, "probe");
  backend.Create();
  static const char* const SynchronousNames[] = {"OFF", "NORMAL", "FULL", "EXTRA"};
  // SQLite answers with a number, which indexes the names above: 1 prints as NORMAL. A value
  // outside 0..3 is printed as it came.
  const std::string synchronous = backend.Query("PRAGMA synchronous");
  const int level = std::atoi(synchronous.c_str());
  const std::string cache = backend.Query("PRAGMA cache_size");
  // A cache_size of -64 becomes 64 KiB; 2000 pages of 4096 bytes become 8000 KiB.
  const std::int64_t cacheValue = std::atoll(cache.c_str());
  const std::string pageSize = backend.Query("PRAGMA page_size");
  // A positive cache_size counts pages, a negative one KiB.
  const std::int64_t cacheKiB = cacheValue < 0 ? -cacheValue : cacheValue * std::atoll(pageSize.c_str()) / 1024;
  std::string text = fmt::format(
      "journal_mode={} synchronous={} cache_size={} ({} KiB) page_size={} mmap_size={} locking_mode={}",
      backend.Query("PRAGMA journal_mode"),
      level >= 0 && level <= 3 ? SynchronousNames[level] : synchronous.c_str(), cache, cacheKiB, pageSize,
      backend.Query("PRAGMA mmap_size"), backend.Query("PRAGMA locking_mode"));
  backend.Close();
  return text;
}

}  // namespace korvel::compare

// compare: the same workloads against the engine's cursor and against SQLite's C API, on the
// same generated item rows, in temporary directories on the same disk. Each (backend,
// workload) runs in a forked child so that its peak resident memory is its own.
//
//   compare                 100,000 and 1,000,000 rows
//   compare --quick         20,000 rows, shorter timed phases
//   compare --rows 50000 --workload point --backend engine-default --json
//
// SQLite runs in three settings: two with the memory of the engine setting each is paired
// with (64 KiB against the defaults, the large limits together against the large setting),
// and one with nothing set, as a program that just opens a file gets it.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/compare/engine_backend.h"
#include "bench/compare/sqlite_backend.h"
#include "bench/compare/workload.h"

namespace korvel::compare {
namespace {

//! What a child sends back through its pipe: plain bytes.
struct TMeasurement {
  // Stays false until a workload has run to its end, so a child that throws midway cannot pass for
  // a result.
  bool Ok = false;
  double Seconds = 0;
  std::uint64_t Operations = 0;
  // The backend's digest of what it read. PrintTable compares it between backends, together with
  // Operations, to see that they found the same rows.
  std::uint64_t Check = 0;
  // The writer of the reader/writer workload.
  double Seconds2 = 0;
  std::uint64_t Operations2 = 0;
  // Peak resident memory. 0 means not filled in, and InChild then takes the figure wait4 reports
  // for the child.
  long RssKiB = 0;
  long Rss2KiB = 0;
  // A fixed array and not a string: the struct crosses the pipe as raw bytes, and a pointer into
  // the child's heap would mean nothing in the parent. Any field added here has to be plain data
  // too.
  char Error[400] = {};

  // With no time measured the rate is 0, which the table prints as "-", instead of a division by
  // zero. 50,000 operations in 2 s give 25,000.
  double Rate() const { return Seconds > 0 ? double(Operations) / Seconds : 0; }
  double Rate2() const { return Seconds2 > 0 ? double(Operations2) / Seconds2 : 0; }
};

// One column of the comparison. Engine decides which of the two settings members MakeBackend uses;
// the other is left at its defaults. Key names the backend on the command line, in the results map
// and in the directory of its tables.
struct TBackendKind {
  std::string Key;
  //! The column title in the table ("eng def", "sql 64K").
  std::string Short;
  //! What the settings line says of it beyond the settings themselves.
  std::string Note;
  bool Engine = false;
  storage::TSessionSettings Engine_;
  TSqliteSettings Sqlite_;
};

//! An engine setting and the SQLite setting its ratio column compares it with.
struct TPair {
  const char* Title;
  // This and Sqlite must spell a TBackendKind::Key exactly: PresentPairs drops a pair whose keys
  // it cannot find, without a message.
  const char* Engine;
  const char* Sqlite;
};

inline constexpr TPair Pairs[] = {
    {"eng def / sql 64K", "engine-default", "sqlite-64k"},
    {"eng large / sql =mem", "engine-large", "sqlite-equal"},
    {"eng def / sql dflt", "engine-default", "sqlite-default"},
    {"eng large / sql dflt", "engine-large", "sqlite-default"},
};

//! The name the single SQLite setting had before there were three.
constexpr const char* OldSqliteKey = "sqlite";

// The command line as parsed. Main fills in Rows and Budget afterwards, because their defaults
// depend on Quick.
struct TOptions {
  std::vector<std::uint32_t> Rows;
  bool Quick = false;
  bool Json = false;
  bool Keep = false;
  bool Reuse = false;
  std::string Dir;
  std::vector<std::string> WorkloadKeys;
  std::vector<std::string> BackendKeys;
  // Goes into each plan unchanged, so the backends work from the same seed and their checks can be
  // compared.
  std::uint64_t Seed = 20240601;
  std::uint32_t Batch = 1000;
  std::string SqliteJournal = "WAL";
  // Left unset, sqlite-64k gets a cache as large as the engine's default buffers together.
  std::optional<std::int64_t> SqliteCacheKiB;
  std::uint32_t LargeRecordMiB = 128;
  std::uint32_t LargeIndexMiB = 256;
  std::uint32_t LargeBlobMiB = 16;
  double Budget = 0;
};

double Since(TClock::time_point start) { return std::chrono::duration<double>(TClock::now() - start).count(); }

// Cuts a long message to 399 characters and the closing zero, so that it fits the fixed array.
void SetError(TMeasurement& m, const char* text) {
  m.Ok = false;
  std::snprintf(m.Error, sizeof m.Error, "%s", text);
}

//! Runs `body` in a child process; its measurement comes back through a pipe, its peak
//! resident memory from wait4.
template <typename F>
TMeasurement InChild(F&& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Text still in the buffer would be copied into the child by fork and could appear twice if
  // anything there flushed it.
  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(900);  // a workload that hangs must not hang the whole run
    TMeasurement m;
    // No exception may leave the child's branch: it would unwind into a copy of the parent's code
    // and carry on the whole run a second time. A failure travels back as text in the measurement
    // instead.
    try {
      body(m);
    } catch (const std::exception& e) {
      SetError(m, e.what());
    } catch (...) {
      SetError(m, "unknown exception");
    }
    const char* p = reinterpret_cast<const char*>(&m);
    std::size_t left = sizeof m;
    // A write may take fewer bytes than asked, so the rest is sent in further turns. If the pipe
    // breaks, the parent sees a short result and reports that.
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= std::size_t(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  TMeasurement m;
  char* p = reinterpret_cast<char*>(&m);
  std::size_t got = 0;
  // Reads until the whole struct has come or the child's end of the pipe closes. The parent has to
  // close its own copy of the write end first, or a child that died would leave this read waiting
  // for ever.
  while (got < sizeof m) {
    const ssize_t n = ::read(fds[0], p + got, sizeof m - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += std::size_t(n);
  }
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  // Waits after the pipe is drained and collects the exit status and the memory figure together; a
  // signal that interrupts the wait just starts it again.
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // Fewer bytes than the struct mean that the child ended before it could report. The half-filled
  // measurement is thrown away and replaced by an error, for example "child killed by signal 14"
  // when the alarm ended it on Linux.
  if (got != sizeof m) {
    m = TMeasurement();
    SetError(m, WIFSIGNALED(status) ? fmt::format("child killed by signal {}", WTERMSIG(status)).c_str()
                                    : "child gave no result");
  }
  // The children of a child (reader, writer, cold opens) report their own.
  if (m.RssKiB == 0) m.RssKiB = usage.ru_maxrss;
  return m;
}

std::unique_ptr<TBackend> MakeBackend(const TBackendKind& kind, const std::string& dir) {
  if (kind.Engine) return MakeEngineBackend(dir, kind.Engine_, kind.Key);
  return MakeSqliteBackend(dir, kind.Sqlite_, kind.Key);
}

// Fills the measurement once the work has returned. If the work throws, Ok is still false and
// InChild's handler records the message.
void Time(TMeasurement& m, const std::function<TResult()>& work) {
  const auto start = TClock::now();
  const TResult result = work();
  m.Seconds = Since(start);
  m.Operations = result.Operations;
  m.Check = result.Check;
  m.Ok = true;
}

// Runs one workload on one backend and returns its measurement. Cold opens and the reader/writer
// pair have their own arrangement of processes; the others share the single child at the end. The
// plan is taken by value because that child writes its deadline into it. A failure inside a child
// comes back as a measurement with Ok false, whereas a failing pipe or fork throws.
TMeasurement RunWorkload(const TBackendKind& kind, const std::string& dir, TPlan plan, TWorkload workload,
                         double budgetSeconds) {
  if (workload == TWorkload::ColdOpen) {
    // Each open in a process of its own, timed from before the session exists.
    TMeasurement total;
    total.Ok = true;
    std::vector<double> times;
    for (std::uint32_t i = 0; i < plan.ColdOpens && total.Ok; ++i) {
      TMeasurement m = InChild([&](TMeasurement& out) {
        // The clock starts ahead of MakeBackend, so building the backend, opening it and reading
        // the first record all count; closing does not.
        const auto start = TClock::now();
        auto backend = MakeBackend(kind, dir);
        backend->Open();
        const TResult result = backend->ReadFirst();
        out.Seconds = Since(start);
        out.Operations = result.Operations;
        out.Check = result.Check;
        out.Ok = true;
        backend->Close();
      });
      // One failed open gives up the series and hands its error on, so a median is never taken
      // over part of the opens.
      if (!m.Ok) return m;
      times.push_back(m.Seconds);
      total.Check = m.Check;
      total.RssKiB = std::max(total.RssKiB, m.RssKiB);
    }
    std::sort(times.begin(), times.end());
    // The median, so that one slow open does not distort the figure: of 5 sorted times it is the
    // one at index 2, of 3 the one at index 1.
    total.Seconds = times[times.size() / 2];
    // One operation in the median time makes Rate() read as opens per second: a median of 0.02 s
    // gives 50.
    total.Operations = 1;
    return total;
  }
  if (workload == TWorkload::ReaderWriter) {
    // Both open first, then start together and stop at the same deadline.
    const auto startAt = TClock::now() + std::chrono::milliseconds(500);
    // Both times are fixed before the forks, so the two children inherit the same values and need
    // no signal between them. With --quick the deadline is 1.5 s from now: 0.5 s for opening and 1
    // s of work.
    const auto deadline = startAt + std::chrono::duration_cast<TClock::duration>(
                                        std::chrono::duration<double>(plan.ConcurrentSeconds));
    auto side = [&](bool writer) {
      // writer is captured by value because it is a parameter of side, which has returned by the
      // time this body runs.
      return [&, writer](TMeasurement& out) {
        auto backend = MakeBackend(kind, dir);
        backend->Open();
        std::this_thread::sleep_until(startAt);
        Time(out, [&] { return writer ? backend->UpdateUntil(plan, deadline) : backend->ScanUntil(deadline); });
        backend->Close();
      };
    };
    TMeasurement reader, writer;
    // InChild blocks until its child has ended, so the reader gets a thread of its own; called one
    // after the other, the two would not overlap.
    std::thread readerThread([&] { reader = InChild(side(false)); });
    writer = InChild(side(true));
    readerThread.join();
    if (!reader.Ok) return reader;
    if (!writer.Ok) return writer;
    // Both sides travel in one measurement, with the writer in the fields ending in 2. The
    // reader's own Check stays in it but is not compared, since how far each side gets depends on
    // time.
    reader.Seconds2 = writer.Seconds;
    reader.Operations2 = writer.Operations;
    reader.Rss2KiB = writer.RssKiB;
    return reader;
  }
  return InChild([&](TMeasurement& m) {
    auto backend = MakeBackend(kind, dir);
    // Insert is the one workload that creates the table. The others open what an earlier Insert,
    // or a kept run, left in the directory.
    if (workload == TWorkload::Insert) {
      backend->Create();
    } else {
      backend->Open();
    }
    const bool writes = workload == TWorkload::Insert || workload == TWorkload::Update || workload == TWorkload::Delete;
    // Preparation, for SQL workloads including PrepareSql, is done before the clock starts and is
    // not part of the measured time.
    backend->Prepare(workload, plan);
    if (IsSqlWorkload(workload)) backend->PrepareSql(plan);
    const auto start = TClock::now();
    // The deadline counts from the start of the measured work. Without a budget the plan's
    // Deadline keeps its default value.
    if (budgetSeconds > 0)
      plan.Deadline = start + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(budgetSeconds));
    TResult result;
    switch (workload) {
      case TWorkload::Insert: result = backend->Insert(plan); break;
      case TWorkload::PointLookup: result = backend->PointLookups(plan); break;
      case TWorkload::NameLookup: result = backend->NameLookups(plan); break;
      case TWorkload::IndexScan: result = backend->IndexScan(plan); break;
      case TWorkload::RangeScan: result = backend->RangeScans(plan); break;
      case TWorkload::FilterCountEqual: result = backend->Filter(plan, TFilterKind::Equal, true); break;
      case TWorkload::FilterCountRange: result = backend->Filter(plan, TFilterKind::Range, true); break;
      case TWorkload::FilterCountUnindexed: result = backend->Filter(plan, TFilterKind::Unindexed, true); break;
      case TWorkload::FilterCountAnd: result = backend->Filter(plan, TFilterKind::And, true); break;
      case TWorkload::FilterScanEqual: result = backend->Filter(plan, TFilterKind::Equal, false); break;
      case TWorkload::FilterScanRange: result = backend->Filter(plan, TFilterKind::Range, false); break;
      case TWorkload::FilterScanUnindexed: result = backend->Filter(plan, TFilterKind::Unindexed, false); break;
      case TWorkload::FilterScanAnd: result = backend->Filter(plan, TFilterKind::And, false); break;
      case TWorkload::ReadMemos: result = backend->ReadMemos(plan); break;
      case TWorkload::Update: result = backend->Updates(plan); break;
      case TWorkload::Delete: result = backend->Deletes(plan); break;
      case TWorkload::WordSearch: result = backend->WordSearches(plan); break;
      // Takes the SQL workloads, which share one backend method. ColdOpen and ReaderWriter have
      // returned before this switch.
      default:
        if (IsSqlWorkload(workload)) result = backend->Sql(plan, workload);
        break;
    }
    // Writes count until their changes are handed to the system.
    if (writes) backend->Close();
    m.Seconds = Since(start);
    m.Operations = result.Operations;
    m.Check = result.Check;
    m.Ok = true;
    // A writing workload was closed above, inside its timing, so a backend has to accept a second
    // Close.
    backend->Close();
  });
}

// Depends on nothing but the row count and the options. The printing code relies on that: it
// builds the plan again to learn how many operations a workload should have done.
TPlan MakePlan(std::uint32_t rows, const TOptions& options) {
  TPlan plan;
  plan.Seed = options.Seed;
  plan.Rows = rows;
  plan.Batch = options.Batch;
  // No more lookups than rows: --rows 50000 gives 50,000 of them, a million rows gives 100,000, or
  // 20,000 with --quick.
  plan.Lookups = std::min<std::uint32_t>(rows, options.Quick ? 20'000 : 100'000);
  plan.RangeScans = options.Quick ? 5 : 20;
  plan.Filters = options.Quick ? 20 : 200;
  plan.ConcurrentSeconds = options.Quick ? 1.0 : 1.5;
  plan.ColdOpens = options.Quick ? 3 : 5;
  plan.WordSearches = options.Quick ? 30 : 100;
  return plan;
}

// 1536 KiB become "1.5"; 0, which stands for no measurement, becomes "-".
std::string MiB(long kib) { return kib > 0 ? fmt::format("{:.1f}", double(kib) / 1024) : "-"; }

// Shortens a rate to fit a narrow column: 2,345,678 becomes "2.35M", 45,678 "46k", 4,567 "4.6k"
// and 456.7 stays as it is. Zero stands for no result and prints as "-".
std::string Rate(double rate) {
  if (rate <= 0) return "-";
  if (rate >= 1e6) return fmt::format("{:.2f}M", rate / 1e6);
  if (rate >= 1e4) return fmt::format("{:.0f}k", rate / 1e3);
  if (rate >= 1e3) return fmt::format("{:.1f}k", rate / 1e3);
  return fmt::format("{:.1f}", rate);
}

// 300 against 200 gives "1.50". A side without a result has rate 0 and turns the ratio into "-".
std::string Ratio(double engine, double sqlite) {
  if (engine <= 0 || sqlite <= 0) return "-";
  return fmt::format("{:.2f}", engine / sqlite);
}

using TResults = std::map<std::string, TMeasurement>;  // by backend key

struct TRowResult {
  std::uint32_t Rows = 0;
  // Points into the Workloads table and is not owned.
  const TWorkloadInfo* Info = nullptr;
  TResults ByBackend;
};

//! Each backend's settings; SQLite's as the library reports them on a table created with them.
using TEffective = std::map<std::string, std::string>;

// One line per backend, used by both output forms. For SQLite it prints what the library reported,
// or "?" when effective has no entry for the key.
std::string SettingsText(const std::vector<TBackendKind>& kinds, const TOptions& options,
                         const TEffective& effective) {
  std::string text;
  for (const auto& kind : kinds) {
    if (kind.Engine) {
      const auto& s = kind.Engine_;
      text += fmt::format(
          "{}: MaxRecordBufferBytes {} MaxRecordBufferCount {} MaxIndexBufferBytes {} MaxBlobBufferBytes {} "
          "MaxBlobBufferCount {} ForceBufferFlush {} StrictChangeDetection {}; one transaction per {} "
          "changes (commit without forced flush); the table's read lock held across each scan (LockTable)\n",
          kind.Key, s.MaxRecordBufferBytes, s.MaxRecordBufferCount, s.MaxIndexBufferBytes, s.MaxBlobBufferBytes,
          s.MaxBlobBufferCount, s.ForceBufferFlush, s.StrictChangeDetection, options.Batch);
    } else {
      auto it = effective.find(kind.Key);
      text += fmt::format("{} (sqlite {}): {}; {}; one transaction per {} changes; prepared statements; "
                          "busy_timeout 10 s\n",
                          kind.Key, sqlite3_libversion(), it == effective.end() ? "?" : it->second, kind.Note,
                          options.Batch);
    }
  }
  return text;
}

//! The pairs whose two backends both ran.
std::vector<const TPair*> PresentPairs(const std::vector<TBackendKind>& kinds) {
  // The kinds list has been narrowed by --backend, so a pair can lack one side; it then gets no
  // column at all instead of one full of dashes.
  auto has = [&](const char* key) {
    return std::any_of(kinds.begin(), kinds.end(), [&](const TBackendKind& k) { return k.Key == key; });
  };
  std::vector<const TPair*> pairs;
  for (const auto& pair : Pairs)
    if (has(pair.Engine) && has(pair.Sqlite)) pairs.push_back(&pair);
  return pairs;
}

void PrintTable(const std::vector<TRowResult>& results, const std::vector<TBackendKind>& kinds,
                const TOptions& options, const TEffective& effective, double wallSeconds) {
  std::cout << SettingsText(kinds, options, effective);
  std::cout << fmt::format(
      "{} cores; ops/s; each ratio = the named engine setting / the named SQLite setting (higher is better); "
      "RSS = peak resident MiB\n\n",
      std::thread::hardware_concurrency());
  const auto pairs = PresentPairs(kinds);
  // Columns: a rate per backend, a ratio per pair, a peak resident memory per backend.
  std::vector<std::string> headers;
  // These three loops fix the column order: rates, ratios, memory. The line lambda below must
  // append its cells in the same order, since widths are matched by index.
  for (const auto& kind : kinds) headers.push_back(kind.Short);
  for (const TPair* pair : pairs) headers.push_back(pair->Title);
  for (const auto& kind : kinds) headers.push_back("RSS " + kind.Short);
  std::vector<std::size_t> widths;
  // At least 7 wide, so that values such as "2.35M*" fit under a short title.
  for (const auto& header : headers) widths.push_back(std::max<std::size_t>(header.size(), 7));
  std::string head = fmt::format("| {:>9} | {:<50} |", "rows", "workload (operation)");
  std::string rule = fmt::format("|{:-<11}|{:-<52}|", "", "");
  for (std::size_t c = 0; c < headers.size(); ++c) {
    head += fmt::format(" {:>{}} |", headers[c], widths[c]);
    // Two wider than the cell, for the blanks on either side of it. The colon at the right end is
    // Markdown's mark for a right-aligned column.
    rule += fmt::format("{:->{}}|", ":", widths[c] + 2);
  }
  std::cout << head << '\n' << rule << '\n';
  std::vector<std::string> errors;
  bool partial = false;
  for (const auto& row : results) {
    // Gives nullptr for a backend that did not run or failed, and the cell becomes "-". It also
    // adds the failure to the notes, so it is called once per backend and row, when found is
    // filled, and not from the lines.
    auto get = [&](const std::string& key) -> const TMeasurement* {
      auto it = row.ByBackend.find(key);
      if (it == row.ByBackend.end()) return nullptr;
      if (!it->second.Ok) {
        errors.push_back(fmt::format("{} {} {}: {}", row.Rows, row.Info->Key, key, it->second.Error));
        return nullptr;
      }
      return &it->second;
    };
    const std::uint64_t expected = MakePlan(row.Rows, options).Expected(row.Info->Id);
    // Puts a star on a rate whose run did fewer operations than planned, and remembers that the
    // footnote is needed. An expected count of 0 switches the check off.
    auto mark = [&](const TMeasurement* m, double rate) {
      std::string text = Rate(rate);
      if (m && expected > 0 && m->Operations < expected) {
        text += "*";
        partial = true;
      }
      return text;
    };
    std::map<std::string, const TMeasurement*> found;
    for (const auto& kind : kinds) found[kind.Key] = get(kind.Key);
    // Prints one line of the table. The two accessors choose which side of a measurement is shown,
    // which lets the reader/writer workload print two lines from the same results.
    auto line = [&](const std::string& title, auto rate, auto rss) {
      std::vector<std::string> cells;
      std::map<std::string, double> rates;
      for (const auto& kind : kinds) {
        const TMeasurement* m = found[kind.Key];
        // A missing measurement counts as 0, which Rate and Ratio both show as "-".
        rates[kind.Key] = m ? rate(*m) : 0;
        cells.push_back(mark(m, rates[kind.Key]));
      }
      for (const TPair* pair : pairs) cells.push_back(Ratio(rates[pair->Engine], rates[pair->Sqlite]));
      for (const auto& kind : kinds) cells.push_back(MiB(found[kind.Key] ? rss(*found[kind.Key]) : 0));
      std::string text = fmt::format("| {:>9} | {:<50} |", row.Rows, title);
      for (std::size_t c = 0; c < cells.size(); ++c) text += fmt::format(" {:>{}} |", cells[c], widths[c]);
      std::cout << text << '\n';
    };
    const std::string title = fmt::format("{} ({})", row.Info->Title, row.Info->Unit);
    if (row.Info->Id == TWorkload::ReaderWriter) {
      line("reader scanning while a writer updates (row)", [](const TMeasurement& m) { return m.Rate(); },
           [](const TMeasurement& m) { return m.RssKiB; });
      line("writer updating while a reader scans (update)", [](const TMeasurement& m) { return m.Rate2(); },
           [](const TMeasurement& m) { return m.Rss2KiB; });
    } else {
      line(title, [](const TMeasurement& m) { return m.Rate(); }, [](const TMeasurement& m) { return m.RssKiB; });
    }
  }
  // The same rows must have been found by each backend.
  for (const auto& row : results) {
    if (row.Info->Id == TWorkload::ReaderWriter) continue;
    // The first complete result in key order becomes the reference for the row. A note therefore
    // says that a later backend differs from it, not which of the two is right.
    const TMeasurement* first = nullptr;
    for (const auto& [key, m] : row.ByBackend) {
      const std::uint64_t expected = MakePlan(row.Rows, options).Expected(row.Info->Id);
      // A run stopped by its budget has covered fewer rows, so its check would differ without
      // meaning anything.
      if (!m.Ok || (expected > 0 && m.Operations < expected)) continue;
      if (!first) first = &m;
      if (first->Check != m.Check || first->Operations != m.Operations)
        errors.push_back(fmt::format("{} {}: {} read other rows (check {} / {} operations)", row.Rows, row.Info->Key,
                                     key, m.Check, m.Operations));
    }
  }
  if (partial)
    std::cout << fmt::format(
        "* stopped after {} s: the rate of the operations done (the table a stopped insert left is replaced by a "
        "copy of the first engine configuration's)\n",
        options.Budget);
  for (const auto& error : errors) std::cout << "note: " << error << '\n';
  std::cout << fmt::format("whole run: {:.0f} s wall\n", wallSeconds);
}

// Gives the same results as the table, but with unrounded numbers and with failures kept beside
// the workload they belong to.
void PrintJson(const std::vector<TRowResult>& results, const std::vector<TBackendKind>& kinds,
               const TOptions& options, const TEffective& effective, double wallSeconds) {
  nlohmann::json out;
  out["cores"] = std::thread::hardware_concurrency();
  out["wall_seconds"] = wallSeconds;
  out["settings"] = SettingsText(kinds, options, effective);
  out["sqlite_version"] = sqlite3_libversion();
  const auto pairs = PresentPairs(kinds);
  // A ratio's key is "engine-key/sqlite-key".
  for (const TPair* pair : pairs)
    out["pairs"].push_back({{"key", fmt::format("{}/{}", pair->Engine, pair->Sqlite)},
                            {"title", pair->Title},
                            {"engine", pair->Engine},
                            {"sqlite", pair->Sqlite}});
  for (const auto& row : results) {
    nlohmann::json item;
    item["rows"] = row.Rows;
    item["workload"] = row.Info->Key;
    item["title"] = row.Info->Title;
    item["unit"] = row.Info->Unit;
    for (const auto& [key, m] : row.ByBackend) {
      // A failed backend keeps its entry, with ok false and the error text; one that was skipped
      // has no entry.
      nlohmann::json b;
      b["ok"] = m.Ok;
      if (!m.Ok) {
        b["error"] = m.Error;
      } else {
        b["ops_per_second"] = m.Rate();
        b["operations"] = m.Operations;
        // An expected count of 0 is never greater than the operations done, so such a workload
        // reads as not stopped.
        b["stopped_early"] = MakePlan(row.Rows, options).Expected(row.Info->Id) > m.Operations;
        b["seconds"] = m.Seconds;
        b["check"] = m.Check;
        b["peak_rss_kib"] = m.RssKiB;
        if (row.Info->Id == TWorkload::ReaderWriter) {
          b["writer_ops_per_second"] = m.Rate2();
          b["writer_operations"] = m.Operations2;
          b["writer_peak_rss_kib"] = m.Rss2KiB;
        }
      }
      item["backends"][key] = b;
    }
    // Null where a side is missing or failed, or where SQLite's rate is 0. An engine rate of 0
    // gives a ratio of 0 here, while the table shows "-".
    auto ratio = [&](const TPair& pair, auto rate) -> nlohmann::json {
      auto e = row.ByBackend.find(pair.Engine);
      auto s = row.ByBackend.find(pair.Sqlite);
      if (e == row.ByBackend.end() || s == row.ByBackend.end() || !e->second.Ok || !s->second.Ok) return nullptr;
      const double se = rate(s->second);
      return se > 0 ? nlohmann::json(rate(e->second) / se) : nlohmann::json(nullptr);
    };
    for (const TPair* pair : pairs) {
      const std::string key = fmt::format("{}/{}", pair->Engine, pair->Sqlite);
      item["ratios"][key] = ratio(*pair, [](const TMeasurement& m) { return m.Rate(); });
      if (row.Info->Id == TWorkload::ReaderWriter)
        item["writer_ratios"][key] = ratio(*pair, [](const TMeasurement& m) { return m.Rate2(); });
    }
    out["results"].push_back(item);
  }
  std::cout << out.dump(2) << '\n';
}

// Reads the options, builds the list of backends, then for each row count runs the workloads on
// fresh or reused tables and prints everything at the end. Errors in the options are thrown before
// a directory is made. A workload that fails is recorded in the results and does not end the run.
int Main(int argc, char** argv) {
  const auto runStart = TClock::now();
  TOptions options;
  CLI::App app("The engine's cursor against SQLite on the same workloads and data");
  app.add_option("--rows", options.Rows, "Row counts to run (default 100000 and 1000000)");
  app.add_flag("--quick", options.Quick, "A short run: 20000 rows, shorter timed phases");
  app.add_flag("--json", options.Json, "Print the results as JSON instead of the table");
  app.add_option("--dir", options.Dir, "Where the temporary directory goes (default $TMPDIR or /var/tmp)");
  app.add_flag("--keep", options.Keep, "Keep the tables afterwards");
  app.add_flag("--reuse", options.Reuse,
               "Use the tables a --keep run left in --dir (skips the insert), e.g. for strace or perf of one workload");
  app.add_option("--workload", options.WorkloadKeys,
                 "Only these: insert point secondary scan range filter-count-eq filter-count-range filter-count-plain "
                 "filter-count-and filter-scan-eq filter-scan-range filter-scan-plain filter-scan-and memo sql-point "
                 "sql-count sql-join sql-group sql-order sql-distinct sql-union open concurrent update delete words");
  app.add_option("--backend", options.BackendKeys,
                 "Only these: engine-default engine-large sqlite-64k sqlite-equal sqlite-default (sqlite: sqlite-64k)");
  app.add_option("--seed", options.Seed, "Seed of the generated data");
  app.add_option("--batch", options.Batch, "Changes per SQLite transaction")->check(CLI::PositiveNumber);
  app.add_option("--sqlite-journal", options.SqliteJournal, "journal_mode of sqlite-64k and sqlite-equal");
  app.add_option("--sqlite-cache-kib", options.SqliteCacheKiB,
                 "sqlite-64k's page cache in KiB (default: the engine's default buffer bytes together, 64)");
  app.add_option("--budget", options.Budget,
                 "Seconds after which inserts (but the first engine's and SQLite's), lookups, full scans, updates and "
                 "deletes stop (default 4, --quick 2; 0 = none)");
  app.add_option("--large-record-mib", options.LargeRecordMiB, "engine-large MaxRecordBufferBytes in MiB");
  app.add_option("--large-index-mib", options.LargeIndexMiB, "engine-large MaxIndexBufferBytes in MiB");
  app.add_option("--large-blob-mib", options.LargeBlobMiB, "engine-large MaxBlobBufferBytes in MiB");
  CLI11_PARSE(app, argc, argv);

  // Asks whether the option was given instead of testing for 0, because an explicit --budget 0
  // means no limit.
  if (app.count("--budget") == 0) options.Budget = options.Quick ? 2 : 4;
  if (options.Rows.empty()) options.Rows = options.Quick ? std::vector<std::uint32_t>{20'000}
                                                         : std::vector<std::uint32_t>{100'000, 1'000'000};
  for (auto rows : options.Rows)
    if (rows < 100) throw std::runtime_error("--rows must be at least 100");

  std::vector<TBackendKind> kinds;
  storage::TSessionSettings defaults;
  storage::TSessionSettings large;
  // A shift by 20 turns MiB into bytes: 128 becomes 134,217,728.
  large.MaxRecordBufferBytes = options.LargeRecordMiB << 20;
  // The counts follow the byte limits, so that the bytes are what limits each cache.
  large.MaxRecordBufferCount = large.MaxRecordBufferBytes;
  large.MaxIndexBufferBytes = options.LargeIndexMiB << 20;
  large.MaxBlobBufferBytes = options.LargeBlobMiB << 20;
  large.MaxBlobBufferCount = large.MaxBlobBufferBytes;
  // The two SQLite settings paired with an engine setting get its memory, and WAL (the one mode
  // in which a reader and a writer run side by side, as the engine's do) without syncs (the
  // engine does not flush) on the engine's index page size.
  auto matched = [&](std::int64_t cacheKiB) {
    TSqliteSettings s;
    s.JournalMode = options.SqliteJournal;
    s.Synchronous = "OFF";
    s.CacheKiB = cacheKiB;
    s.PageSize = 4096;
    return s;
  };
  // The first term is widened so that the whole sum is computed in 64 bits.
  const std::int64_t defaultBytes = std::int64_t(defaults.MaxRecordBufferBytes) + defaults.MaxIndexBufferBytes +
                                    defaults.MaxBlobBufferBytes;
  // With the default options this is 128 + 256 + 16 = 400 MiB, which gives sqlite-equal a cache of
  // 409,600 KiB.
  const std::int64_t largeBytes =
      std::int64_t(large.MaxRecordBufferBytes) + large.MaxIndexBufferBytes + large.MaxBlobBufferBytes;
  // The order of these entries is the order of the runs and of the columns. It also makes
  // engine-default the engine whose table is filled completely, as long as --backend does not
  // leave it out.
  kinds.push_back({"engine-default", "eng def", "", true, defaults, {}});
  kinds.push_back({"engine-large", "eng large", "", true, large, {}});
  kinds.push_back({"sqlite-64k", "sql 64K", "set: the engine's default record + index + blob buffer bytes as cache",
                   false, {}, matched(options.SqliteCacheKiB.value_or(defaultBytes / 1024))});
  kinds.push_back({"sqlite-equal", "sql =mem",
                   "set: engine-large's record + index + blob buffer bytes as cache", false, {},
                   matched(largeBytes / 1024)});
  kinds.push_back({"sqlite-default", "sql dflt",
                   "nothing set: the library's defaults as opening a file gives them (synchronous FULL syncs every "
                   "commit, which the engine does not)",
                   false, {}, TSqliteSettings()});
  if (!options.BackendKeys.empty()) {
    for (auto& key : options.BackendKeys) {
      // Rewritten in place before the check, so that the filter below finds the present key as
      // well.
      if (key == OldSqliteKey) key = "sqlite-64k";
      if (std::none_of(kinds.begin(), kinds.end(), [&](const TBackendKind& k) { return k.Key == key; }))
        throw std::runtime_error("unknown --backend " + key);
    }
    // Filters the list and keeps its order: naming sqlite-64k before engine-large still runs
    // engine-large first.
    std::erase_if(kinds, [&](const TBackendKind& k) {
      return std::find(options.BackendKeys.begin(), options.BackendKeys.end(), k.Key) == options.BackendKeys.end();
    });
  }
  for (const auto& key : options.WorkloadKeys)
    if (std::none_of(std::begin(Workloads), std::end(Workloads), [&](const TWorkloadInfo& w) { return key == w.Key; }))
      throw std::runtime_error("unknown --workload " + key);
  auto selected = [&](const TWorkloadInfo& info) {
    return options.WorkloadKeys.empty() ||
           std::find(options.WorkloadKeys.begin(), options.WorkloadKeys.end(), info.Key) != options.WorkloadKeys.end();
  };

  std::string parent = options.Dir;
  if (parent.empty()) parent = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/var/tmp";
  std::string root;
  // Here the tables go straight into the directory given, so that a later --reuse with the same
  // --dir finds them. Otherwise a new directory is made, also for --keep without --dir.
  if (options.Reuse || (options.Keep && !options.Dir.empty())) {
    root = parent;
  } else {
    // mkdtemp replaces the six X in the string itself, so the pattern holds the real name
    // afterwards.
    std::string pattern = (std::filesystem::path(parent) / "korvel-compare-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a directory in " + parent);
    root = pattern;
  }

  std::vector<TRowResult> results;
  for (const std::uint32_t rows : options.Rows) {
    const TPlan plan = MakePlan(rows, options);
    std::vector<TRowResult> block;
    // Insert joins the block even when it was not asked for, because the other workloads need its
    // table; its row is dropped again before printing. The block follows the order of Workloads,
    // so Insert has to stand ahead of those that open the table.
    for (const auto& info : Workloads)
      if (selected(info) || (info.Id == TWorkload::Insert && !options.Reuse)) block.push_back({rows, &info, {}});
    std::map<std::string, std::string> dirs;
    for (const auto& kind : kinds) {
      // Names such as "engine-default-20000" keep backends and row counts apart, and let --reuse
      // find the same directory again.
      const std::string dir = (std::filesystem::path(root) / fmt::format("{}-{}", kind.Key, rows)).string();
      if (!options.Reuse) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
      }
      dirs[kind.Key] = dir;
    }
    // Workload by workload, so that a later engine configuration whose insert ran out of time
    // can take a copy of the first one's table (the files do not depend on the buffers).
    const TBackendKind* firstEngine = nullptr;
    // With --backend engine-large alone, that one is the first engine. With SQLite alone the
    // pointer stays null, and it is not used, since SQLite inserts run to their end.
    for (const auto& kind : kinds)
      if (kind.Engine && !firstEngine) firstEngine = &kind;
    std::map<std::string, bool> failed;
    for (auto& row : block) {
      for (const auto& kind : kinds) {
        // Without a table the remaining workloads of this row count have nothing to open. They get
        // no entry and print as "-".
        if (failed[kind.Key]) continue;
        if (!options.Json) std::cerr << fmt::format("{} rows, {}: {}...\n", rows, kind.Key, row.Info->Key);
        const bool insert = row.Info->Id == TWorkload::Insert;
        // SQLite has no other table to copy from, and the first engine is the source of the
        // copies, so both must insert every row. Their insert gets budget 0, which sets no
        // deadline.
        const bool fullInsert = !kind.Engine || &kind == firstEngine;
        const double budget = insert && fullInsert ? 0 : options.Budget;
        TMeasurement m = RunWorkload(kind, dirs[kind.Key], plan, row.Info->Id, budget);
        // An insert cut short leaves too few rows for the workloads that follow, so the full table
        // takes its place. The measurement keeps the rows really inserted: 300,000 of 1,000,000 in
        // 4 s prints as "75k*".
        if (insert && m.Ok && m.Operations < plan.Rows && !fullInsert) {
          std::filesystem::remove_all(dirs[kind.Key]);
          std::filesystem::copy(dirs[firstEngine->Key], dirs[kind.Key], std::filesystem::copy_options::recursive);
        }
        if (!m.Ok && insert) failed[kind.Key] = true;
        row.ByBackend[kind.Key] = m;
      }
    }
    // Removed after each row count, so that the disk holds the tables of one size at a time.
    if (!options.Keep && !options.Reuse)
      for (const auto& [key, dir] : dirs) std::filesystem::remove_all(dir);
    for (auto& row : block)
      if (selected(*row.Info)) results.push_back(std::move(row));
  }
  // Asked after the runs, so that no measured child inherits the library's memory.
  TEffective effective;
  // Each SQLite setting is tried out in a directory of its own, which is removed again even when
  // the tables are kept.
  for (const auto& kind : kinds) {
    if (kind.Engine) continue;
    const auto probe = std::filesystem::path(root) / ("probe-" + kind.Key);
    std::filesystem::remove_all(probe);
    std::filesystem::create_directories(probe);
    effective[kind.Key] = EffectiveSqliteSettings(probe.string(), kind.Sqlite_);
    std::filesystem::remove_all(probe);
  }
  if (!options.Keep && !options.Reuse) std::filesystem::remove_all(root);

  if (options.Json)
    PrintJson(results, kinds, options, effective, Since(runStart));
  else
    PrintTable(results, kinds, options, effective, Since(runStart));
  return 0;
}

}  // namespace
}  // namespace korvel::compare

// Turns an exception from the run, such as an unknown backend, into a message and exit code 1. The
// children do not come through here, since InChild catches their exceptions and ends them itself.
int main(int argc, char** argv) {
  try {
    return korvel::compare::Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "compare: " << e.what() << '\n';
    return 1;
  }
}

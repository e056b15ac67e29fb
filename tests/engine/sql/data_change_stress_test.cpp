// Four programs run UPDATE and DELETE statements on one shared table at once, retrying when a
// lock is refused; afterwards the table passes the deep check and holds exactly what the
// statements, each of which finally reported success, make of it.

#include "query_fixture.h"

#include <map>
#include <random>

#include "engine/storage/child_process.h"

namespace korvel::sql::testing {
namespace {

constexpr int Programs = 4;
constexpr int Rows = 4000;
constexpr int Statements = 30;

//! One statement of a program: it touches only the program's own rows (Owner = program), so
//! the outcome does not depend on how the programs interleave.
struct TStep {
  bool Delete = false;
  int From = 1;
  int To = 1;
  int Value = 0;
  int Interval = 0;  // COMMIT INTERVAL, 0 for none

  std::string Text(int program) const {
    const std::string where = " WHERE Owner = " + std::to_string(program) + " AND K BETWEEN " + std::to_string(From) +
                              " AND " + std::to_string(To);
    const std::string tail = Interval > 0 ? " COMMIT INTERVAL " + std::to_string(Interval) : "";
    if (Delete) return "DELETE FROM Shared" + where + tail;
    return "UPDATE Shared SET N = " + std::to_string(Value) + where + tail;
  }
  // BETWEEN includes both ends, so this must too, or the replay in the test would differ from the
  // SQL at the edges.
  bool Matches(int k) const { return k >= From && k <= To; }
};

// The child calls this to run the statements and the parent to replay them, so both must get the
// same list: the seed depends on the program alone, and mt19937 yields the same sequence for the
// same seed.
std::vector<TStep> Script(int program) {
  std::mt19937 random(1000u + static_cast<unsigned>(program));
  std::vector<TStep> steps;
  for (int i = 0; i < Statements; ++i) {
    TStep step;
    step.Delete = random() % 4 == 0;
    step.From = 1 + static_cast<int>(random() % Rows);
    step.To = step.From + (step.Delete ? 20 + static_cast<int>(random() % 80) : 50 + static_cast<int>(random() % 1500));
    // The fifth statement of program 2 writes 2005. No two statements share a value and none
    // writes the initial 0, so a stored N tells which statement set it last.
    step.Value = program * 1000 + i + 1;
    step.Interval = random() % 2 == 0 ? 20 + static_cast<int>(random() % 60) : 0;
    steps.push_back(step);
  }
  return steps;
}

// Errors that competition for the table can bring and another attempt may get past; Work gives up
// on others at once.
bool Retried(TEngineErrorCode code) {
  return code == KORVEL_LOCKTIMEOUT || code == KORVEL_RECLOCKFAILED || code == KORVEL_KEYORRECDELETED ||
         code == KORVEL_OSEACCES;
}

class DataChangeStressTest : public QueryTest, public ::testing::WithParamInterface<storage::TLockProtocol> {
protected:
  // Runs in a child process with a session of its own. Returns 0 when the whole script succeeded,
  // else a status made from the engine error that stopped it. One statement gets at most 201
  // attempts, 0 to 200.
  static int Work(const std::string& dir, int program, storage::TLockProtocol protocol) {
    storage::TDataSession session;
    session.Settings.LockProtocol = protocol;
    session.Settings.LockRetryCount = 20;
    session.Settings.LockWaitTime = 2;
    storage::TDataDirectory& directory = session.OpenDirectory("DB", dir);
    int status = 0;
    for (const TStep& step : Script(program)) {
      for (int attempt = 0;; ++attempt) {
        try {
          TQueryStatement statement(&directory);
          statement.Prepare(step.Text(program));
          statement.Execute();
          break;
        } catch (const EKORVELEngineError& error) {
          // A failed attempt may have committed portions; the statement sets values, so
          // running it again comes to the same.
          if (!Retried(error.ErrorCode()) || attempt >= 200) {
            status = storage::testing::TChildProcess::ResultOf(error.ErrorCode());
            break;
          }
        }
      }
      // The break in the catch block leaves the attempt loop only; this one ends the script, and
      // the directory is still closed below.
      if (status != 0) break;
    }
    session.CloseDirectory(directory);
    return status;
  }
};

TEST_P(DataChangeStressTest, FourProgramsChangeOneTable) {
  CreateTable("Shared", {{"K", storage::fldInteger}, {"Owner", storage::fldInteger}, {"N", storage::fldInteger}},
              {{"", {"K"}, true}, {"ByOwner", {"Owner"}}});
  TRows rows;
  std::map<int, std::pair<int, int>> expected;  // K -> (Owner, N)
  for (int k = 1; k <= Rows; ++k) {
    rows.push_back({std::to_string(k), std::to_string(k % Programs), "0"});
    expected[k] = {k % Programs, 0};
  }
  Insert("Shared", rows);
  // The parent closes its directory before the children start and opens it again after the deep
  // check, so it does not have the table open while they work.
  Session->CloseDirectory(*Directory);
  Directory = nullptr;

  const std::string dir = Dir;
  const storage::TLockProtocol protocol = GetParam();
  std::vector<std::unique_ptr<storage::testing::TChildProcess>> children;
  for (int program = 0; program < Programs; ++program)
    children.push_back(std::make_unique<storage::testing::TChildProcess>(
        [dir, program, protocol](storage::testing::TChildProcess&) { return Work(dir, program, protocol); }));
  // Waiting begins once all four are started; a Wait in the loop above would run them one after
  // another.
  for (int program = 0; program < Programs; ++program)
    EXPECT_EQ(children[program]->Wait(), 0) << "program " << program;

  const std::string command = std::string(KORVEL_TOOL_PATH) + " verify --deep '" + dir + "' Shared > /dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);

  // The replay takes one program after another: their rows are disjoint, so the interleaving does
  // not matter, but within a program the order of statements does. Program 1 with keys 1 to 10
  // touches 1, 5 and 9.
  for (int program = 0; program < Programs; ++program) {
    for (const TStep& step : Script(program)) {
      for (auto it = expected.begin(); it != expected.end();) {
        if (it->second.first != program || !step.Matches(it->first)) {
          ++it;
        } else if (step.Delete) {
          // erase hands back the next entry; advancing the erased iterator instead would be
          // undefined.
          it = expected.erase(it);
        } else {
          it->second.second = step.Value;
          ++it;
        }
      }
    }
  }
  TRows wanted;
  for (const auto& [k, row] : expected)
    wanted.push_back({std::to_string(k), std::to_string(row.first), std::to_string(row.second)});
  Directory = &Session->OpenDirectory("DB", dir);
  // The map above was walked in ascending K, the order this SELECT asks for, so the two lists
  // compare row by row.
  TRows stored = Run("SELECT K, Owner, N FROM Shared ORDER BY K");
  EXPECT_EQ(stored.size(), wanted.size());
  EXPECT_TRUE(stored == wanted);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, DataChangeStressTest,
                         ::testing::Values(storage::lpPessimistic, storage::lpOptimistic),
                         [](const ::testing::TestParamInfo<storage::TLockProtocol>& item) {
                           return item.param == storage::lpPessimistic ? "Pessimistic" : "Optimistic";
                         });

}  // namespace
}  // namespace korvel::sql::testing

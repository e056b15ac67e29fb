// Two copies of the program on one catalog, in two processes: the second copy is this test
// program again, started with the peer test and told what to do through its environment.
#include "app_fixture.h"

#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace korvel::app::testing {
namespace {

constexpr const char* PeerCatalog = "VESHCHAR_PEER_CATALOG";
constexpr const char* PeerAction = "VESHCHAR_PEER_ACTION";

std::string ThisProgram() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, std::size_t(length)) : std::string();
}

//! Runs the peer with an action on the catalog; its report (one line) and its exit status.
std::string RunPeer(const std::string& catalog, const std::string& action, int& status) {
  const std::string command = std::string(PeerCatalog) + "='" + catalog + "' " + PeerAction + "='" + action + "' '" +
                              ThisProgram() + "' --gtest_filter=PeerProgram.Act 2>/dev/null";
  FILE* output = popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, output)) > 0;) text.append(buffer, n);
  status = WEXITSTATUS(pclose(output));
  const std::size_t at = text.find("peer:");
  if (at == std::string::npos) return "no report: " + text;
  return text.substr(at + 5, text.find('\n', at) - at - 5);
}

class PeerProgram : public AppTest {};

// The second copy: renames the first item type through the chooser as a user does and
// reports what came of it ("saved" or the error box's text), or reports the first type's name.
TEST_F(PeerProgram, Act) {
  const char* catalog = std::getenv(PeerCatalog);
  if (!catalog) GTEST_SKIP() << "run by the two-program tests only";
  const std::string action = std::getenv(PeerAction);
  Forms = CreateProgramForms(catalog);
  ShowChooser();
  TfrmStart& w = Chooser();
  if (action == "name") {
    std::printf("peer:%s\n", DM().TTipPredmeta->FieldByName("NameTip").AsString().c_str());
    return;
  }
  w.ToolButton2->click();
  if (shown_.empty()) {
    w.DBEdit1->selectAll();
    Type(w.DBEdit1, QString::fromStdString(action));
    w.Button1->click();
  }
  if (!shown_.empty()) {
    // The window stays usable: the edit can be given up.
    w.Button2->click();
    std::printf("peer:error %s\n", shown_[0].text.toStdString().c_str());
  } else {
    std::printf("peer:saved\n");
  }
}

class TwoProgramsTest : public AppTest {};

TEST_F(TwoProgramsTest, AChangeInOneIsSeenInTheOtherAfterRefresh) {
  Start();
  ShowChooser();
  TfrmStart& w = Chooser();
  ASSERT_EQ(Column(w.DBGrid1, 0).first(), QStringLiteral("Монеты"));
  int status = -1;
  EXPECT_EQ(RunPeer(Catalog, "Монеты и жетоны", status), "saved");
  EXPECT_EQ(status, 0);
  w.ToolButton4->click();  // "Обновить"
  EXPECT_EQ(Column(w.DBGrid1, 0).first(), QStringLiteral("Монеты и жетоны"));
  EXPECT_TRUE(shown_.empty());
}

TEST_F(TwoProgramsTest, AConflictingChangeGetsTheEngineErrorAndNothingIsLost) {
  Start();
  ShowChooser();
  TfrmStart& w = Chooser();
  w.ToolButton2->click();  // this copy edits the first type, and holds it
  w.DBEdit1->selectAll();
  Type(w.DBEdit1, QStringLiteral("Монеты России"));
  int status = -1;
  const std::string peer = RunPeer(Catalog, "Монеты мира", status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(peer.rfind("error KORVEL Engine Error # ", 0), 0u) << peer;
  w.Button1->click();
  EXPECT_TRUE(shown_.empty()) << shown_[0].text.toStdString();
  EXPECT_EQ(DM().TTipPredmeta->FieldByName("NameTip").AsString(), "Монеты России");
  // What the other copy sees now: this copy's change, kept.
  EXPECT_EQ(RunPeer(Catalog, "name", status), "Монеты России");
  EXPECT_EQ(DM().TTipPredmeta->RecordCount(), 5);
}

}  // namespace
}  // namespace korvel::app::testing

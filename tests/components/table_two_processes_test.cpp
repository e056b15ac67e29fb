// Two programs on one table, each through its own TKORVELTable: one sees the other's post after
// Refresh, and a change of a record the other program changed meanwhile is refused with
// KORVEL_KEYORRECDELETED and stores nothing. The second program is a forked child that makes its
// own session before it touches the table, so the two share no open file.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "engine/index/text_1251.h"
#include "table_fixture.h"

namespace korvel::components {
namespace {

using testing::EngineCodeOf;

// One direction of a pipe between the two programs.
struct TSignal {
  int Fd[2] = {-1, -1};
  void Send() const { ASSERT_EQ(::write(Fd[1], "x", 1), 1); }
  bool Wait() const {
    char c;
    return ::read(Fd[0], &c, 1) == 1;
  }
};

class TableTwoProcessesTest : public testing::TableTest {
protected:
  void SetUp() override {
    testing::TableTest::SetUp();
    // The record both programs work on, stored before the second program exists.
    TKORVELTable& items = Table("ITEMS");
    items.Open();
    AddItem(items, 1, "Ваза");
    items.Close();
    Tables.clear();
    Database->Close();
    ASSERT_EQ(::pipe(ToChild.Fd), 0);
    ASSERT_EQ(::pipe(ToParent.Fd), 0);
  }
  void TearDown() override {
    for (int fd : {ToChild.Fd[0], ToChild.Fd[1], ToParent.Fd[0], ToParent.Fd[1]}) ::close(fd);
    testing::TableTest::TearDown();
  }

  //! Runs `other` in a forked program with a table on ITEMS of its own; its exit status is 0
  //! when every step it checked held.
  void StartOther(TLockProtocol protocol, const std::function<bool(TKORVELTable&)>& other) {
    Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child != 0) return;
    int status = 1;
    try {
      auto session = platform::MakeComponent<TKORVELSession>();
      session->SetSessionName("Other");
      session->SetLockProtocol(protocol);
      session->SetLockRetryCount(1);
      session->SetLockWaitTime(5);
      auto database = platform::MakeComponent<TKORVELDatabase>();
      database->SetSessionName("Other");
      database->SetDatabaseName("OtherDB");
      database->SetDirectory(Dir);
      auto table = platform::MakeComponent<TKORVELTable>();
      table->SetSessionName("Other");
      table->SetDatabaseName("OtherDB");
      table->SetTableName("ITEMS");
      if (other(*table)) status = 0;
      table.reset();
      database.reset();
      session.reset();
    } catch (...) {
      status = 2;
    }
    ::_exit(status);
  }
  //! The other program's exit status.
  int Finish() {
    int status = 0;
    ::waitpid(Child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }
  //! Renames the record in the other program.
  static void Rename(TKORVELTable& table, const std::string& name) {
    table.Refresh();
    table.Edit();
    table.FieldByName("Name").SetAsString(name);
    table.Post();
  }

  TSignal ToChild, ToParent;
  pid_t Child = -1;
};

TEST_F(TableTwoProcessesTest, APostOfARecordTheOtherProgramChangedIsRefusedAndStoresNothing) {
  StartOther(lpOptimistic, [&](TKORVELTable& table) {
    if (!ToChild.Wait()) return false;
    table.Open();
    Rename(table, "Ваза от второй");
    ToParent.Send();
    if (!ToChild.Wait()) return false;
    Rename(table, "Ваза снова от второй");
    ToParent.Send();
    return true;
  });
  Sessions().DefaultSession().SetLockProtocol(lpOptimistic);
  TKORVELTable& items = Table("ITEMS");
  items.Open();
  EXPECT_EQ(items.FieldByName("Name").AsString(), "Ваза");
  ToChild.Send();
  ASSERT_TRUE(ToParent.Wait());
  items.Refresh();
  EXPECT_EQ(items.FieldByName("Name").AsString(), "Ваза от второй");

  items.Edit();
  items.FieldByName("Name").SetAsString("Ваза от первой");
  ToChild.Send();
  ASSERT_TRUE(ToParent.Wait());
  try {
    items.Post();
    ADD_FAILURE() << "the post went through";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_KEYORRECDELETED);
    EXPECT_EQ(error.ErrorTableName(), "ITEMS");
  }
  EXPECT_EQ(items.State(), platform::dsEdit);
  EXPECT_EQ(items.FieldByName("Name").AsString(), "Ваза от первой");
  items.Cancel();
  items.Refresh();
  EXPECT_EQ(items.FieldByName("Name").AsString(), "Ваза снова от второй");
  EXPECT_EQ(items.RecordCount(), 1);
  EXPECT_EQ(Finish(), 0);
  items.Close();
  Database->Close();
  EXPECT_EQ(ReadDiskFile("ITEMS.DAT").find(Cp1251("Ваза от первой")), std::string::npos);
}

TEST_F(TableTwoProcessesTest, UnderThePessimisticProtocolTheEditOfAChangedRecordIsRefused) {
  StartOther(lpPessimistic, [&](TKORVELTable& table) {
    if (!ToChild.Wait()) return false;
    table.Open();
    Rename(table, "Ваза от второй");
    ToParent.Send();
    // The first program's edit holds the record now: this edit is refused.
    if (!ToChild.Wait()) return false;
    table.Refresh();
    const bool refused = EngineCodeOf([&] { table.Edit(); }) == KORVEL_RECLOCKFAILED;
    ToParent.Send();
    return refused && table.State() == platform::dsBrowse;
  });
  TKORVELTable& items = Table("ITEMS");
  items.Open();
  ToChild.Send();
  ASSERT_TRUE(ToParent.Wait());
  // Without a refresh the dataset still shows the old record: editing it is refused.
  EXPECT_EQ(items.FieldByName("Name").AsString(), "Ваза");
  EXPECT_EQ(EngineCodeOf([&] { items.Edit(); }), KORVEL_KEYORRECDELETED);
  EXPECT_EQ(items.State(), platform::dsBrowse);
  items.Refresh();
  items.Edit();
  items.FieldByName("Name").SetAsString("Ваза от первой");
  ToChild.Send();
  ASSERT_TRUE(ToParent.Wait());
  items.Post();
  EXPECT_EQ(Finish(), 0);
  items.Refresh();
  EXPECT_EQ(items.FieldByName("Name").AsString(), "Ваза от первой");
}

}  // namespace
}  // namespace korvel::components

/*
 * Exercises the database component against a real directory and the engine session beneath it. A
 * database belongs to a session, and connecting opens its directory in that session's engine
 * session. Datasets reach a database by name through the session, and each one open on it holds a
 * reference; when the last is given back, the keep settings decide whether the connection stays. A
 * name with no component behind it yields a temporary database owned by the session. Most checks
 * share the default session, and direct work on engine cursors is done while holding the session
 * lock.
 */
#include "components/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "components/session.h"
#include "components/session_list.h"
#include "components_fixture.h"

namespace korvel::components {
namespace {

using ::testing::ElementsAre;
using testing::MessageOf;
using testing::TDbDataSet;

class DatabaseTest : public testing::ComponentsTest {
protected:
  //! A database of the default session named `name` on Dir.
  platform::TComponentPtr<TKORVELDatabase> MakeDatabase(const std::string& name = "DB") {
    // The database comes back unconnected and owned by the caller, so a test can still change its
    // name, directory or sharing, which an open database refuses.
    auto database = platform::MakeComponent<TKORVELDatabase>();
    database->SetDatabaseName(name);
    database->SetDirectory(Dir);
    return database;
  }

  //! An open cursor on ITEMS in the database's directory (inside the session lock).
  std::unique_ptr<index::TDataCursor> OpenItems(TKORVELDatabase& database, bool exclusive = false) {
    // The guard covers only the opening and is released on return, so callers take their own
    // before working with the cursor. The database must be connected already, since its directory
    // handle is null otherwise.
    TSessionLockGuard guard(*database.Session());
    auto cursor = std::make_unique<index::TDataCursor>(*database.DirectoryHandle());
    cursor->SetTableName("ITEMS");
    cursor->SetExclusive(exclusive);
    cursor->Open();
    return cursor;
  }
};

TEST_F(DatabaseTest, ANewDatabaseBelongsToTheDefaultSessionOrToTheSessionThatOwnsIt) {
  auto database = platform::MakeComponent<TKORVELDatabase>();
  EXPECT_EQ(database->EngineVersion(), "3.19");
  EXPECT_FALSE(database->Connected());
  EXPECT_EQ(database->DatabaseName(), "");
  EXPECT_EQ(database->Directory(), "");
  EXPECT_EQ(database->RemoteDatabase(), "");
  EXPECT_FALSE(database->HandleShared());
  EXPECT_TRUE(database->KeepConnection());
  EXPECT_EQ(database->SessionName(), "Default");
  EXPECT_EQ(database->Session(), &Sessions().DefaultSession());
  EXPECT_EQ(Sessions().DefaultSession().FindDatabase(""), nullptr);  // unnamed and not temporary
  // ElementsAre compares order as well as content, so moving a property in the list fails here
  // too.
  EXPECT_THAT(TKORVELDatabase::PublishedProperties(),
              ElementsAre("EngineVersion", "Connected", "DatabaseName", "Directory", "RemoteDatabase",
                          "HandleShared", "KeepConnection", "SessionName", "BeforeConnect"));

  auto session = platform::MakeComponent<TKORVELSession>();
  session->SetSessionName("Work");
  // Ownership by a session is enough to bind the database to it: no session name is set on it, yet
  // it reports "Work" and is found there, whatever the letter case, and not in the default
  // session.
  auto* owned = platform::Create<TKORVELDatabase>(session.get());
  owned->SetDatabaseName("Mine");
  EXPECT_EQ(owned->SessionName(), "Work");
  EXPECT_EQ(owned->Session(), session.get());
  EXPECT_EQ(session->FindDatabase("MINE"), owned);
  EXPECT_EQ(Sessions().DefaultSession().FindDatabase("Mine"), nullptr);
}

TEST_F(DatabaseTest, ConnectingOpensTheDirectoryInTheSessionsEngineSession) {
  auto database = MakeDatabase();
  int before = 0;
  // The event runs while the database still counts as unconnected. Its counter stays at 1 after
  // the second SetConnected(true), which shows that connecting an open database does nothing more.
  database->BeforeConnect = [&](TKORVELDatabase& sender) {
    EXPECT_FALSE(sender.Connected());
    ++before;
  };
  database->SetConnected(true);
  ASSERT_TRUE(database->Connected());
  EXPECT_TRUE(Sessions().DefaultSession().Active());
  // The engine's path ends in a slash that the Directory property was not given.
  EXPECT_EQ(database->DirectoryHandle()->Path(), Dir + "/");
  EXPECT_EQ(database->DirectoryHandle()->Name(), "DB");
  database->SetConnected(true);
  EXPECT_EQ(before, 1);
  EXPECT_EQ(Sessions().DefaultSession().EngineSession()->Directories().size(), 1u);
  database->SetConnected(false);
  EXPECT_EQ(database->DirectoryHandle(), nullptr);
  EXPECT_TRUE(Sessions().DefaultSession().EngineSession()->Directories().empty());
}

TEST_F(DatabaseTest, WithoutADirectoryTheSessionsCurrentDirectoryOpensAndMemoryIsTheEmptyPath) {
  // Both databases here have an empty directory, so the name alone makes the difference: "Here"
  // falls back to the session's current directory, while "Memory" opens the empty path.
  auto current = MakeDatabase("Here");
  current->SetDirectory("");
  current->Open();
  EXPECT_EQ(current->DirectoryHandle()->Path(), Sessions().DefaultSession().EngineSession()->CurrentDirectory());
  auto memory = MakeDatabase("Memory");
  memory->SetDirectory("");
  memory->Open();
  EXPECT_EQ(memory->DirectoryHandle()->Path(), "");
  EXPECT_NE(memory->DirectoryHandle(), current->DirectoryHandle());
}

TEST_F(DatabaseTest, ConnectingWithoutANameOrToAMissingSessionFails) {
  auto database = platform::MakeComponent<TKORVELDatabase>();
  // The component name is set because it leads the error message; it is separate from the database
  // name that is missing.
  database->SetName("DBMain");
  EXPECT_EQ(MessageOf([&] { database->Open(); }), "DBMain: Database name is missing.");
  database->SetDatabaseName("DB");
  // An unknown session name is accepted when it is set and refused only on opening, so the order
  // in which sessions and databases are created is left free.
  database->SetSessionName("Nowhere");
  EXPECT_EQ(database->Session(), &Sessions().DefaultSession());  // stays bound until one exists
  EXPECT_EQ(MessageOf([&] { database->Open(); }), "Session name Nowhere is not valid.");
  EXPECT_FALSE(database->Connected());
}

TEST_F(DatabaseTest, NamesArePlainAndSlashesAreStoredAsBackslashes) {
  auto database = platform::MakeComponent<TKORVELDatabase>();
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"C:\\DB", "C:\\DB"}, {"..\\DB", "..\\DB"}, {"../DB", "..\\DB"}, {"/tmp/db", "\\tmp\\db"}, {"C:", "C:"}};
  // The message quotes the name after its slashes were turned, so "../DB" is reported as "..\DB".
  // "C:" shows that a colon is refused even without any slash.
  for (const auto& [given, shown] : paths)
    EXPECT_EQ(MessageOf([&] { database->SetDatabaseName(given); }), "Database name " + shown + " is not valid.");
  EXPECT_EQ(database->DatabaseName(), "");

  database->SetDirectory("../DB/Items");
  EXPECT_EQ(database->Directory(), "..\\DB\\Items");
  // Outer blanks go, slashes turn into backslashes, and backslashes at either end are dropped: the
  // first entry loses its blanks, two leading backslashes and the last one, leaving "server\db".
  // Input made only of such characters ends up empty.
  const std::vector<std::pair<std::string, std::string>> remote = {
      {" \\\\server/db\\ ", "server\\db"}, {"Items", "Items"}, {"\\\\", ""}, {"  ", ""}};
  for (const auto& [given, stored] : remote) {
    database->SetRemoteDatabase(given);
    EXPECT_EQ(database->RemoteDatabase(), stored) << given;
  }
}

TEST_F(DatabaseTest, AConnectedDatabaseKeepsItsNameDirectoryAndSession) {
  auto database = MakeDatabase();
  database->Open();
  // All four setters must refuse with the same text, since the open directory depends on what they
  // would change.
  const std::string open = "Cannot perform this operation on an open database.";
  EXPECT_EQ(MessageOf([&] { database->SetDatabaseName("Other"); }), open);
  EXPECT_EQ(MessageOf([&] { database->SetDirectory("/tmp"); }), open);
  EXPECT_EQ(MessageOf([&] { database->SetRemoteDatabase("Other"); }), open);
  EXPECT_EQ(MessageOf([&] { database->SetSessionName("Other"); }), open);
  database->SetDatabaseName("DB");  // unchanged: allowed
  EXPECT_EQ(database->DatabaseName(), "DB");
}

TEST_F(DatabaseTest, TwoDatabasesOfASessionCannotShareANameUnlessBothHandleShared) {
  CreateItems(Dir);
  auto first = MakeDatabase();
  auto second = platform::MakeComponent<TKORVELDatabase>();
  EXPECT_EQ(MessageOf([&] { second->SetDatabaseName("db"); }), "Database name db already exists.");
  // Sharing on one side is not enough; the name is accepted only once the second database shares
  // as well. The names differ in case and still collide.
  first->SetHandleShared(true);
  EXPECT_EQ(MessageOf([&] { second->SetDatabaseName("db"); }), "Database name db already exists.");
  second->SetHandleShared(true);
  second->SetDatabaseName("db");

  first->Open();
  // A table is opened through the first database so that the second one's connecting and closing
  // can be seen to leave it alone: its open count must still be 1.
  auto cursor = OpenItems(*first);
  second->Open();
  // Connecting the second database opens no directory of its own but attaches to the handle the
  // first one holds.
  EXPECT_TRUE(second->IsAttached());
  EXPECT_EQ(second->DirectoryHandle(), first->DirectoryHandle());
  second->Close();
  EXPECT_TRUE(first->Connected());
  ASSERT_EQ(first->DirectoryHandle()->Tables().size(), 1u);
  EXPECT_EQ(first->DirectoryHandle()->Tables()[0]->OpenCount, 1);

  // The directory outlives whichever of the two disconnects first.
  second->Open();
  {
    // The block gives the lock back before the first database disconnects, and the cursor is
    // closed by then.
    TSessionLockGuard guard(*first->Session());
    cursor->Close();
  }
  // Now the database that opened the directory leaves first. The one attached to it keeps the
  // handle and can still open the table and read its single record.
  first->Close();
  ASSERT_TRUE(second->Connected());
  auto again = OpenItems(*second);
  EXPECT_EQ(again->GetRecordCount(), 1u);
  TSessionLockGuard guard(*second->Session());
  again->Close();
}

TEST_F(DatabaseTest, TransactionsNeedAConnectionAndOneAtATime) {
  CreateItems(Dir);
  auto database = MakeDatabase();
  const std::string closed = "Cannot perform this operation on a closed database.";
  EXPECT_EQ(MessageOf([&] { database->StartTransaction(); }), closed);
  EXPECT_EQ(MessageOf([&] { database->Commit(false); }), closed);
  EXPECT_EQ(MessageOf([&] { database->Rollback(); }), closed);
  database->Open();
  // Once connected, the refusal changes from the closed database to the absent transaction, so the
  // connection is checked first.
  EXPECT_EQ(MessageOf([&] { database->Commit(false); }), "Database DB has no active transaction.");
  EXPECT_EQ(MessageOf([&] { database->Rollback(); }), "Database DB has no active transaction.");
  auto cursor = OpenItems(*database);
  database->StartTransaction();
  EXPECT_TRUE(database->InTransaction());
  EXPECT_EQ(MessageOf([&] { database->StartTransaction(); }), "Database DB already has an active transaction.");
  // The cursor works on raw record buffers, so the caller supplies one of exactly the cursor's
  // record size and lets InitRecord prepare it before each insert.
  std::vector<std::uint8_t> record(cursor->GetRecordSize());
  {
    TSessionLockGuard guard(*database->Session());
    cursor->InitRecord(record.data());
    cursor->InsertRecord(record.data());
  }
  database->Rollback();
  EXPECT_FALSE(database->InTransaction());
  {
    TSessionLockGuard guard(*database->Session());
    // After the rollback the cursor is refreshed and must see only the record that was there
    // before. The same insert, repeated and committed, raises the count from 1 to 2.
    cursor->Refresh();
    EXPECT_EQ(cursor->GetRecordCount(), 1u);
  }
  database->StartTransaction();
  {
    TSessionLockGuard guard(*database->Session());
    cursor->InitRecord(record.data());
    cursor->InsertRecord(record.data());
  }
  database->Commit(true);
  EXPECT_FALSE(database->InTransaction());
  TSessionLockGuard guard(*database->Session());
  EXPECT_EQ(cursor->GetRecordCount(), 2u);
  cursor->Close();
}

TEST_F(DatabaseTest, DisconnectingClosesEveryDatasetLastFirst) {
  std::vector<std::string> closed;
  auto database = MakeDatabase();
  std::vector<platform::TComponentPtr<TDbDataSet>> dataSets;
  for (const char* name : {"A", "B", "C"}) {
    dataSets.push_back(platform::MakeComponent<TDbDataSet>());
    dataSets.back()->SetName(name);
    dataSets.back()->DatabaseName = "DB";
    // All three datasets report into one list, so the order in which they close can be read from
    // it.
    dataSets.back()->Closed = &closed;
    dataSets.back()->Open();
  }
  EXPECT_EQ(database->DataSetCount(), 3);
  EXPECT_EQ(database->ReferenceCount(), 3);
  // The database was never opened explicitly; the datasets connected it. Closing it closes them
  // from the newest back, and each gives back its reference, so the count falls from 3 to 0.
  database->Close();
  EXPECT_THAT(closed, ElementsAre("C", "B", "A"));
  EXPECT_EQ(database->DataSetCount(), 0);
  EXPECT_EQ(database->ReferenceCount(), 0);
  for (auto& dataSet : dataSets) EXPECT_FALSE(dataSet->Active());
}

TEST_F(DatabaseTest, KeepConnectionDecidesWhetherTheLastDatasetDisconnects) {
  auto database = MakeDatabase();
  auto dataSet = platform::MakeComponent<TDbDataSet>();
  dataSet->DatabaseName = "DB";
  dataSet->Open();
  dataSet->Close();
  EXPECT_TRUE(database->Connected());
  // No dataset is open at this point, so switching the property off disconnects at once and does
  // not wait for the next dataset to close.
  database->SetKeepConnection(false);
  EXPECT_FALSE(database->Connected());
  // Opening a dataset connects the database again, and with the property off, giving back the only
  // reference disconnects it.
  dataSet->Open();
  EXPECT_TRUE(database->Connected());
  dataSet->Close();
  EXPECT_FALSE(database->Connected());
}

// The last dataset closing during a disconnect gives the database back while the disconnect
// is still under way; without KeepConnection that must not disconnect (or free) it twice.
TEST_F(DatabaseTest, DatasetsGivingTheDatabaseBackWhileItDisconnectsLeaveItWhole) {
  auto database = MakeDatabase();
  database->SetKeepConnection(false);
  std::vector<platform::TComponentPtr<TDbDataSet>> dataSets;
  // With two datasets the reference count passes through 1 before reaching 0, so only the second
  // closing meets the case described above.
  for (int i = 0; i < 2; ++i) {
    dataSets.push_back(platform::MakeComponent<TDbDataSet>());
    dataSets.back()->DatabaseName = "DB";
    dataSets.back()->Open();
  }
  database->Close();
  EXPECT_FALSE(database->Connected());
  for (auto& dataSet : dataSets) EXPECT_FALSE(dataSet->Active());
  EXPECT_TRUE(Sessions().DefaultSession().EngineSession()->Directories().empty());

  // The same for a temporary database freed with its session's deactivation.
  Sessions().DefaultSession().SetKeepConnections(false);
  for (auto& dataSet : dataSets) {
    // The same datasets now name a path, which gives them one temporary database that the session
    // owns and will free.
    dataSet->DatabaseName = Dir;
    dataSet->Open();
  }
  ASSERT_TRUE(dataSets[0]->Database->IsTemporary());
  Sessions().DefaultSession().SetActive(false);
  for (auto& dataSet : dataSets) EXPECT_FALSE(dataSet->Active());
  EXPECT_EQ(Sessions().DefaultSession().FindDatabase(Dir), nullptr);
}

// A dataset that names a directory instead of a database works through a temporary database.
TEST_F(DatabaseTest, ADirectoryPathOpensATemporaryDatabaseFreedWithTheLastDataset) {
  TKORVELSession& session = Sessions().DefaultSession();
  // The session's setting is handed on to the temporary databases it makes, which is why
  // KeepConnection is false on the one below.
  session.SetKeepConnections(false);
  auto one = platform::MakeComponent<TDbDataSet>();
  one->DatabaseName = Dir;
  auto two = platform::MakeComponent<TDbDataSet>();
  two->DatabaseName = Dir;
  one->Open();
  two->Open();
  ASSERT_EQ(one->Database, two->Database);
  // This pointer is valid only until the second dataset closes, since that frees the database.
  // Later checks therefore ask the session and do not touch it.
  TKORVELDatabase* temporary = one->Database;
  EXPECT_TRUE(temporary->IsTemporary());
  EXPECT_EQ(temporary->Owner(), &session);
  EXPECT_EQ(temporary->ReferenceCount(), 2);
  EXPECT_FALSE(temporary->KeepConnection());
  EXPECT_EQ(temporary->DirectoryHandle()->Path(), Dir + "/");
  EXPECT_EQ(temporary->DirectoryHandle()->Name(), "");  // a path is no database name
  EXPECT_EQ(session.FindDatabase(Dir), temporary);
  // The count goes from 2 to 1 and the database stays; the next close takes it to 0 and removes
  // both the component and its directory.
  one->Close();
  EXPECT_EQ(session.FindDatabase(Dir), temporary);
  two->Close();
  EXPECT_EQ(session.FindDatabase(Dir), nullptr);
  EXPECT_EQ(session.DatabaseCount(), 0);
  EXPECT_TRUE(session.EngineSession()->Directories().empty());
}

TEST_F(DatabaseTest, ADirectoryPathOpensATemporaryDatabaseKeptByKeepConnections) {
  TKORVELSession& session = Sessions().DefaultSession();
  auto dataSet = platform::MakeComponent<TDbDataSet>();
  dataSet->DatabaseName = Dir;
  dataSet->Open();
  // KeepConnections is left as it was, so the database stays connected with no references and the
  // next open gets the same object back, not a new one.
  TKORVELDatabase* temporary = dataSet->Database;
  dataSet->Close();
  EXPECT_EQ(session.FindDatabase(Dir), temporary);
  EXPECT_TRUE(temporary->Connected());
  EXPECT_EQ(temporary->ReferenceCount(), 0);
  dataSet->Open();
  EXPECT_EQ(dataSet->Database, temporary);
  dataSet->Close();
  // Deactivation frees what the session made for itself.
  session.SetActive(false);
  EXPECT_EQ(session.DatabaseCount(), 0);
}

TEST_F(DatabaseTest, MemoryDatabasesOfASessionAreOneTemporaryDatabaseOnTheEmptyPath) {
  TKORVELSession& session = Sessions().DefaultSession();
  // Calling the session directly takes a reference each time, as a dataset would. The second call
  // differs only in letter case and returns the same database, which makes the count 2.
  TKORVELDatabase* memory = session.OpenDatabase("Memory");
  EXPECT_TRUE(memory->IsTemporary());
  EXPECT_EQ(memory->Directory(), "");
  EXPECT_EQ(memory->DirectoryHandle()->Path(), "");
  EXPECT_EQ(session.OpenDatabase("MEMORY"), memory);
  EXPECT_EQ(memory->ReferenceCount(), 2);
  session.CloseDatabase(memory);
  session.CloseDatabase(memory);
  session.CloseDatabase(memory);  // not below zero
  EXPECT_EQ(memory->ReferenceCount(), 0);
}

TEST_F(DatabaseTest, AnUnusedTemporaryDatabaseGivesWayToANamedOne) {
  TKORVELSession& session = Sessions().DefaultSession();
  // No database has this name, so the session makes a temporary one and takes the name as its
  // directory.
  TKORVELDatabase* temporary = session.OpenDatabase("Items");
  EXPECT_EQ(temporary->Directory(), "Items");
  auto named = platform::MakeComponent<TKORVELDatabase>();
  EXPECT_EQ(MessageOf([&] { named->SetDatabaseName("Items"); }), "Database name Items already exists.");
  // Giving back the reference leaves the temporary database in place but unused, and an unused one
  // no longer blocks the name. It is removed when the named database takes over, so the count is 1
  // and the old pointer is dead.
  session.CloseDatabase(temporary);
  named->SetDatabaseName("Items");
  EXPECT_EQ(session.FindDatabase("Items"), named.get());
  EXPECT_EQ(session.DatabaseCount(), 1);
}

TEST_F(DatabaseTest, ADatasetPrefersASharedDatabaseOfItsOwnForm) {
  TKORVELSession& session = Sessions().DefaultSession();
  auto formA = platform::MakeComponent<platform::TComponent>();
  auto formB = platform::MakeComponent<platform::TComponent>();
  auto* inA = platform::Create<TKORVELDatabase>(formA.get());
  inA->SetHandleShared(true);
  inA->SetDatabaseName("DB");
  inA->SetDirectory(Dir);
  auto* inB = platform::Create<TKORVELDatabase>(formB.get());
  inB->SetHandleShared(true);
  inB->SetDatabaseName("DB");
  inB->SetDirectory(Dir);
  auto* dataSet = platform::Create<TDbDataSet>(formB.get());
  dataSet->DatabaseName = "DB";
  dataSet->Open();
  // The dataset gets the database that has the same owner as itself. A lookup by name alone knows
  // no owner and returns the one named first.
  EXPECT_EQ(dataSet->Database, inB);
  EXPECT_EQ(session.FindDatabase("DB"), inA);
  EXPECT_EQ(session.OpenDatabase("DB"), inA);
  // Gives back the reference taken by the OpenDatabase call in the check above.
  session.CloseDatabase(inA);
  dataSet->Close();
}

TEST_F(DatabaseTest, AFreedSessionLeavesItsDatabasesToTheDefaultSession) {
  auto session = platform::MakeComponent<TKORVELSession>();
  session->SetSessionName("Work");
  auto database = MakeDatabase();
  database->SetSessionName("Work");
  database->Open();
  EXPECT_EQ(database->Session(), session.get());
  // The database is owned by the test and not by the session, so it survives. It is disconnected,
  // its session name is cleared, and it is bound to the default session, where it can be opened
  // again with its directory unchanged.
  session.reset();
  EXPECT_FALSE(database->Connected());
  EXPECT_EQ(database->SessionName(), "");
  EXPECT_EQ(database->Session(), &Sessions().DefaultSession());
  database->Open();
  EXPECT_EQ(database->DirectoryHandle()->Path(), Dir + "/");
}

}  // namespace
}  // namespace korvel::components

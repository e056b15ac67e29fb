/*
 * Exercises a session from its defaults through activation to being freed by the session list.
 * Settings are stored in the component and handed to an engine session that exists only while the
 * component is active; activating a session also activates the default one, and deactivating the
 * default takes the others and the engine down with it. Databases and datasets find their session
 * by name, which is why the tests on unique, generated and pushed names matter to the rest. The
 * later tests cover passwords, delayed activation during loading, and the order in which things
 * close, including a close that is refused halfway.
 */
#include "components/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "components/database.h"
#include "components/session_list.h"
#include "components_fixture.h"
#include "platform/core/data_module.h"
#include "platform/core/exception_handler.h"

namespace korvel::components {
namespace {

using ::testing::ElementsAre;
using testing::EngineCodeOf;
using testing::MessageOf;

class SessionTest : public testing::ComponentsTest {};

TEST_F(SessionTest, ANewSessionHasEveryPublishedPropertyAtItsDefault) {
  auto session = platform::MakeComponent<TKORVELSession>();
  EXPECT_EQ(session->EngineVersion(), "3.19");
  // The version can be assigned like the other properties, but the value is ignored and no error
  // is raised.
  session->SetEngineVersion("9.99");
  EXPECT_EQ(session->EngineVersion(), "3.19");
  EXPECT_FALSE(session->Active());
  EXPECT_FALSE(session->AutoSessionName());
  EXPECT_FALSE(session->ForceBufferFlush());
  EXPECT_TRUE(session->KeepConnections());
  EXPECT_EQ(session->LockRetryCount(), 15);
  EXPECT_EQ(session->LockWaitTime(), 100);
  EXPECT_EQ(session->LockProtocol(), lpPessimistic);
  EXPECT_EQ(session->PrivateDir(), "");
  EXPECT_EQ(session->ProgressSteps(), 20);
  EXPECT_EQ(session->SessionName(), "");
  EXPECT_FALSE(session->StrictChangeDetection());
  EXPECT_EQ(session->SessionType(), stLocal);
  EXPECT_EQ(session->RemoteType(), rtLAN);
  EXPECT_EQ(session->RemoteHost(), "");
  EXPECT_EQ(session->RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(session->RemotePort(), 12005);
  EXPECT_EQ(session->RemoteService(), "");
  EXPECT_FALSE(session->RemoteTrace());
  EXPECT_EQ(session->RemoteUser(), "");
  EXPECT_EQ(session->RemotePassword(), "");
  // Both the names and their order are checked, so a new published property has to be entered here
  // at its place.
  EXPECT_THAT(TKORVELSession::PublishedProperties(),
              ElementsAre("EngineVersion", "Active", "AutoSessionName", "ForceBufferFlush", "KeepConnections",
                          "LockRetryCount", "LockWaitTime", "LockProtocol", "PrivateDir", "ProgressSteps",
                          "SessionName", "StrictChangeDetection", "OnPassword", "OnStartup", "SessionType",
                          "RemoteType", "RemoteHost", "RemoteAddress", "RemotePort", "RemoteService", "RemoteTrace",
                          "RemoteUser", "RemotePassword", "OnRemoteLogin", "OnRemoteTrace"));
}

TEST_F(SessionTest, TheListFindsSessionsByNameAndTheEmptyNameIsTheDefault) {
  TKORVELSession& fallback = Sessions().DefaultSession();
  EXPECT_TRUE(fallback.IsDefault());
  // The default session has a real name, "Default", and is also found under the empty one.
  EXPECT_EQ(fallback.SessionName(), "Default");
  EXPECT_EQ(Sessions().FindSession(""), &fallback);
  EXPECT_EQ(&Sessions().GetSession(""), &fallback);
  auto session = platform::MakeComponent<TKORVELSession>();
  session->SetSessionName("Work");
  EXPECT_FALSE(session->IsDefault());
  // Names are compared without regard to case. FindSession answers an unknown name with null,
  // while GetSession raises an error.
  EXPECT_EQ(Sessions().FindSession("WORK"), session.get());
  EXPECT_EQ(Sessions().FindSession("Other"), nullptr);
  EXPECT_EQ(MessageOf([] { Sessions().GetSession("Other"); }), "Session name Other is not valid.");
}

TEST_F(SessionTest, ActivationGivesTheSessionAnEngineSessionOfItsOwnWithItsSettings) {
  auto session = platform::MakeComponent<TKORVELSession>();
  session->SetSessionName("Work");
  // These are set while no engine session exists, so they are only stored; the checks on
  // engine->Settings below show that activation hands them over.
  session->SetLockRetryCount(3);
  session->SetLockWaitTime(7);
  session->SetLockProtocol(lpOptimistic);
  session->SetStrictChangeDetection(true);
  session->SetForceBufferFlush(true);
  session->SetProgressSteps(4);
  session->SetPrivateDir(Dir);
  int startups = 0;
  session->OnStartup = [&](TKORVELSession& sender) {
    EXPECT_EQ(&sender, session.get());
    ++startups;
  };
  EXPECT_EQ(session->EngineSession(), nullptr);

  session->SetActive(true);
  ASSERT_TRUE(session->Active());
  // Activating a named session brings up the default one as well. The default uses the engine's
  // own default session, the named one gets a separate engine session.
  EXPECT_TRUE(Sessions().DefaultSession().Active());
  EXPECT_TRUE(storage::EngineInitialized());
  storage::TDataSession* engine = session->EngineSession();
  ASSERT_NE(engine, nullptr);
  EXPECT_NE(engine, &storage::DefaultEngineSession());
  EXPECT_EQ(Sessions().DefaultSession().EngineSession(), &storage::DefaultEngineSession());
  EXPECT_EQ(engine->Settings.LockRetryCount, 3);
  EXPECT_EQ(engine->Settings.LockWaitTime, 7);
  EXPECT_EQ(engine->Settings.LockProtocol, lpOptimistic);
  EXPECT_TRUE(engine->Settings.StrictChangeDetection);
  EXPECT_TRUE(engine->Settings.ForceBufferFlush);
  EXPECT_EQ(engine->Settings.ProgressSteps, 4);
  // The engine keeps the directory with a closing slash, which the property was given without.
  EXPECT_EQ(engine->WorkDirectory(), Dir + "/");
  EXPECT_EQ(engine->Settings.MaxRecordBufferBytes, 16384u);
  EXPECT_EQ(engine->Settings.MaxBlobBufferBytes, 32768u);
  EXPECT_FALSE(engine->Remote);

  session->SetActive(false);
  EXPECT_EQ(session->EngineSession(), nullptr);
  // The engine stays initialised because the default session is still active.
  EXPECT_TRUE(storage::EngineInitialized());
  session->SetActive(true);
  // OnStartup runs at each activation, not just at the first.
  EXPECT_EQ(startups, 2);

  // Without a private directory the work directory is the current one.
  session->SetActive(false);
  session->SetPrivateDir("");
  session->SetActive(true);
  EXPECT_EQ(session->EngineSession()->WorkDirectory(), session->EngineSession()->CurrentDirectory());
}

// OnStartup runs before the session has its engine session: what needs one is refused there,
// instead of starting the activation over and over.
TEST_F(SessionTest, OnStartupCannotUseTheEngineSessionThatDoesNotExistYet) {
  auto session = platform::MakeComponent<TKORVELSession>();
  session->SetSessionName("Work");
  int startups = 0;
  session->OnStartup = [&](TKORVELSession& sender) {
    ++startups;
    sender.SetLockRetryCount(4);  // settings are only stored: allowed
    // AddPassword normally activates a session on demand, which from inside OnStartup would start
    // the activation again. The refusal breaks that circle.
    EXPECT_EQ(MessageOf([&] { sender.AddPassword("Secret"); }),
              "Cannot perform this operation on a session that is starting.");
    EXPECT_FALSE(sender.Active());
    // The refused call must not leave a lock behind.
    EXPECT_EQ(sender.LockCount(), 0);
  };
  session->SetActive(true);
  EXPECT_EQ(startups, 1);
  ASSERT_TRUE(session->Active());
  // The value set inside OnStartup arrives, since the settings are handed over after the event.
  EXPECT_EQ(session->EngineSession()->Settings.LockRetryCount, 4);
  session->AddPassword("Secret");
  EXPECT_TRUE(session->HasPassword("Secret"));
}

TEST_F(SessionTest, DeactivatingTheDefaultSessionFinalisesTheEngineAfterTheOthers) {
  auto session = platform::MakeComponent<TKORVELSession>();
  session->SetSessionName("Work");
  session->SetActive(true);
  // The other sessions are deactivated along with the default one, which ends by finalising the
  // engine.
  Sessions().DefaultSession().SetActive(false);
  EXPECT_FALSE(session->Active());
  EXPECT_FALSE(storage::EngineInitialized());
}

TEST_F(SessionTest, AFailedActivationLeavesTheSessionInactive) {
  auto session = platform::MakeComponent<TKORVELSession>();
  bool started = false;
  session->OnStartup = [&](TKORVELSession&) { started = true; };
  EXPECT_EQ(MessageOf([&] { session->SetActive(true); }), "Session name is missing.");
  // The event runs before the name is checked, so a handler may run for an activation that then
  // fails.
  EXPECT_TRUE(started);
  EXPECT_FALSE(session->Active());
  EXPECT_EQ(session->EngineSession(), nullptr);

  session->SetName("Session1");
  // Once the component has a name, the same message begins with it.
  EXPECT_EQ(MessageOf([&] { session->SetActive(true); }), "Session1: Session name is missing.");
}

TEST_F(SessionTest, ARemoteSessionCannotConnectWithoutTheRemoteClient) {
  auto session = platform::MakeComponent<TKORVELSession>();
  session->SetSessionName("Remote");
  session->SetSessionType(stRemote);
  try {
    session->SetActive(true);
    // Reached only if no exception was thrown; FAIL makes the missing error a test failure.
    FAIL() << "a remote session connected";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_REMOTECONNECT);
    // No host name is set, so the error names the address. With a host set below, the host is
    // named instead.
    EXPECT_EQ(error.ErrorServerName(), "127.0.0.1");
    EXPECT_STREQ(error.what(),
                 "KORVEL Engine Error # 11280 A connection to the database server at '127.0.0.1' cannot be established");
  }
  EXPECT_FALSE(session->Active());
  session->SetRemoteHost("db.example");
  EXPECT_EQ(EngineCodeOf([&] { session->SetActive(true); }), KORVEL_REMOTECONNECT);
  // The server name can still be read from the engine's error context after the exception has been
  // handled.
  EXPECT_EQ(EngineErrorContext(esServer), "db.example");
}

TEST_F(SessionTest, SettingsOfTheEngineSessionTakeEffectWhileActive) {
  auto session = platform::MakeComponent<TKORVELSession>();
  session->SetSessionName("Work");
  session->SetActive(true);
  storage::TDataSession* engine = session->EngineSession();
  session->SetLockRetryCount(2);
  session->SetLockWaitTime(5);
  session->SetStrictChangeDetection(true);
  session->SetForceBufferFlush(true);
  session->SetLockProtocol(lpOptimistic);
  session->SetPrivateDir(Dir);
  session->SetProgressSteps(3);
  // The same pointer shows that the setters wrote to the running engine session; a reactivation
  // would have made a new one and closed what was open on it.
  EXPECT_EQ(session->EngineSession(), engine);  // no reactivation
  EXPECT_EQ(engine->Settings.LockRetryCount, 2);
  EXPECT_EQ(engine->Settings.LockWaitTime, 5);
  EXPECT_TRUE(engine->Settings.StrictChangeDetection);
  EXPECT_TRUE(engine->Settings.ForceBufferFlush);
  EXPECT_EQ(engine->Settings.LockProtocol, lpOptimistic);
  EXPECT_EQ(engine->WorkDirectory(), Dir + "/");
  // Three steps give 100 / 3, cut to 33 percent for each.
  EXPECT_EQ(engine->ProgressStepPercent(), 33);
  // Unlike the other remote settings, which the next test finds refused, tracing may be switched
  // while the session is active.
  session->SetRemoteTrace(true);
  EXPECT_TRUE(session->RemoteTrace());

  // A value out of range is dropped without an error and the old one stays, whether the session is
  // active or not. 100 is still accepted, 101 is not.
  session->SetProgressSteps(101);
  EXPECT_EQ(session->ProgressSteps(), 3);
  EXPECT_EQ(engine->Settings.ProgressSteps, 3);
  session->SetActive(false);
  session->SetProgressSteps(101);
  EXPECT_EQ(session->ProgressSteps(), 3);
  session->SetProgressSteps(100);
  EXPECT_EQ(session->ProgressSteps(), 100);
}

TEST_F(SessionTest, TheRemoteSettingsAndTheNameCannotChangeWhileActive) {
  auto session = platform::MakeComponent<TKORVELSession>();
  session->SetSessionName("Work");
  session->SetActive(true);
  // Kept as functions so that the loop can expect the same error from each. The checks after it
  // sample some properties to show that a refused setter stored nothing.
  const std::vector<std::function<void()>> setters = {
      [&] { session->SetSessionType(stRemote); },      [&] { session->SetRemoteType(rtInternet); },
      [&] { session->SetRemoteHost("host"); },         [&] { session->SetRemoteAddress("10.0.0.1"); },
      [&] { session->SetRemotePort(1); },              [&] { session->SetRemoteService("svc"); },
      [&] { session->SetRemoteUser("user"); },         [&] { session->SetRemotePassword("secret"); },
      [&] { session->SetSessionName("Other"); },       [&] { session->SetAutoSessionName(true); }};
  for (const auto& setter : setters)
    EXPECT_EQ(MessageOf(setter), "Cannot perform this operation on an active session.");
  EXPECT_EQ(session->RemotePort(), 12005);
  EXPECT_EQ(session->SessionType(), stLocal);
  EXPECT_EQ(session->SessionName(), "Work");
  EXPECT_FALSE(session->AutoSessionName());
}

TEST_F(SessionTest, SessionNamesAreUniqueWithoutRegardToCase) {
  auto first = platform::MakeComponent<TKORVELSession>();
  first->SetSessionName("Work");
  auto second = platform::MakeComponent<TKORVELSession>();
  EXPECT_EQ(MessageOf([&] { second->SetSessionName("WORK"); }), "Session name WORK already exists.");
  // The name of the default session is taken too, again in any case.
  EXPECT_EQ(MessageOf([&] { second->SetSessionName("default"); }), "Session name default already exists.");
  // A session is not compared with itself, so it may change the case of its own name.
  first->SetSessionName("work");  // its own name, in another case
  EXPECT_EQ(first->SessionName(), "work");
  // Unnamed sessions are no duplicates of each other.
  auto third = platform::MakeComponent<TKORVELSession>();
  second->SetSessionName("");
  third->SetSessionName("");
  EXPECT_EQ(third->SessionName(), "");
}

TEST_F(SessionTest, AnAutoSessionNameIsTheComponentNameAndTheLowestFreeNumber) {
  auto form = platform::MakeComponent<platform::TComponent>();
  // Each automatic session here gets an owner of its own, because it has to be the only session
  // its owner has.
  auto* session = platform::Create<TKORVELSession>(form.get());
  session->SetName("Session1");
  session->SetAutoSessionName(true);
  EXPECT_EQ(session->SessionName(), "Session1_1");
  // The generated name is not one to be stored: it depends on which numbers are free when the
  // program runs.
  EXPECT_FALSE(session->StoresSessionName());
  EXPECT_EQ(MessageOf([&] { session->SetSessionName("Mine"); }),
            "Session1: Cannot perform this operation on the active auto-session.");

  auto otherForm = platform::MakeComponent<platform::TComponent>();
  auto* other = platform::Create<TKORVELSession>(otherForm.get());
  other->SetName("Session1");
  other->SetAutoSessionName(true);
  // Both components are called Session1, so only the number keeps the session names apart.
  EXPECT_EQ(other->SessionName(), "Session1_2");

  // The generated name follows the component's name and keeps its number.
  session->SetName("Main");
  EXPECT_EQ(session->SessionName(), "Main_1");
  // Turning it off frees the number for the next one.
  session->SetAutoSessionName(false);
  // The name stays as an ordinary one, although its number is free again. The next session gets 1
  // and not 3, since the lowest free number is taken and 2 is still in use.
  EXPECT_EQ(session->SessionName(), "Main_1");
  auto thirdForm = platform::MakeComponent<platform::TComponent>();
  auto* third = platform::Create<TKORVELSession>(thirdForm.get());
  third->SetName("Third");
  third->SetAutoSessionName(true);
  EXPECT_EQ(third->SessionName(), "Third_1");
}

TEST_F(SessionTest, AnAutoSessionIsTheOnlySessionOfItsOwner) {
  auto form = platform::MakeComponent<platform::TComponent>();
  auto* session = platform::Create<TKORVELSession>(form.get());
  session->SetName("Session1");
  auto* sibling = platform::Create<TKORVELSession>(form.get());
  // The sibling has to be freed first: automatic naming is refused while the owner holds a second
  // session.
  EXPECT_EQ(MessageOf([&] { session->SetAutoSessionName(true); }),
            "Session1: The active auto-session can be the only active session.");
  sibling->Free();
  session->SetAutoSessionName(true);
  // The opposite order is refused as well, this time while the new session is being created. The
  // two counts below show that the failed one stayed neither with its owner nor in the list.
  EXPECT_EQ(MessageOf([&] { platform::Create<TKORVELSession>(form.get()); }), "This auto-session already exists.");
  EXPECT_EQ(form->ComponentCount(), 1);
  EXPECT_EQ(Sessions().Count(), 2);  // the default and Session1
}

TEST_F(SessionTest, AnAutoSessionNameIsPushedToTheDatabasesAndDatasetsOfItsOwner) {
  auto form = platform::MakeComponent<platform::TComponent>();
  auto* database = platform::Create<TKORVELDatabase>(form.get());
  auto* dataSet = platform::Create<testing::TDbDataSet>(form.get());
  // Only a dataset that names a database is given the session name; the unbound one below keeps
  // its empty name.
  dataSet->DatabaseName = "DB";
  auto* unbound = platform::Create<testing::TDbDataSet>(form.get());  // names no database
  auto* session = platform::Create<TKORVELSession>(form.get());
  session->SetName("Session1");
  session->SetAutoSessionName(true);
  EXPECT_EQ(database->SessionName(), "Session1_1");
  EXPECT_EQ(database->Session(), session);
  EXPECT_EQ(dataSet->SessionName, "Session1_1");
  EXPECT_EQ(unbound->SessionName, "");

  // A database created after the naming gets the name as well, so the order of creation under one
  // owner does not matter.
  auto* later = platform::Create<TKORVELDatabase>(form.get());
  EXPECT_EQ(later->SessionName(), "Session1_1");
  EXPECT_EQ(later->Session(), session);
  // Renaming the session component generates a new session name, which must reach the databases
  // again or they would look for a session that no longer has the old one.
  session->SetName("Main");
  EXPECT_EQ(database->SessionName(), "Main_1");
  EXPECT_EQ(later->SessionName(), "Main_1");
}

TEST_F(SessionTest, PasswordsGoToTheEngineSessionWhichTheyActivate) {
  auto session = platform::MakeComponent<TKORVELSession>();
  session->SetSessionName("Work");
  // The session is not active yet; adding a password needs the engine session and so activates it.
  session->AddPassword("Secret");
  ASSERT_TRUE(session->Active());
  // An empty password is ignored, as HasPassword("") confirms. Passwords, unlike session names,
  // are compared with regard to case.
  session->AddPassword("");
  session->AddPassword("Other");
  EXPECT_TRUE(session->HasPassword("Secret"));
  EXPECT_FALSE(session->HasPassword("secret"));
  EXPECT_FALSE(session->HasPassword(""));
  session->RemovePassword("Secret");
  EXPECT_FALSE(session->HasPassword("Secret"));
  EXPECT_TRUE(session->HasPassword("Other"));
  session->RemoveAllPasswords();
  EXPECT_FALSE(session->HasPassword("Other"));
  EXPECT_FALSE(Sessions().DefaultSession().HasPassword("Other"));
}

// The cursor of an encrypted table asks the session when the password is missing.
class SessionPasswordTest : public SessionTest {
protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The last argument makes the table an encrypted one, which opens only once the session has
    // the password "Secret".
    CreateItems(Dir, 1, true);
    Session = platform::MakeComponent<TKORVELSession>();
    Session->SetSessionName("Work");
  }
  void TearDown() override {
    // The prompt is shared by the whole program, so it is taken back here and cannot answer for a
    // later test.
    SetPasswordPrompt(nullptr);
    Session.reset();
    SessionTest::TearDown();
  }

  //! Opens ITEMS in the session's temporary database of Dir; the engine error code of the open.
  TEngineErrorCode OpenItems() {
    TKORVELDatabase* database = Session->OpenDatabase(Dir);
    // The cursor is declared after the guard and is therefore destroyed before the lock is
    // released. CloseDatabase below runs while the lock is held, which works because the lock is
    // re-entrant.
    TSessionLockGuard guard(*Session);
    index::TDataCursor cursor(*database->DirectoryHandle());
    cursor.SetTableName("ITEMS");
    // Through this callback the cursor's open reaches OnPassword or the program's prompt when the
    // password is missing.
    cursor.SetPasswordCallback(Session->PasswordCallback());
    const TEngineErrorCode code = EngineCodeOf([&] { cursor.Open(); });
    cursor.Close();
    Session->CloseDatabase(database);
    return code;
  }

  platform::TComponentPtr<TKORVELSession> Session;
};

TEST_F(SessionPasswordTest, WithoutAnAnswerTheCursorLacksRights) {
  EXPECT_EQ(OpenItems(), KORVEL_NOTSUFFTABLERIGHTS);
}

TEST_F(SessionPasswordTest, OnPasswordIsAskedWithContinueFalse) {
  int asked = 0;
  Session->OnPassword = [&](TKORVELSession& sender, bool& continue_) {
    EXPECT_FALSE(continue_);
    ++asked;
    // Leaving continue_ false means that there is no answer, so the first open ends with the
    // rights error. The second time the password is added and true tells the cursor to try again.
    if (asked == 1) return;  // gives up
    sender.AddPassword("Secret");
    continue_ = true;
  };
  EXPECT_EQ(OpenItems(), KORVEL_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(OpenItems(), KORVEL_NONE);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(OpenItems(), KORVEL_NONE);  // the session keeps the password
  // No third question: the password stays with the session, even though the database and cursor
  // were closed in between.
  EXPECT_EQ(asked, 2);
}

TEST_F(SessionPasswordTest, TheProgramsPromptAnswersForASessionWithoutOnPassword) {
  std::vector<TKORVELSession*> asked;
  SetPasswordPrompt([&](TKORVELSession& session) {
    asked.push_back(&session);
    session.AddPassword("Secret");
    return true;
  });
  EXPECT_EQ(OpenItems(), KORVEL_NONE);
  EXPECT_THAT(asked, ElementsAre(Session.get()));
  // Without this the stored password would open the table and nobody would be asked.
  Session->RemoveAllPasswords();
  Session->OnPassword = [](TKORVELSession&, bool&) {};
  EXPECT_EQ(OpenItems(), KORVEL_NOTSUFFTABLERIGHTS);
  // The session now has an OnPassword handler that does not answer. The prompt is not tried after
  // it, so its count stays at 1.
  EXPECT_EQ(asked.size(), 1u);
}

// A data module: settings that act are only remembered while it loads, then applied in the
// order its components were created.
class TModule : public platform::TDataModule {
public:
  using TDataModule::TDataModule;
  // Makes Load callable from a test; the components are created and set inside the function passed
  // in.
  void Build(const std::function<void()>& build) { Load(build); }
};

TEST_F(SessionTest, ALoadedModuleActivatesAndConnectsInCreationOrder) {
  std::vector<std::string> journal;
  auto module = platform::MakeComponent<TModule>();
  TKORVELSession* session = nullptr;
  TKORVELDatabase *first = nullptr, *second = nullptr;
  module->Build([&] {
    first = platform::Create<TKORVELDatabase>(module.get());
    first->SetName("First");
    first->SetSessionName("Work");
    first->SetDatabaseName("DB1");
    first->SetDirectory(Dir);
    // This is only remembered, so the BeforeConnect handler assigned on the next line is still in
    // time for the connection.
    first->SetConnected(true);
    first->BeforeConnect = [&](TKORVELDatabase&) { journal.push_back("connect First"); };
    session = platform::Create<TKORVELSession>(module.get());
    session->SetName("Session1");
    session->SetSessionName("Work");
    session->SetActive(true);
    session->OnStartup = [&](TKORVELSession&) { journal.push_back("startup Work"); };
    second = platform::Create<TKORVELDatabase>(module.get());
    second->SetName("Second");
    second->SetSessionName("Work");
    second->SetDatabaseName("DB2");
    second->SetDirectory(Dir);
    second->SetConnected(true);
    second->BeforeConnect = [&](TKORVELDatabase&) { journal.push_back("connect Second"); };
    // Until the building function returns, nothing has been activated or connected.
    EXPECT_FALSE(session->Active());
    EXPECT_FALSE(first->Connected());
    EXPECT_FALSE(second->Connected());
  });
  // The first database comes before its session and activates it on demand.
  EXPECT_THAT(journal, ElementsAre("connect First", "startup Work", "connect Second"));
  EXPECT_TRUE(session->Active());
  EXPECT_TRUE(first->Connected());
  EXPECT_EQ(first->Session(), session);
  // Two databases of one session on the same directory share one engine directory.
  EXPECT_EQ(first->DirectoryHandle(), second->DirectoryHandle());  // one directory, two names
  module.reset();
  // Freeing the module removes the session "Work", but the default session is still active and
  // keeps the engine up.
  EXPECT_TRUE(storage::EngineInitialized());
}

TEST_F(SessionTest, DeactivationClosesTheDatabasesLastFirstAndFreesTheTemporaryOnes) {
  auto session = platform::MakeComponent<TKORVELSession>();
  session->SetSessionName("Work");
  std::vector<std::string> closed;
  auto named = platform::MakeComponent<TKORVELDatabase>();
  named->SetSessionName("Work");
  named->SetDatabaseName("DB");
  named->SetDirectory(Dir);
  auto dataSet = platform::MakeComponent<testing::TDbDataSet>();
  dataSet->SetName("Named");
  dataSet->SessionName = "Work";
  dataSet->DatabaseName = "DB";
  dataSet->Closed = &closed;
  auto onPath = platform::MakeComponent<testing::TDbDataSet>();
  onPath->SetName("OnPath");
  onPath->SessionName = "Work";
  // A path instead of a database name makes the session create a temporary database for it at
  // Open.
  onPath->DatabaseName = Dir;
  onPath->Closed = &closed;
  dataSet->Open();
  onPath->Open();
  ASSERT_EQ(session->DatabaseCount(), 2);
  // The databases are listed in the order they were added: "DB" has index 0, the temporary one
  // index 1.
  TKORVELDatabase* temporary = session->Databases(1);
  EXPECT_TRUE(temporary->IsTemporary());

  session->SetActive(false);
  // The database added last is closed first, which closes the dataset on it before the one on
  // "DB".
  EXPECT_THAT(closed, ElementsAre("OnPath", "Named"));
  EXPECT_FALSE(dataSet->Active());
  EXPECT_FALSE(named->Connected());
  EXPECT_EQ(session->DatabaseCount(), 1);  // the temporary one is gone
  EXPECT_EQ(session->Databases(0), named.get());
}

// A dataset that refuses to close (its BeforeClose aborts) stops the deactivation: the session
// stays active and what is still connected keeps its engine directory.
TEST_F(SessionTest, ADatasetThatRefusesToCloseStopsTheDeactivationWithEverythingWhole) {
  CreateItems(Dir);
  auto session = platform::MakeComponent<TKORVELSession>();
  session->SetSessionName("Work");
  auto named = platform::MakeComponent<TKORVELDatabase>();
  named->SetSessionName("Work");
  named->SetDatabaseName("DB");
  named->SetDirectory(Dir);
  auto refusing = platform::MakeComponent<testing::TDbDataSet>();
  refusing->SessionName = "Work";
  refusing->DatabaseName = "DB";
  // Abort raises EAbort, which passes through the close and out of SetActive, where the loop below
  // expects it.
  refusing->BeforeClose = [](platform::TDataSet&) { platform::Abort(); };
  auto onPath = platform::MakeComponent<testing::TDbDataSet>();
  onPath->SessionName = "Work";
  onPath->DatabaseName = Dir;
  refusing->Open();
  onPath->Open();

  // The second round goes through the default session, which has to deactivate "Work" first and
  // meets the same refusal. Neither session may then be left half closed.
  for (TKORVELSession* deactivated : {session.get(), &Sessions().DefaultSession()}) {
    EXPECT_THROW(deactivated->SetActive(false), platform::EAbort);
    EXPECT_TRUE(deactivated->Active());
    EXPECT_TRUE(session->Active());
    EXPECT_TRUE(refusing->Active());
    ASSERT_TRUE(named->Connected());
    TSessionLockGuard guard(*session);
    // Opening a table and counting its records proves that the engine directory still works, which
    // the Connected flag alone would not show.
    index::TDataCursor cursor(*named->DirectoryHandle());
    cursor.SetTableName("ITEMS");
    cursor.Open();
    EXPECT_EQ(cursor.GetRecordCount(), 1u);
    cursor.Close();
  }
  EXPECT_FALSE(onPath->Active());  // closed before the refusal, with its temporary database
  // Databases close last first, so the temporary one was gone before "DB" met the refusal.
  EXPECT_EQ(session->DatabaseCount(), 1);

  refusing->BeforeClose = nullptr;
  Sessions().DefaultSession().SetActive(false);
  EXPECT_FALSE(session->Active());
  EXPECT_FALSE(refusing->Active());
  EXPECT_FALSE(named->Connected());
  EXPECT_FALSE(storage::EngineInitialized());
}

TEST_F(SessionTest, AnActiveAutoSessionKeepsItsComponentName) {
  auto form = platform::MakeComponent<platform::TComponent>();
  auto* session = platform::Create<TKORVELSession>(form.get());
  session->SetName("Session1");
  session->SetAutoSessionName(true);
  session->SetActive(true);
  // A new component name would generate a new session name, which cannot change while the session
  // is active. The rename is refused as a whole, so the component keeps its old name too.
  EXPECT_EQ(MessageOf([&] { session->SetName("Main"); }), "Session1: Cannot perform this operation on an active session.");
  EXPECT_EQ(session->Name(), "Session1");
  EXPECT_EQ(session->SessionName(), "Session1_1");
  session->SetActive(false);
  session->SetName("Main");
  EXPECT_EQ(session->SessionName(), "Main_1");
}

// A session subclass that notes, as it goes, whether the engine is still there.
class TNotingSession : public TKORVELSession {
public:
  TNotingSession(platform::TComponent* owner, std::vector<std::string>* journal) : TKORVELSession(owner), Journal(journal) {}
  // This destructor runs before the base class one, so the session name can still be read. The
  // journal belongs to the test and must outlive the session.
  ~TNotingSession() override {
    Journal->push_back(SessionName() + (storage::EngineInitialized() ? " with engine" : " without engine"));
  }
  std::vector<std::string>* Journal;
};

TEST_F(SessionTest, TheListFreesTheSessionsLastAddedFirstAndTheDefaultLast) {
  std::vector<std::string> journal;
  for (const char* name : {"A", "B", "C"}) {
    // Created without an owner and never deleted here: FinalizeSessions frees these sessions
    // through the list. Plain new does not call AfterConstruction, so that is done by hand.
    auto* session = new TNotingSession(nullptr, &journal);
    session->AfterConstruction();
    session->SetSessionName(name);
    session->SetActive(true);
  }
  FinalizeSessions();
  // The engine is still up for all three, because the default session, whose end finalises it,
  // goes last.
  EXPECT_THAT(journal, ElementsAre("C with engine", "B with engine", "A with engine"));
  EXPECT_FALSE(storage::EngineInitialized());
  EXPECT_EQ(Sessions().Count(), 1);  // a fresh list with its default session
}

}  // namespace
}  // namespace korvel::components

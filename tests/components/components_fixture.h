#pragma once
// What the component tests share: a fresh directory per test, every session (and with the
// default one the engine) gone afterwards, a table to open, and a dataset that holds its
// database the way the table and query components do.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "components/database.h"
#include "components/session.h"
#include "components/session_list.h"
#include "engine/api/session.h"
#include "engine/index/cursor_fixture.h"
#include "engine/storage/temp_directory.h"
#include "platform/core/database_error.h"
#include "platform/test_data_set.h"

namespace korvel::components::testing {

//! The text of the database error `action` raises; "" (and a test failure) when none.
inline std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EKORVELEngineError& error) {
    ADD_FAILURE() << "an engine error instead: " << error.what();
    return error.what();
  } catch (const platform::EDatabaseError& error) {
    return error.what();
  }
  ADD_FAILURE() << "nothing was raised";
  return {};
}

//! The engine error code `action` raises; KORVEL_NONE when none.
inline TEngineErrorCode EngineCodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EKORVELEngineError& error) {
    return error.ErrorCode();
  }
  return KORVEL_NONE;
}

//! A dataset that works on the database of its DatabaseName while it is open, as the table
//! and query components do: the session's OpenDatabase on open, CloseDatabase on close.
class TDbDataSet : public platform::testing::TTestDataSet, public TSessionNameTarget {
public:
  explicit TDbDataSet(platform::TComponent* owner = nullptr) : TTestDataSet(owner) {
    AddColumn("Name", platform::ftString, 10);
  }

  bool UsesDatabase() const override { return !DatabaseName.empty(); }
  const std::string& GetSessionName() const override { return SessionName; }
  void SetSessionName(const std::string& name) override { SessionName = name; }

  std::string DatabaseName;
  std::string SessionName;
  TKORVELDatabase* Database = nullptr;
  //! Names of datasets in the order they closed, shared by a test's datasets.
  std::vector<std::string>* Closed = nullptr;

protected:
  void InternalOpen() override {
    Database = Sessions().GetSession(SessionName).OpenDatabase(DatabaseName, this);
    Database->AddDataSet(this);
    TTestDataSet::InternalOpen();
  }
  void InternalClose() override {
    TTestDataSet::InternalClose();
    if (Closed) Closed->push_back(Name());
    if (!Database) return;
    TKORVELDatabase* database = Database;
    Database = nullptr;
    database->RemoveDataSet(this);
    database->Session()->CloseDatabase(database);
  }
};

class ComponentsTest : public storage::testing::TTempDirectoryTest {
protected:
  void TearDown() override {
    FinalizeSessions();
    TTempDirectoryTest::TearDown();
  }

  //! Creates the cursor tests' ITEMS table (ID, Name, Num) in `dir` with `records` records.
  static void CreateItems(const std::string& dir, int records = 1, bool encrypted = false) {
    storage::TDataSession session;
    storage::TDataDirectory& directory = session.OpenDirectory("Items", dir);
    storage::TDataTable* table = nullptr;
    ASSERT_EQ(directory.CreateTable("ITEMS", false, false, index::testing::ItemsDefinition(encrypted), table), 0);
    directory.CloseTable(table, false, false, false);
    if (records > 0) {
      session.AddPassword("Secret");
      index::TDataCursor cursor(directory);
      cursor.SetTableName("ITEMS");
      cursor.Open();
      std::vector<std::uint8_t> record(cursor.GetRecordSize());
      for (int i = 0; i < records; ++i) {
        cursor.InitRecord(record.data());
        cursor.InsertRecord(record.data());
      }
      cursor.Close();
    }
    session.CloseDirectory(directory);
  }
};

}  // namespace korvel::components::testing

// The same generated tables in the engine and in an SQLite database in memory, for tests that
// run the same statements in both and compare what they give.

#pragma once

#include "query_fixture.h"

#include <sqlite3.h>

#include <random>
#include <string>

namespace korvel::sql::testing {

// Needs MakeTables before Exec or ReferenceRows, since that call opens the SQLite database. Call
// it once per test, as TearDown closes a single handle.
class ReferenceTest : public QueryTest {
protected:
  //! Items (`items` rows, every column but the key NULL now and then), Man (about 40 of 45
  //! ids) and Cats (`cats` categories), from `seed`.
  void MakeTables(std::uint32_t seed, int items, int cats) {
    ASSERT_EQ(sqlite3_open(":memory:", &Reference), SQLITE_OK);
    using namespace storage;
    // With the same standard library, equal seeds give equal tables, so a failing comparison can
    // be repeated.
    std::mt19937 random(seed);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    auto name = [&] {
      std::string text;
      // Names have two to six letters from a to h, so no quote can end the SQL literal they are
      // put into.
      for (int i = pick(2, 6); i > 0; --i) text += static_cast<char>('a' + pick(0, 7));
      return text;
    };
    // The value is drawn before the NULL decision, which is a separate draw with a chance of one
    // in `nullOneIn`.
    auto maybe = [&](int value, int nullOneIn) { return pick(1, nullOneIn) == 1 ? std::string("NULL") : std::to_string(value); };

    CreateTable("Items", {{"ID", fldInteger, 0, fldstAutoInc}, {"Name", fldString, 12}, {"Cat", fldInteger},
                          {"Qty", fldInteger}, {"Price", fldFloat}, {"ManId", fldInteger}},
                {{"", {"ID"}, true}, {"ByName", {"Name"}}, {"ByCat", {"Cat"}}, {"ByMan", {"ManId"}}});
    Exec("CREATE TABLE Items (ID INTEGER, Name TEXT, Cat INTEGER, Qty INTEGER, Price REAL, ManId INTEGER)");
    TRows itemRows;
    for (int id = 1; id <= items; ++id) {
      // Only Cat, Qty and ManId can be NULL. Prices are quarters from 0 to 100, which a double
      // holds exactly: a draw of 49 gives 12.25.
      itemRows.push_back({name(), maybe(pick(1, 8), 12), maybe(pick(0, 50), 9), NumberText(pick(0, 400) / 4.0),
                          maybe(pick(1, 45), 10)});
      const auto& row = itemRows.back();
      // Numbers go in without quotes, so the text "NULL" becomes SQL's NULL. The ID is written out
      // here, while the engine numbers its rows itself.
      Exec("INSERT INTO Items VALUES (" + std::to_string(id) + ", '" + row[0] + "', " + row[1] + ", " + row[2] + ", " +
           row[3] + ", " + row[4] + ")");
    }
    Insert("Items", itemRows);

    CreateTable("Man", {{"ManId", fldInteger}, {"NameMan", fldString, 12}, {"City", fldInteger}},
                {{"", {"ManId"}, true}});
    Exec("CREATE TABLE Man (ManId INTEGER, NameMan TEXT, City INTEGER)");
    TRows men;
    for (int id = 1; id <= 45; ++id) {
      // The gaps leave some items with a ManId that no row of Man has, so joins meet unmatched
      // rows.
      if (pick(1, 8) == 1) continue;
      men.push_back({std::to_string(id), name(), std::to_string(pick(1, 5))});
      Exec("INSERT INTO Man VALUES (" + men.back()[0] + ", '" + men.back()[1] + "', " + men.back()[2] + ")");
    }
    Insert("Man", men);

    CreateTable("Cats", {{"Cat", fldInteger}, {"Title", fldString, 10}}, {{"", {"Cat"}, true}});
    Exec("CREATE TABLE Cats (Cat INTEGER, Title TEXT)");
    TRows catRows;
    // Items use categories 1 to 8, so a smaller `cats` leaves items without a category and a
    // larger one leaves categories without items.
    for (int cat = 1; cat <= cats; ++cat) {
      catRows.push_back({std::to_string(cat), name()});
      Exec("INSERT INTO Cats VALUES (" + catRows.back()[0] + ", '" + catRows.back()[1] + "')");
    }
    Insert("Cats", catRows);
  }

  void TearDown() override {
    if (Reference != nullptr) sqlite3_close(Reference);
    QueryTest::TearDown();
  }

  void Exec(const std::string& text) {
    char* message = nullptr;
    // A failure here returns from Exec only; the caller goes on.
    ASSERT_EQ(sqlite3_exec(Reference, text.c_str(), nullptr, nullptr, &message), SQLITE_OK) << text << ": " << message;
  }

  //! SQLite's rows of a SELECT, each value as the engine's rows print it.
  TRows ReferenceRows(const std::string& text) {
    TRows rows;
    sqlite3_stmt* statement = nullptr;
    // If preparing fails, the statement stays null, stepping it gives no row, and the result is
    // empty.
    EXPECT_EQ(sqlite3_prepare_v2(Reference, text.c_str(), -1, &statement, nullptr), SQLITE_OK) << text;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        // Asks for the type of each value, not of the column, since SQLite can mix types in one
        // column. A REAL 100.0 prints as "100", as NumberText does for the engine.
        switch (sqlite3_column_type(statement, i)) {
          case SQLITE_NULL: row.push_back("NULL"); break;
          case SQLITE_INTEGER: row.push_back(std::to_string(sqlite3_column_int64(statement, i))); break;
          case SQLITE_FLOAT: row.push_back(NumberText(sqlite3_column_double(statement, i))); break;
          default: row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, i))); break;
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return rows;
  }

  sqlite3* Reference = nullptr;
};

}  // namespace korvel::sql::testing

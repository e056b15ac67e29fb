// INSERT, UPDATE and DELETE against SQLite: the same generated tables in both, the same
// changes in the same order; afterwards both hold the same rows, and each change reported
// the same number of rows.
//
// Where the dialects differ, each change is written in both: UPDATE ... FROM names the
// updated table among the sources here, and DELETE through a join lists the joined table
// here where SQLite asks for a sub-select. Values keep clear of NULL logic (a comparison with
// NULL is false here, unknown in SQLite) and of empty strings (NULL here).

#include "query_fixture.h"

#include <sqlite3.h>

#include <algorithm>
#include <random>

namespace korvel::sql::testing {
namespace {

class DataChangeReferenceTest : public QueryTest {
protected:
  void SetUp() override {
    QueryTest::SetUp();
    ASSERT_EQ(sqlite3_open(":memory:", &Reference), SQLITE_OK);
    using namespace storage;
    std::mt19937 random(20261222);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    auto name = [&] {
      std::string text;
      for (int i = pick(2, 6); i > 0; --i) text += static_cast<char>('a' + pick(0, 7));
      return text;
    };
    auto maybe = [&](int value, int nullOneIn) { return pick(1, nullOneIn) == 1 ? std::string("NULL") : std::to_string(value); };

    CreateTable("Items", {{"ID", fldInteger, 0, fldstAutoInc}, {"Name", fldString, 12}, {"Cat", fldInteger},
                          {"Qty", fldInteger}, {"Price", fldFloat}, {"ManId", fldInteger}},
                {{"", {"ID"}, true}, {"ByName", {"Name"}}, {"ByCat", {"Cat"}}, {"ByMan", {"ManId"}}});
    Exec("CREATE TABLE Items (ID INTEGER, Name TEXT, Cat INTEGER, Qty INTEGER, Price REAL, ManId INTEGER)");
    TRows items;
    for (int id = 1; id <= 600; ++id) {
      items.push_back({name(), maybe(pick(1, 8), 12), maybe(pick(0, 50), 9), NumberText(pick(0, 400) / 4.0),
                       maybe(pick(1, 45), 10)});
      const auto& row = items.back();
      Exec("INSERT INTO Items VALUES (" + std::to_string(id) + ", '" + row[0] + "', " + row[1] + ", " + row[2] + ", " +
           row[3] + ", " + row[4] + ")");
    }
    Insert("Items", items);

    CreateTable("Man", {{"ManId", fldInteger}, {"NameMan", fldString, 12}, {"City", fldInteger}},
                {{"", {"ManId"}, true}});
    Exec("CREATE TABLE Man (ManId INTEGER, NameMan TEXT, City INTEGER)");
    TRows men;
    for (int id = 1; id <= 45; ++id) {
      if (pick(1, 8) == 1) continue;
      men.push_back({std::to_string(id), name(), std::to_string(pick(1, 5))});
      Exec("INSERT INTO Man VALUES (" + men.back()[0] + ", '" + men.back()[1] + "', " + men.back()[2] + ")");
    }
    Insert("Man", men);

    CreateTable("Cats", {{"Cat", fldInteger}, {"Title", fldString, 10}}, {{"", {"Cat"}, true}});
    Exec("CREATE TABLE Cats (Cat INTEGER, Title TEXT)");
    TRows cats;
    for (int cat = 1; cat <= 8; ++cat) {
      cats.push_back({std::to_string(cat), name()});
      Exec("INSERT INTO Cats VALUES (" + cats.back()[0] + ", '" + cats.back()[1] + "')");
    }
    Insert("Cats", cats);

    CreateTable("Archive", {{"ID", fldInteger}, {"Name", fldString, 12}, {"Qty", fldInteger}}, {{"", {"ID"}, true}});
    Exec("CREATE TABLE Archive (ID INTEGER, Name TEXT, Qty INTEGER)");
  }
  void TearDown() override {
    sqlite3_close(Reference);
    QueryTest::TearDown();
  }

  void Exec(const std::string& text) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(Reference, text.c_str(), nullptr, nullptr, &message), SQLITE_OK) << text << ": " << message;
  }

  TRows ReferenceRows(const std::string& text) {
    TRows rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(Reference, text.c_str(), -1, &statement, nullptr), SQLITE_OK) << text;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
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

  static TRows Sorted(TRows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  sqlite3* Reference = nullptr;
};

struct TChange {
  const char* Ours;
  //! nullptr: the same text.
  const char* Theirs = nullptr;
};

const TChange Changes[] = {
    {"INSERT INTO Items VALUES (601, 'new', 2, 17, 3.5, 4) NOAUTOINC", "INSERT INTO Items VALUES (601, 'new', 2, 17, 3.5, 4)"},
    {"INSERT INTO Items (ID, Name, Qty) VALUES (602, 'bare', 40) NOAUTOINC",
     "INSERT INTO Items (ID, Name, Qty) VALUES (602, 'bare', 40)"},
    {"INSERT INTO Archive (ID, Name, Qty) SELECT ID, Name, Qty FROM Items WHERE Cat = 3"},
    {"INSERT INTO Archive SELECT Items.ID + 1000, NameMan, City FROM Items JOIN Man ON Items.ManId = Man.ManId "
     "WHERE Items.Cat = 5"},
    {"UPDATE Items SET Qty = Qty + 1 WHERE Cat = 2"},
    {"UPDATE Items SET Price = Price * 2, Name = Name || 'x' WHERE Qty > 30 OR Cat IS NULL"},
    {"UPDATE Items SET Cat = Qty + 100 WHERE ManId = 7"},
    {"UPDATE Items SET Qty = Man.City FROM Items, Man WHERE Items.ManId = Man.ManId AND Man.City > 3",
     "UPDATE Items SET Qty = Man.City FROM Man WHERE Items.ManId = Man.ManId AND Man.City > 3"},
    {"UPDATE Items SET Cat = 0 FROM Items, Cats WHERE Items.Cat = Cats.Cat AND Cats.Title LIKE '%a%'",
     "UPDATE Items SET Cat = 0 FROM Cats WHERE Items.Cat = Cats.Cat AND Cats.Title LIKE '%a%'"},
    {"UPDATE Man SET NameMan = 'busy' FROM Man, Items WHERE Man.ManId = Items.ManId AND Items.Qty > 45",
     "UPDATE Man SET NameMan = 'busy' WHERE ManId IN (SELECT ManId FROM Items WHERE Qty > 45)"},
    {"UPDATE Archive SET Qty = NULL WHERE ID > 200 AND ID < 1000"},
    {"DELETE FROM Items WHERE Qty < 5"},
    {"DELETE FROM Items, Man WHERE Items.ManId = Man.ManId AND Man.City = 5",
     "DELETE FROM Items WHERE ManId IN (SELECT ManId FROM Man WHERE City = 5)"},
    {"DELETE FROM Man, Items WHERE Man.ManId = Items.ManId AND Items.Cat = 1",
     "DELETE FROM Man WHERE ManId IN (SELECT ManId FROM Items WHERE Cat = 1)"},
    {"DELETE FROM Archive WHERE Qty IS NULL"},
    {"INSERT INTO Items (ID, Name, Cat, Qty, ManId) SELECT ID + 2000, Name, 8, Qty, 1 FROM Archive WHERE ID < 1000 "
     "NOAUTOINC",
     "INSERT INTO Items (ID, Name, Cat, Qty, ManId) SELECT ID + 2000, Name, 8, Qty, 1 FROM Archive WHERE ID < 1000"},
    {"UPDATE Items SET Price = 1.25 WHERE Cat = 8 AND Qty BETWEEN 10 AND 30"},
};

TEST_F(DataChangeReferenceTest, ChangesLeaveTheRowsSQLiteHolds) {
  for (const TChange& change : Changes) {
    Run(change.Ours);
    const std::int32_t ours = Statement->RowsAffected;
    Exec(change.Theirs != nullptr ? change.Theirs : change.Ours);
    EXPECT_EQ(ours, sqlite3_changes(Reference)) << change.Ours;
    EXPECT_GT(ours, 0) << "a change that changes nothing proves little: " << change.Ours;
  }
  for (const char* select : {"SELECT ID, Name, Cat, Qty, Price, ManId FROM Items", "SELECT ID, Name, Qty FROM Archive",
                             "SELECT ManId, NameMan, City FROM Man"}) {
    const TRows ours = Sorted(Run(select));
    EXPECT_EQ(ours, Sorted(ReferenceRows(select))) << select;
    EXPECT_GT(ours.size(), 10u) << select;
  }
}

}  // namespace
}  // namespace korvel::sql::testing

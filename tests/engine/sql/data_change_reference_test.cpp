// INSERT, UPDATE and DELETE against SQLite: the same generated tables in both, the same
// changes in the same order; afterwards both hold the same rows, and each change reported
// the same number of rows.
//
// Where the dialects differ, each change is written in both: UPDATE ... FROM names the
// updated table among the sources here, and DELETE through a join lists the joined table
// here where SQLite asks for a sub-select. Values keep clear of NULL logic (a comparison with
// NULL is false here, unknown in SQLite) and of empty strings (NULL here).

#include "reference_fixture.h"

#include <algorithm>

namespace korvel::sql::testing {
namespace {

class DataChangeReferenceTest : public ReferenceTest {
protected:
  void SetUp() override {
    QueryTest::SetUp();
    MakeTables(20261222, 600, 8);
    using namespace storage;
    CreateTable("Archive", {{"ID", fldInteger}, {"Name", fldString, 12}, {"Qty", fldInteger}}, {{"", {"ID"}, true}});
    Exec("CREATE TABLE Archive (ID INTEGER, Name TEXT, Qty INTEGER)");
  }

  static TRows Sorted(TRows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }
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
    {"UPDATE Items SET Cat = Cat + 1 WHERE Cat >= 3 AND Cat <= 4"},
    {"UPDATE Items SET ManId = ManId + 1 WHERE ManId = 3"},
    {"UPDATE Items SET Qty = Qty + 1, Cat = 9 FROM Items, Man WHERE Items.ManId = Man.ManId AND Items.Cat = 4",
     "UPDATE Items SET Qty = Qty + 1, Cat = 9 FROM Man WHERE Items.ManId = Man.ManId AND Items.Cat = 4"},
    {"DELETE FROM Items WHERE Cat = 6"},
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

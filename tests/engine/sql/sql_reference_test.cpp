// The SQL engine against SQLite: the same generated tables in both, the same SELECT texts,
// the same rows (as multisets, or in order where ORDER BY fixes it).
//
// Where the dialect defines another result, the texts keep clear of it:
// - AVG over a group without values is 0 here, NULL in SQLite;
// - logic is two-valued: a comparison with NULL is false, so NOT (Qty < 5) holds for a NULL
//   Qty, and NULL NOT IN (...) holds too; SQLite calls both unknown;
// - a chain of UNION and UNION ALL joins from the right: in A UNION B UNION ALL C the rows of
//   B UNION ALL C are merged into A without duplicates, where SQLite keeps C's duplicates (and
//   A UNION ALL B UNION C keeps A's duplicates here, none in SQLite);
// - a select list of only column-free expressions forms one group here (one row);
// - a condition on the driving table inside LEFT JOIN ... ON filters that table's rows here;
// - an empty string is NULL here;
// - TOP n is written LIMIT n in SQLite.

#include "reference_fixture.h"

#include <algorithm>

namespace korvel::sql::testing {
namespace {

class SqlReferenceTest : public ReferenceTest {
protected:
  void SetUp() override {
    QueryTest::SetUp();
    MakeTables(20261221, 400, 6);
  }

  TRows ReferenceRowsOf(std::string text) {
    if (const auto top = text.find(" TOP "); top != std::string::npos) text.replace(top, 5, " LIMIT ");
    return ReferenceRows(text);
  }
};

struct TCase {
  const char* Text;
  //! ORDER BY fixes the whole order.
  bool Ordered = false;
};

const TCase Cases[] = {
    {"SELECT Name, Qty FROM Items WHERE Qty > 20 AND Cat = 3"},
    {"SELECT ID, Name FROM Items WHERE Qty BETWEEN 10 AND 20 OR Cat IS NULL"},
    {"SELECT Name FROM Items WHERE Name LIKE 'a%'"},
    {"SELECT ID FROM Items WHERE Cat IN (1, 3, 5) AND NOT (Qty < 5) AND Qty IS NOT NULL"},
    {"SELECT Name, Qty * 2 + 1 FROM Items WHERE Qty IS NOT NULL AND Qty < 3"},
    {"SELECT Items.ID, NameMan FROM Items JOIN Man ON Items.ManId = Man.ManId"},
    {"SELECT Items.ID, NameMan FROM Items INNER JOIN Man ON Items.ManId = Man.ManId WHERE City = 2"},
    {"SELECT Items.ID FROM Man JOIN Items ON Man.ManId = Items.ManId WHERE Items.Cat = 4"},
    {"SELECT Items.ID, NameMan, City FROM Items LEFT OUTER JOIN Man ON Items.ManId = Man.ManId"},
    {"SELECT Items.ID, NameMan FROM Items LEFT JOIN Man ON Items.ManId = Man.ManId WHERE City IS NULL OR City = 1"},
    {"SELECT Man.ManId, Items.ID FROM Items RIGHT OUTER JOIN Man ON Items.ManId = Man.ManId"},
    {"SELECT Items.ID, NameMan, Title FROM Items JOIN Man ON Items.ManId = Man.ManId JOIN Cats ON Items.Cat = Cats.Cat"},
    {"SELECT Items.ID, Title, NameMan FROM Items LEFT JOIN Cats ON Items.Cat = Cats.Cat LEFT JOIN Man ON "
     "Items.ManId = Man.ManId"},
    {"SELECT Items.ID, City FROM Items, Man WHERE Items.ManId = Man.ManId AND Qty > 30"},
    {"SELECT Items.ID, Title FROM Items, Man, Cats WHERE Items.ManId = Man.ManId AND Man.City = Cats.Cat"},
    {"SELECT Cats.Cat, Man.ManId FROM Cats, Man WHERE City = 1"},
    {"SELECT Items.ID, Title, City FROM Items, Man, Cats WHERE Items.ManId = Man.ManId AND Items.Cat = Cats.Cat"},
    {"SELECT Items.ID, Man.ManId FROM Items, Man, Cats WHERE Items.Cat = Cats.Cat AND Man.City = Cats.Cat AND "
     "Items.Qty > 45"},
    {"SELECT Cat, COUNT(*), SUM(Qty), MIN(Qty), MAX(Qty), AVG(Qty) FROM Items GROUP BY Cat"},
    {"SELECT Cat, COUNT(Qty), SUM(Price) FROM Items GROUP BY Cat HAVING COUNT(Qty) > 40"},
    {"SELECT City, COUNT(*), MAX(Price) FROM Items JOIN Man ON Items.ManId = Man.ManId GROUP BY City"},
    {"SELECT Man.NameMan, COUNT(Items.ID) FROM Man LEFT JOIN Items ON Items.ManId = Man.ManId GROUP BY Man.NameMan"},
    {"SELECT COUNT(*), SUM(Qty), AVG(Price), MIN(Price) FROM Items WHERE Cat = 2"},
    {"SELECT COUNT(*) FROM Items WHERE Qty > 25"},
    {"SELECT COUNT(*) FROM Items"},
    {"SELECT DISTINCT Cat FROM Items"},
    {"SELECT DISTINCT City, Cat FROM Items JOIN Man ON Items.ManId = Man.ManId"},
    {"SELECT Cat, Qty, ID FROM Items ORDER BY Cat DESC, Qty, ID DESC", true},
    {"SELECT ID, Name FROM Items ORDER BY Name, ID TOP 10", true},
    {"SELECT Cat, SUM(Qty) FROM Items GROUP BY Cat ORDER BY 2 DESC, 1", true},
    {"SELECT DISTINCT Cat FROM Items ORDER BY Cat DESC TOP 3", true},
    {"SELECT Items.ID, NameMan FROM Items JOIN Man ON Items.ManId = Man.ManId ORDER BY NameMan DESC, Items.ID", true},
    {"SELECT Name FROM Items WHERE Cat = 1 UNION SELECT NameMan FROM Man"},
    {"SELECT ManId FROM Items WHERE Qty > 40 UNION ALL SELECT ManId FROM Man WHERE City = 3"},
    {"SELECT Cat FROM Items WHERE Qty < 2 UNION SELECT Cat FROM Cats UNION SELECT City FROM Man WHERE ManId < 8"},
    {"SELECT ID FROM Items WHERE ManId IN (SELECT ManId FROM Man WHERE City = 4)"},
    {"SELECT Cat, Title FROM Cats WHERE Cat NOT IN (SELECT Cat FROM Items WHERE Qty > 49 AND Cat IS NOT NULL)"},
    {"SELECT Items.ID FROM Items JOIN Man ON Items.ManId = Man.ManId WHERE Items.Cat IN (SELECT Cat FROM Cats "
     "WHERE Cat > 3)"},
};

TEST_F(SqlReferenceTest, SelectsGiveTheRowsSQLiteGives) {
  for (const TCase& c : Cases) {
    TRows expected = ReferenceRowsOf(c.Text);
    TRows actual;
    try {
      actual = Run(c.Text);
    } catch (const EKORVELEngineError& error) {
      ADD_FAILURE() << c.Text << ": " << error.what();
      continue;
    }
    if (!c.Ordered) {
      std::sort(expected.begin(), expected.end());
      std::sort(actual.begin(), actual.end());
    }
    EXPECT_EQ(actual, expected) << c.Text;
    EXPECT_FALSE(expected.empty()) << c.Text << " compares nothing";
  }
}

}  // namespace
}  // namespace korvel::sql::testing

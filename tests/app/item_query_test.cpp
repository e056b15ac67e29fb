// The data module's item filter and item query: the filter never hides an item, the query
// runs at start-up and again at every move of the item grid, and its failures.

#include "app_fixture.h"

#include "engine/api/errors.h"

namespace korvel::app::testing {
namespace {

class ItemQueryTest : public AppTest {
protected:
  //! Counts the runs of the item query from now on.
  void CountRuns() {
    DM().Query->AfterOpen = [this](platform::TDataSet&) { ++Runs; };
  }
  //! Gives the item grid the focus and presses a key on it.
  void Press(Qt::Key key) {
    QTest::keyClick(Main().DBGrid2->View(), key, key == Qt::Key_Home ? Qt::ControlModifier : Qt::NoModifier);
    QApplication::processEvents();
  }
  std::string CurrentItem() { return DM().TPredmety->FieldByName("NamePredm").AsString(); }

  int Runs = 0;
};

TEST_F(ItemQueryTest, StartsOpenAsTheLastComponentOverEveryItem) {
  Start();
  const components::TKORVELQuery& query = *DM().Query;
  ASSERT_GE(DM().ComponentCount(), 2);
  EXPECT_EQ(DM().Components(DM().ComponentCount() - 2), DM().Query);
  EXPECT_EQ(DM().Components(DM().ComponentCount() - 1), DM().DSQueryPredmety);
  EXPECT_EQ(query.Name(), "Query");
  EXPECT_EQ(query.SQL().Text(), "SELECT * FROM Predmety\n");
  EXPECT_EQ(query.DataSource(), DM().DSPredmety);
  EXPECT_EQ(query.DatabaseName(), "DB");
  EXPECT_EQ(query.SessionName(), "Session1");
  EXPECT_EQ(query.MaxRowCount(), -1);
  // Live: the items table's own cursor, so that no move of the item grid copies the items.
  EXPECT_TRUE(query.RequestLive());
  EXPECT_FALSE(query.ReadOnly());
  EXPECT_EQ(query.ParamCount(), 0);
  EXPECT_FALSE(query.AutoDisplayLabels());
  EXPECT_FALSE(query.CopyOnAppend());
  EXPECT_TRUE(query.Active());
  EXPECT_EQ(DM().DSQueryPredmety->DataSet(), DM().Query);
  // Filled after the start, the catalog's items are all in the query's latest run.
  DM().TPredmety->Refresh();
  DM().TTipPredmeta->First();
  int all = 0;
  for (DM().TTipPredmeta->First(); !DM().TTipPredmeta->Eof(); DM().TTipPredmeta->Next())
    all += DM().TPredmety->RecordCount();
  EXPECT_EQ(DM().Query->RecordCount(), all);
  EXPECT_EQ(DM().TPredmety->Filter(), "NamePredm = ''");
  EXPECT_FALSE(DM().TPredmety->Filtered());
}

TEST_F(ItemQueryTest, AnEmptyCatalogOpensTheQueryEmpty) {
  Start(false);
  EXPECT_TRUE(DM().Query->Active());
  EXPECT_EQ(DM().Query->RecordCount(), 0);
}

TEST_F(ItemQueryTest, ScrollingTheItemGridRerunsTheQueryAtEveryMove) {
  Start();
  ChooseType("Монеты");
  const int items = DM().TPredmety->RecordCount();
  ASSERT_GT(items, 2);
  Press(Qt::Key_Home);
  CountRuns();
  const QStringList before = Column(Main().DBGrid2, 0);
  for (int i = 1; i < items; ++i) Press(Qt::Key_Down);
  EXPECT_EQ(Runs, items - 1);
  EXPECT_TRUE(DM().TPredmety->Eof() || DM().TPredmety->RecNo() == items);
  EXPECT_EQ(Column(Main().DBGrid2, 0), before);  // the grid shows the same items
  EXPECT_TRUE(shown_.empty());
}

TEST_F(ItemQueryTest, AnItemWithAnEmptyNameIsListed) {
  Start();
  ChooseType("Монеты");
  const int items = DM().TPredmety->RecordCount();
  DM().TPredmety->Append();
  DM().TPredmety->FieldByName("KodPredm").SetAsLargeInt(777);
  DM().TPredmety->Post();
  EXPECT_EQ(DM().TPredmety->RecordCount(), items + 1);
  EXPECT_TRUE(DM().TPredmety->Locate("KodPredm", {platform::TVariant(std::int64_t(777))}, {}));
  EXPECT_EQ(CurrentItem(), "");
  EXPECT_TRUE(Column(Main().DBGrid2, 0).contains(QString()));
}

TEST_F(ItemQueryTest, ChoosingAnotherTypeRerunsTheQuery) {
  Start();
  ChooseType("Монеты");
  CountRuns();
  DM().TTipPredmeta->Next();
  EXPECT_GE(Runs, 1);
}

TEST_F(ItemQueryTest, AFailingStatementAtStartIsTheEngineErrorAsForAMissingTable) {
  CreateCatalog(Catalog);
  try {
    platform::TComponentPtr<TDM> dm(new TDM(nullptr, Catalog, "SELECT * FROM Nichego"));
    FAIL() << "the data module loaded";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_OSENOENT);
    EXPECT_NE(std::string(error.what()).find("Nichego.DAT"), std::string::npos) << error.what();
  }
  // Nothing of the module stayed: the catalog opens again.
  platform::TComponentPtr<TDM> dm(new TDM(nullptr, Catalog));
  EXPECT_TRUE(dm->Query->Active());
}

TEST_F(ItemQueryTest, AnItemFilterThatDoesNotParseIsTheEngineErrorAtStart) {
  CreateCatalog(Catalog);
  try {
    platform::TComponentPtr<TDM> dm(new TDM(nullptr, Catalog, TDM::ItemQueryText, "NamePredm = = ''"));
    FAIL() << "the data module loaded";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_INVALIDFILTER);
    EXPECT_NE(std::string(error.what()).find("Predmety"), std::string::npos) << error.what();
  }
  platform::TComponentPtr<TDM> dm(new TDM(nullptr, Catalog));
  EXPECT_TRUE(dm->TPredmety->Active());
}

TEST_F(ItemQueryTest, AFailedRerunAfterAMoveIsReportedAndTheWindowStaysUsable) {
  Start();
  ChooseType("Монеты");
  Press(Qt::Key_Home);
  // A query whose next run is refused: its parameter has become a type no statement takes.
  components::TKORVELQuery& query = *DM().Query;
  query.Close();
  query.SetSQLText("SELECT * FROM Predmety WHERE NumTipPredm = :t");
  query.ParamByName("t").SetAsInteger(1);
  query.Open();
  query.ParamByName("t").SetAsLargeInt(1);
  const std::string first = CurrentItem();
  Press(Qt::Key_Down);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].icon, QMessageBox::Critical);
  EXPECT_TRUE(shown_[0].text.contains(QStringLiteral("unsupported type"))) << shown_[0].text.toStdString();
  EXPECT_NE(CurrentItem(), first);  // the items moved regardless
  EXPECT_EQ(DM().TPredmety->RecNo(), 2);
  EXPECT_EQ(Main().DBGrid2->Row(), 1);
  EXPECT_FALSE(query.Active());
  Press(Qt::Key_Down);
  EXPECT_EQ(DM().TPredmety->RecNo(), 3);
  EXPECT_EQ(shown_.size(), 1u);  // a closed query is not run again
}

}  // namespace
}  // namespace korvel::app::testing

/*
 * Checks the record search of the main window: which option shows which row, what text matches,
 * where the dataset stops and how the gauge moves. Search plays the user's steps for one of four
 * kinds and returns the gauge values, while NothingFound reads the last message box. Name and code
 * searches go through the items of the chosen type; date and borrower searches go through
 * TManBezSviazi and turn to the debtors' page. The last test needs no window and checks the texts
 * that codes and dates are turned into for comparison.
 */
#include "app_fixture.h"

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QSignalSpy>

#include "app/record_search.h"
#include "platform/test_data_set.h"

namespace korvel::app::testing {
namespace {

class SearchTest : public AppTest {
protected:
  // The same kind picks the edit, the button and the option in the three helpers below, so a new
  // kind needs a branch in each; as written it would fall through to the borrower's widgets.
  enum TKind { kName, kCode, kDate, kBorrower };
  QLineEdit* EditOf(TKind kind) {
    return kind == kName ? Main().Edit1 : kind == kCode ? Main().Edit2 : kind == kDate ? Main().Edit3 : Main().Edit4;
  }
  QPushButton* ButtonOf(TKind kind) {
    return kind == kName ? Main().btnName : kind == kCode ? Main().btnKod : kind == kDate ? Main().btnData : Main().btnMan;
  }
  QRadioButton* OptionOf(TKind kind) {
    return kind == kName ? Main().optName : kind == kCode ? Main().optKod : kind == kDate ? Main().optData : Main().optMan;
  }
  //! Searches as a user does: the option, the text, "Искать". Returns the gauge values seen.
  std::vector<int> Search(TKind kind, const QString& text) {
    // Done on each call because a date or borrower search leaves the debtors' page in front.
    Main().PageControl1->setCurrentWidget(Main().TabSearch);
    OptionOf(kind)->click();
    EditOf(kind)->setText(text);
    // Created just before the click, so that it holds only the changes made by this search.
    QSignalSpy gauge(Main().prgPoisk, &QProgressBar::valueChanged);
    ButtonOf(kind)->click();
    std::vector<int> values;
    for (const QList<QVariant>& change : gauge) values.push_back(change[0].toInt());
    return values;
  }
  // Looks at the latest box only, so an old message has to be cleared before the next search is
  // judged. With no box at all the answer is false.
  bool NothingFound() const {
    return !shown_.empty() && shown_.back().text == QStringLiteral("Поиск не дал результатов.");
  }
};

TEST_F(SearchTest, EachOptionShowsItsRowOnly) {
  Start();
  ChooseType("Монеты");
  TfrmMain& w = Main();
  w.PageControl1->setCurrentWidget(w.TabSearch);
  EXPECT_TRUE(w.optName->isChecked());
  const std::vector<std::pair<QRadioButton*, QFrame*>> rows{
      {w.optName, w.framName}, {w.optKod, w.framKod}, {w.optData, w.framData}, {w.optMan, w.framMan}};
  for (const auto& [option, row] : rows) {
    option->click();
    for (const auto& [other, otherRow] : rows) EXPECT_EQ(otherRow->isVisible(), otherRow == row);
  }
}

TEST_F(SearchTest, FindsByTheExactTextOfEachRule) {
  Start();
  ChooseType("Значки");
  // Field and Value are read only when Found is true, and cases that find nothing leave them
  // empty.
  struct TCase {
    TKind Kind;
    QString Text;
    bool Found;
    std::string Field;  // of the record it stops on
    std::string Value;
  };
  const std::vector<TCase> cases{
      {kName, QStringLiteral("Юный техник"), true, "NamePredm", "Юный техник"},
      {kName, QStringLiteral("юный техник"), false, "", ""},  // letter case matters
      {kName, QStringLiteral("Юный"), false, "", ""},         // the whole text
      {kName, QStringLiteral("Первая марка СССР"), false, "", ""},  // another type's item
      {kCode, QStringLiteral("1980103"), true, "NamePredm", "Олимпийский мишка"},
      {kCode, QStringLiteral("1 980 103"), false, "", ""},
      // A code of 16 digits is found only in its rounded exponent form.
      {kCode, QStringLiteral("1234567890123456"), false, "", ""},
      {kCode, QStringLiteral("1,23456789012346E15"), true, "NamePredm", "Код в 16 цифр"},
      {kDate, QStringLiteral("21.11.2024"), true, "NameMan", "Кузнецов Олег"},
      {kDate, QStringLiteral("2024-11-21"), false, "", ""},
      {kBorrower, QStringLiteral("Смирнова Анна"), true, "NameMan", "Смирнова Анна"},
      {kBorrower, QStringLiteral("СМИРНОВА АННА"), false, "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text.toStdString());
    // Without this, the message of an earlier failed case would count for the present one.
    shown_.clear();
    const std::vector<int> gauge = Search(c.Kind, c.Text);
    EXPECT_EQ(NothingFound(), !c.Found);
    EXPECT_EQ(Main().prgPoisk->value(), 0);
    ASSERT_FALSE(gauge.empty());
    // The last value is the reset to 0, which the loop below leaves out. For the values 1, 2, 3, 0
    // it compares 2 with 1 and 3 with 2, then stops.
    EXPECT_EQ(gauge.back(), 0);
    // One step per record passed, in order.
    for (std::size_t i = 1; i + 1 < gauge.size(); ++i) EXPECT_EQ(gauge[i], gauge[i - 1] + 1);
    const bool borrowers = c.Kind == kDate || c.Kind == kBorrower;
    platform::TDataSet& searched = borrowers ? *DM().TManBezSviazi : *DM().TPredmety;
    // The counter holds the size of the whole dataset, even when the match comes before the last
    // record.
    EXPECT_EQ(RecordCounter, searched.RecordCount());
    if (borrowers) {
      EXPECT_EQ(Main().PageControl1->currentWidget(), Main().TabDebtors);
    }
    // A match leaves the dataset on the record found, so its fields can be read straight away.
    if (c.Found) {
      EXPECT_EQ(searched.FieldByName(c.Field).AsString(), c.Value);
    } else {
      // Nothing matched: the dataset is left on its last record.
      EXPECT_TRUE(searched.Eof());
    }
  }
  // A found item is the one the catalog shows.
  Search(kName, QStringLiteral("Олимпийский мишка"));
  EXPECT_EQ(Main().DBText1->text(), QStringLiteral("Олимпийский мишка"));
}

TEST_F(SearchTest, EmptyDatasetsAndEmptyValues) {
  // The searches that match come first, because shown_ is not cleared between them; the one that
  // fails must stay last.
  Start(false);
  ShowChooser();
  Chooser().BitBtn1->click();
  // No record: an empty text equals the empty field, so no message.
  Search(kName, QString());
  EXPECT_TRUE(shown_.empty());
  // No date is day 0.
  Search(kDate, QStringLiteral("30.12.1899"));
  EXPECT_TRUE(shown_.empty());
  // An absent code reads as 0, so this text matches although there is no record.
  Search(kCode, QStringLiteral("0"));
  EXPECT_TRUE(shown_.empty());
  Search(kBorrower, QStringLiteral("кто-то"));
  EXPECT_TRUE(NothingFound());
}

// The window is not repainted per record, but the gauge is seen to move while the search runs.
TEST_F(SearchTest, TheGaugeIsDrawnAsItMovesAndTheGridOnlyAtTheEnd) {
  Start(false);
  FillLargeCatalog(DM(), 2000);
  ChooseType("Книги");
  Main().PageControl1->setCurrentWidget(Main().TabSearch);
  // Lets the paints already waiting go through before the counters are installed, so they are not
  // counted as the search's.
  QApplication::processEvents();
  // Returning false passes the event on, so the widgets are counted while they still draw
  // themselves.
  struct TPaintCounter : QObject {
    int Paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++Paints;
      return false;
    }
  } gauge, grid;
  Main().prgPoisk->installEventFilter(&gauge);
  Main().DBGrid2->View()->installEventFilter(&grid);
  // A scroll area draws its contents in its viewport, which receives its own paint events, so the
  // filter has to sit on both.
  auto* scrolled = qobject_cast<QAbstractScrollArea*>(Main().DBGrid2->View());
  if (scrolled) scrolled->viewport()->installEventFilter(&grid);
  int rowChanges = 0;
  const QMetaObject::Connection counting =
      QObject::connect(Main().DBGrid2->ScrollBar(), &QScrollBar::valueChanged, [&] { ++rowChanges; });
  Main().Edit1->setText(QStringLiteral("Книга 2000"));
  Main().btnName->click();
  EXPECT_TRUE(shown_.empty());
  // More than ten paints show that the gauge moves during the search; fewer than 2000, the number
  // of books, show that it is not drawn for each one.
  EXPECT_GT(gauge.Paints, 10);
  EXPECT_LT(gauge.Paints, 2000);
  EXPECT_LE(grid.Paints, 1);
  // The lambda refers to a local variable, while the grid outlives this test's body, so the
  // connection must end here.
  QObject::disconnect(counting);
  Main().prgPoisk->removeEventFilter(&gauge);
  Main().DBGrid2->View()->removeEventFilter(&grid);
  if (scrolled) scrolled->viewport()->removeEventFilter(&grid);
  // The grid is told once, where the search ended.
  EXPECT_LE(rowChanges, 1);
  EXPECT_EQ(DM().TPredmety->FieldByName("NamePredm").AsString(), "Книга 2000");
}

TEST(RecordTexts, CodesInTheGeneralFormatAndDatesInTheShortForm) {
  platform::testing::TTestDataSet rows;
  rows.AddColumn("KodPredm", ftLargeint);
  rows.AddColumn("DataVydachi", ftDate);
  // Up to 15 digits a code is written out in full. Beyond that it is rounded to 15 significant
  // digits with an exponent: 1234567890123456 ends in 3456, which becomes 346, giving
  // 1,23456789012346E15.
  const std::vector<std::pair<std::int64_t, std::string>> codes{{0, "0"},
                                                                {123, "123"},
                                                                {-45, "-45"},
                                                                {999999999999999, "999999999999999"},
                                                                {1234567890123456, "1,23456789012346E15"},
                                                                {9223372036854775807, "9,22337203685478E18"}};
  for (const auto& [code, text] : codes) rows.AddRow({TVariant(code), TVariant()});
  // The last row turns the others round, with a date but no code, so both absent values are
  // covered.
  rows.AddRow({TVariant(), TVariant(TDateTime(45000))});
  rows.Open();
  // Rows were added in the order of the codes, so stepping through both together keeps them
  // paired, and the last Next lands on the row with the date.
  for (const auto& [code, text] : codes) {
    EXPECT_EQ(CodeText(rows.FieldByName("KodPredm")), text) << code;
    EXPECT_EQ(DateText(rows.FieldByName("DataVydachi")), "30.12.1899");
    rows.Next();
  }
  EXPECT_EQ(CodeText(rows.FieldByName("KodPredm")), "0");
  // Days count from 30.12.1899 as day 0, which makes day 45000 the 15th of March 2023.
  EXPECT_EQ(DateText(rows.FieldByName("DataVydachi")), "15.03.2023");
}

}  // namespace
}  // namespace korvel::app::testing

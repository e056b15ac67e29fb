/*
 * Checks how the program starts on a missing, damaged, locked or empty catalog, and what its data
 * module holds once started. The start tests go through one helper that runs the real start
 * routine and hands back its exit status and error output, while message boxes are read from the
 * fixture's shown_. A refused start must give a nonzero status, exactly one box and no visible
 * window. The last test starts through the fixture instead and compares components and fields with
 * fixed lists.
 */
#include "app_fixture.h"

#include <QFile>

#include "engine/api/session.h"

namespace korvel::app::testing {
namespace {

class StartupTest : public AppTest {
protected:
  //! Runs the program's start on `catalog` with the message loop ended at once; returns the
  //! exit status and what went to standard error.
  int RunOn(const std::string& catalog, std::string& errors) {
    TProgramOptions options;
    options.Catalog = catalog;
    ::testing::internal::CaptureStderr();
    // Stays 0 if the start never runs, so the tests that expect a refusal fail instead of passing
    // by accident.
    int status = 0;
    RunSteps({[&] { App().Terminate(); }}, [&] { status = RunWindows(options); });
    // Ends the capture begun above. GoogleTest permits one stderr capture at a time, so nothing
    // may return between the two calls.
    errors = ::testing::internal::GetCapturedStderr();
    return status;
  }
  void ExpectNoWindowShown() {
    for (QWidget* window : QApplication::topLevelWidgets())
      EXPECT_FALSE(window->isVisible()) << window->objectName().toStdString();
  }
};

TEST_F(StartupTest, AMissingCatalogIsTheEngineErrorForTheFirstTable) {
  std::string errors;
  EXPECT_NE(RunOn(Catalog, errors), 0);
  // Fatal on purpose, because the checks below index shown_[0].
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].icon, QMessageBox::Critical);
  const QString path = QString::fromStdString(Catalog);
  EXPECT_TRUE(shown_[0].text.startsWith(QStringLiteral("KORVEL Engine Error # "))) << shown_[0].text.toStdString();
  EXPECT_TRUE(shown_[0].text.contains(QStringLiteral("TipPredmeta.DAT"))) << shown_[0].text.toStdString();
  EXPECT_TRUE(shown_[0].text.contains(path)) << shown_[0].text.toStdString();
  // A substring search, so stderr may hold more than the box's text but must include all of it.
  EXPECT_NE(errors.find(shown_[0].text.toStdString()), std::string::npos) << errors;
  ExpectNoWindowShown();
}

TEST_F(StartupTest, AMissingTableNamesItsDataFile) {
  CreateCatalog(Catalog);
  ASSERT_TRUE(QFile::remove(QString::fromStdString(Catalog + "/Man.DAT")));
  std::string errors;
  EXPECT_NE(RunOn(Catalog, errors), 0);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_TRUE(shown_[0].text.contains(QStringLiteral("Man.DAT"))) << shown_[0].text.toStdString();
  EXPECT_NE(errors.find("Man.DAT"), std::string::npos) << errors;
  ExpectNoWindowShown();
}

TEST_F(StartupTest, ATableHeldExclusivelyElsewhereIsRefused) {
  CreateCatalog(Catalog);
  // A session of the test's own holds the table, so the program meets the lock as it would from
  // another user.
  storage::TDataSession other;
  storage::TDataDirectory& directory = other.OpenDirectory("Other", Catalog);
  storage::TDataTable* table = nullptr;
  storage::TOpenTableRequest exclusive;
  exclusive.Exclusive = true;
  ASSERT_EQ(directory.OpenTable("Predmety", exclusive, table), 0);
  std::string errors;
  EXPECT_NE(RunOn(Catalog, errors), 0);
  ASSERT_EQ(shown_.size(), 1u);
  // "TipPredmeta.DAT" does not contain this text, so a failure on that table cannot pass for this
  // one.
  EXPECT_TRUE(shown_[0].text.contains(QStringLiteral("Predmety.DAT"))) << shown_[0].text.toStdString();
  EXPECT_NE(errors.find("Predmety.DAT"), std::string::npos) << errors;
  ExpectNoWindowShown();
  // Released only after RunOn has returned, and the table before its directory.
  directory.CloseTable(table, false, false, false);
  other.CloseDirectory(directory);
}

TEST_F(StartupTest, AnEmptyCatalogOpensWithEmptyGrids) {
  CreateCatalog(Catalog);
  std::string errors;
  EXPECT_EQ(RunOn(Catalog, errors), 0);
  EXPECT_TRUE(shown_.empty());
  EXPECT_TRUE(errors.empty()) << errors;
}

TEST_F(StartupTest, TheDataModuleHasItsComponentsInTheirOrder) {
  Start(false);
  const std::vector<std::string> names{"DSTipPredmeta", "DSPredmety", "DSMan",        "DSManBezSviazi", "Database",
                                       "Session",       "TTipPredmeta", "TPredmety", "TMan",           "TManBezSviazi"};
  // Equal counts keep names[i] in range in the loop below.
  ASSERT_EQ(DM().ComponentCount(), int(names.size()));
  for (int i = 0; i < DM().ComponentCount(); ++i) EXPECT_EQ(DM().Components(i)->Name(), names[std::size_t(i)]);
  EXPECT_EQ(DM().Name(), "DM");
  // Turns backslashes into slashes on the database's side only, so a\b compares equal to a/b;
  // Catalog itself must use slashes.
  EXPECT_EQ(QString::fromStdString(DM().Database->Directory()).replace(QLatin1Char(0x5c), QLatin1Char(0x2f)).toStdString(), Catalog);
  EXPECT_TRUE(DM().Database->Connected());
  EXPECT_EQ(DM().Session->LockRetryCount(), 15);
  EXPECT_EQ(DM().Session->LockWaitTime(), 100);
  struct TFieldCase {
    components::TKORVELTable* Table;
    const char* Field;
    const char* Label;
    bool Visible;
    int Size;
  };
  // In these rows a hidden field keeps its own name as label, and a visible one has a separate
  // caption.
  const std::vector<TFieldCase> fields{
      {DM().TTipPredmeta, "NumTip", "NumTip", false, 0},       {DM().TTipPredmeta, "NameTip", "Название", true, 50},
      {DM().TPredmety, "NumTipPredm", "NumTipPredm", false, 0}, {DM().TPredmety, "NumPredm", "NumPredm", false, 0},
      {DM().TPredmety, "NamePredm", "Название", true, 50},      {DM().TPredmety, "KodPredm", "Код", true, 0},
      {DM().TPredmety, "KommentPredm", "KommentPredm", false, 0}, {DM().TPredmety, "VziatPredm", "Взят/Отдан", true, 0},
      {DM().TMan, "NumMan", "NumMan", false, 0},                {DM().TMan, "NameMan", "Имя", true, 50},
      {DM().TMan, "AdresMan", "Адрес", true, 50},               {DM().TMan, "TelefonMan", "Телефон", true, 30},
      {DM().TMan, "EMail", "E-mail", true, 50},                 {DM().TManBezSviazi, "DataVydachi", "Когда взял", true, 0},
  };
  for (const TFieldCase& c : fields) {
    SCOPED_TRACE(c.Field);
    const platform::TField& field = c.Table->FieldByName(c.Field);
    EXPECT_EQ(field.DisplayLabel(), c.Label);
    EXPECT_EQ(field.Visible(), c.Visible);
    EXPECT_EQ(field.Size(), c.Size);
    EXPECT_EQ(field.Origin(), c.Table->TableName() + "." + c.Field);
  }
  EXPECT_EQ(DM().TPredmety->FieldCount(), 6);
  // One more than the five TMan rows above, so the count also covers a field that the list leaves
  // out.
  EXPECT_EQ(DM().TMan->FieldCount(), 6);
  EXPECT_EQ(DM().TManBezSviazi->FieldCount(), 6);
}

}  // namespace
}  // namespace korvel::app::testing

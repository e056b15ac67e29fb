/*
 * Takes one TDBText through a data set that is closed, opened, scrolled, edited and closed again,
 * and checks that its text follows at each step.
 */
#include "platform/qt/db_text.h"

#include "platform_qt/data_controls_fixture.h"

namespace korvel::platform {
namespace {

using DBTextTest = DataControlTest;

TEST_F(DBTextTest, ShowsTheDisplayTextOfTheCurrentRecordAsPlainText) {
  DataSet->AddColumn("NamePredm", ftString, 20);
  DataSet->AddRow({"<b>Ваза</b>"});
  DataSet->AddRow({"Кувшин"});
  TDBText& label = Add(new TDBText(Window.get()));
  label.SetDataField("NamePredm");
  EXPECT_EQ(label.text(), QString());
  DataSet->Open();
  EXPECT_EQ(label.text(), QStringLiteral("<b>Ваза</b>"));
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
  // Set after the first record is already shown; the move to the next one fetches the text anew,
  // now through this handler.
  DataSet->FieldByName("NamePredm").OnGetText = [](TField& field, std::string& text, bool) {
    text = "«" + field.AsString() + "»";
  };
  DataSet->Next();
  EXPECT_EQ(label.text(), QStringLiteral("«Кувшин»"));
  DataSet->Edit();
  DataSet->FieldByName("NamePredm").SetAsString("Чаша");
  // The label follows the edit before any Post.
  EXPECT_EQ(label.text(), QStringLiteral("«Чаша»"));
  DataSet->Close();
  EXPECT_EQ(label.text(), QString());
}

}  // namespace
}  // namespace korvel::platform

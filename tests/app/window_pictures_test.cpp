#include "app_fixture.h"

#include <QImage>

#include "app/window_pictures.h"

namespace korvel::app::testing {
namespace {

class WindowPicturesTest : public AppTest {};

// Leaves the pictures in the build tree (VESHCHAR_PICTURES_DIR) for anyone to look at.
TEST_F(WindowPicturesTest, SavesEveryWindowAndPage) {
  Start();
  const QStringList files = SaveWindowPictures(Chooser(), Main(), QStringLiteral(VESHCHAR_PICTURES_DIR));
  const QSize catalog(TfrmMain::OuterWidth - TfrmMain::FrameWidth, TfrmMain::OuterHeight - TfrmMain::FrameHeight);
  const std::vector<std::pair<QString, QSize>> expected{
      {QStringLiteral("chooser"), QSize(313, 203)},
      {QStringLiteral("chooser-editing"), QSize(313, 250)},
      {QStringLiteral("chooser-delete-question"), {}},
      {QStringLiteral("catalog-records"), catalog},
      {QStringLiteral("catalog-editor-closed"), catalog},
      {QStringLiteral("catalog-editor-open"), catalog},
      {QStringLiteral("catalog-search"), catalog},
      {QStringLiteral("catalog-search-nothing-found"), {}},
      {QStringLiteral("catalog-debtors"), catalog},
      {QStringLiteral("catalog-about"), catalog},
      {QStringLiteral("catalog-error"), {}},
  };
  ASSERT_EQ(files.size(), int(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first.toStdString());
    EXPECT_TRUE(files[int(i)].endsWith(expected[i].first + QStringLiteral(".png")));
    const QImage picture(files[int(i)]);
    ASSERT_FALSE(picture.isNull());
    if (expected[i].second.isValid()) EXPECT_EQ(picture.size(), expected[i].second);
    else EXPECT_GT(picture.width(), 100);
  }
  // The boxes that were shown on the way, and the data as they were.
  ASSERT_EQ(shown_.size(), 0u);  // the pictures answer their boxes themselves
  EXPECT_EQ(DM().TPredmety->State(), dsBrowse);
  EXPECT_EQ(DM().TTipPredmeta->RecordCount(), 5);
}

}  // namespace
}  // namespace korvel::app::testing

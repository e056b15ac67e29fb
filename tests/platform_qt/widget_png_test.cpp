#include "platform/qt/widget_png.h"

#include "platform_qt/qt_fixture.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <stdexcept>

namespace korvel::platform {
namespace {

using WidgetPngTest = QtTest;

// The number of different colours in the picture's rectangle `area`.
int ColoursIn(const QImage& image, const QRect& area) {
  QSet<QRgb> colours;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) colours.insert(image.pixel(x, y));
  }
  return colours.size();
}

TEST_F(WidgetPngTest, AWindowIsSavedAtItsSizeWithItsControlsDrawn) {
  for (bool shown : {false, true}) {
    SCOPED_TRACE(shown ? "shown" : "never shown");
    QWidget window;
    window.setWindowTitle(QStringLiteral("Вещарь"));
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel(QStringLiteral("Название предмета"), &window);
    layout->addWidget(label);
    layout->addWidget(new QPushButton(QStringLiteral("Сохранить"), &window));
    window.resize(313, 203);
    if (shown) window.show();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("window.png"));
    SaveWidgetPng(window, path);

    QImage saved(path, "PNG");
    ASSERT_FALSE(saved.isNull());
    EXPECT_EQ(saved.size(), QSize(313, 203));
    // Text drawn in the label's place: more than its background and one ink colour.
    EXPECT_GT(ColoursIn(saved, label->geometry()), 2);
  }
}

// Text needs a font that has Cyrillic letters; without one the windows show boxes.
TEST_F(WidgetPngTest, TheDefaultFontHasCyrillicLetters) {
  EXPECT_FALSE(QFontDatabase::families(QFontDatabase::Cyrillic).isEmpty());
  const QFontMetrics metrics(QApplication::font());
  for (QChar letter : QStringLiteral("ВещарьЁё")) EXPECT_TRUE(metrics.inFont(letter)) << int(letter.unicode());
}

TEST_F(WidgetPngTest, AnUnwritablePathIsReported) {
  QWidget window;
  window.resize(20, 20);
  EXPECT_THROW(SaveWidgetPng(window, QStringLiteral("/nonexistent-dir/window.png")), std::runtime_error);
}

}  // namespace
}  // namespace korvel::platform

/*
 * Walks the program's two windows through a fixed script of clicks and page changes and grabs a
 * picture after each step. Plain views go through the save helper, while message boxes are caught
 * by an installed answerer that pictures them and replies at once. Both add to the same list of
 * written paths. The answerer reads the box name and the window behind at the moment a box
 * appears, so the script sets them before the action that raises it.
 */
#include "app/window_pictures.h"

#include <QApplication>
#include <QDir>
#include <QLayout>
#include <QMessageBox>
#include <QPainter>

#include <stdexcept>

#include "app/frm_main.h"
#include "app/frm_start.h"
#include "platform/core/field.h"
#include "platform/qt/application.h"
#include "platform/qt/message_box.h"
#include "platform/qt/widget_png.h"

namespace korvel::app {

using namespace platform;

QStringList SaveWindowPictures(TfrmStart& start, TfrmMain& main, const QString& directory) {
  QDir().mkpath(directory);
  QStringList written;
  auto save = [&](QWidget& widget, const QString& name) {
    // Lets pending layout and paint events run first, so that the grab shows the state after the
    // last click.
    QApplication::processEvents();
    const QString path = QDir(directory).filePath(name + QStringLiteral(".png"));
    SaveWidgetPng(widget, path);
    written << path;
  };
  // Message boxes are answered here instead of waiting for a user, after their picture: the
  // box in the middle of the window it came from, as a user sees it.
  QString boxName;
  QWidget* behind = &start;
  SetMessageAnswerer([&](QMessageBox& box) {
    box.adjustSize();
    box.layout()->activate();
    QApplication::processEvents();
    QImage picture = GrabWidget(*behind);
    const QImage boxPicture = GrabWidget(box);
    QPainter painter(&picture);
    // A box has its caption on the frame, which no grab shows: drawn here as a title bar.
    constexpr int CaptionHeight = 20;
    // Centres caption and box together. A 200x100 box on a 400x300 window lands at x 100, y 110
    // with its caption from y 90, which leaves 90 pixels above and below.
    const QPoint at((picture.width() - boxPicture.width()) / 2,
                    (picture.height() - boxPicture.height() + CaptionHeight) / 2);
    const QRect caption(at.x(), at.y() - CaptionHeight, boxPicture.width(), CaptionHeight);
    painter.fillRect(caption, QColor(0x2f, 0x4f, 0x8f));
    painter.setPen(Qt::white);
    painter.drawText(caption.adjusted(6, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, box.windowTitle());
    painter.drawImage(at, boxPicture);
    painter.setPen(QColor(0x60, 0x60, 0x60));
    painter.drawRect(QRect(caption.topLeft(), QSize(boxPicture.width(), boxPicture.height() + CaptionHeight))
                         .adjusted(-1, -1, 0, 0));
    painter.end();
    const QString path = QDir(directory).filePath(boxName + QStringLiteral(".png"));
    if (!picture.save(path, "PNG")) throw std::runtime_error("cannot write " + path.toStdString());
    written << path;
    // A question is answered No, so the delete asked about below is declined; a box with one
    // button gets OK.
    return box.buttons().size() > 1 ? mrNo : mrOk;
  });
  // Runs on a throw as well: the answerer holds references to locals of this call and must not
  // outlive it.
  struct TRestoreAnswerer {
    ~TRestoreAnswerer() { SetMessageAnswerer({}); }
  } restore;

  start.show();
  save(start, QStringLiteral("chooser"));
  start.AddClick();
  save(start, QStringLiteral("chooser-editing"));
  start.DiscardClick();
  boxName = QStringLiteral("chooser-delete-question");
  start.DeleteClick();

  start.Choose();
  main.show();
  // Boxes from here on belong to the catalog window, so they are drawn over its picture.
  behind = &main;
  main.PageControl1->setCurrentWidget(main.TabRecords);
  save(main, QStringLiteral("catalog-records"));
  main.PageControl1->setCurrentWidget(main.TabEditor);
  save(main, QStringLiteral("catalog-editor-closed"));
  main.EditClick();
  save(main, QStringLiteral("catalog-editor-open"));
  main.CancelClick();
  main.PageControl1->setCurrentWidget(main.TabSearch);
  save(main, QStringLiteral("catalog-search"));
  main.Edit1->setText(QStringLiteral("Такого предмета нет"));
  boxName = QStringLiteral("catalog-search-nothing-found");
  main.SearchName();
  main.Edit1->clear();
  main.PageControl1->setCurrentWidget(main.TabDebtors);
  save(main, QStringLiteral("catalog-debtors"));
  main.PageControl1->setCurrentWidget(main.TabAbout);
  save(main, QStringLiteral("catalog-about"));
  // A value the field refuses: the error box of the application's handler.
  main.EditClick();
  boxName = QStringLiteral("catalog-error");
  try {
    if (TField* code = main.DBEdit2->Field()) code->SetText("двенадцать");
  } catch (...) {
    Application().HandleException(std::current_exception());
  }
  main.CancelClick();
  main.PageControl1->setCurrentWidget(main.TabRecords);
  main.ChooseGroupClick();
  return written;
}

}  // namespace korvel::app

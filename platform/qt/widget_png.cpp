#include "platform/qt/widget_png.h"

#include <QLayout>
#include <QPixmap>
#include <QWidget>

#include <stdexcept>

namespace korvel::platform {

QImage GrabWidget(QWidget& widget) {
  // A window never shown has neither its style nor its layout applied yet.
  widget.ensurePolished();
  if (QLayout* layout = widget.layout()) layout->activate();
  return widget.grab().toImage();
}

void SaveWidgetPng(QWidget& widget, const QString& path) {
  const QImage image = GrabWidget(widget);
  if (image.isNull() || !image.save(path, "PNG")) {
    throw std::runtime_error("cannot save the window picture to " + path.toStdString());
  }
}

}  // namespace korvel::platform

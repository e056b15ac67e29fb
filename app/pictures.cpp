#include "app/pictures.h"

#include <QFile>

#include <stdexcept>

// The resources live in a static library: nothing would pull them into the program unless
// asked for by name (and the macro must stand outside every namespace).
static void InitPictureResources() { Q_INIT_RESOURCE(veshchar); }

namespace korvel::app {

QIcon Picture(const QString& name) {
  static const bool initialised = (InitPictureResources(), true);
  (void)initialised;
  const QString path = QStringLiteral(":/icons/%1.svg").arg(name);
  if (!QFile::exists(path)) throw std::logic_error("no picture " + name.toStdString());
  return QIcon(path);
}

QIcon ProgramIcon() { return Picture(QStringLiteral("veshchar")); }

}  // namespace korvel::app

#pragma once
// The program's own pictures (SVG, compiled in): tool buttons, tabs and the program's icon.

#include <QIcon>
#include <QString>

namespace korvel::app {

//! The picture of that name (icons/<name>.svg); a name without a picture is a programming error.
QIcon Picture(const QString& name);
//! The program's icon.
QIcon ProgramIcon();

}  // namespace korvel::app

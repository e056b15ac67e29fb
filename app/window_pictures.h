#pragma once
// Pictures of what a user sees: each window, each page of the catalog window, the editor open
// and closed, and message boxes, saved as PNG files for a look without running the program.

#include <QString>
#include <QStringList>

namespace korvel::app {

class TfrmStart;
class TfrmMain;

//! Drives the two windows (over a loaded data module) through the views and saves one PNG per
//! view into `directory` (created when missing); returns the files written. Leaves the data
//! as it found them: every edit is cancelled. std::runtime_error when a file cannot be written.
QStringList SaveWindowPictures(TfrmStart& start, TfrmMain& main, const QString& directory);

}  // namespace korvel::app

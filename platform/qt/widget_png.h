#pragma once
// Pictures of windows for a visual check, drawn the same on a screen and offscreen.

#include <QImage>
#include <QString>

class QWidget;

namespace korvel::platform {

//! The widget as it would be drawn now, shown or not, at its own size.
QImage GrabWidget(QWidget& widget);

//! Saves GrabWidget's picture as a PNG file; std::runtime_error names the path on failure.
void SaveWidgetPng(QWidget& widget, const QString& path);

}  // namespace korvel::platform

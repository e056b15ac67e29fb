#pragma once
// What the single-field controls share: which keys change a control's text, and the
// conversions of text between the fields (UTF-8) and Qt.

#include <QKeyEvent>
#include <QKeySequence>
#include <QString>

#include <string>

namespace korvel::platform {

//! True when the key would change the text of an edit (typing, erasing, pasting, cutting);
//! in a multi-line one Enter and Tab too.
inline bool KeyChangesText(const QKeyEvent& event, bool multiLine) {
  if (event.matches(QKeySequence::Paste) || event.matches(QKeySequence::Cut) ||
      event.matches(QKeySequence::Undo) || event.matches(QKeySequence::Redo) ||
      event.matches(QKeySequence::DeleteStartOfWord) || event.matches(QKeySequence::DeleteEndOfWord))
    return true;
  if (event.key() == Qt::Key_Backspace || event.key() == Qt::Key_Delete) return true;
  if (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  const QString text = event.text();
  if (text.isEmpty()) return false;
  if (text.at(0).isPrint()) return true;
  return multiLine && (text.at(0) == QLatin1Char('\r') || text.at(0) == QLatin1Char('\t'));
}

inline QString ToQt(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
inline std::string FromQt(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace korvel::platform

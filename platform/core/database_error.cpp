/*
 * Formats a database error's text and throws it as EDatabaseError.
 */
#include "platform/core/database_error.h"

namespace korvel::platform {

void RaiseDatabaseError(const std::string& format, const std::string& argument,
                        const std::string& componentName) {
  std::string text = format;
  // Only the first "%s" is replaced; in a text without one, the argument is dropped.
  if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, argument);
  if (!componentName.empty()) text = componentName + ": " + text;
  throw EDatabaseError(text);
}

}  // namespace korvel::platform

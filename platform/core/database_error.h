#pragma once
// The platform's database error: the base of every error a dataset or the engine raises.

#include <stdexcept>
#include <string>

namespace korvel::platform {

class EDatabaseError : public std::runtime_error {
public:
  explicit EDatabaseError(const std::string& message) : std::runtime_error(message) {}

  //! The message text, as shown to the user.
  std::string Message() const { return what(); }
};

//! Raises EDatabaseError with `format`'s single "%s" filled (the component messages' form);
//! when `componentName` is not empty the text becomes "<componentName>: <text>".
[[noreturn]] void RaiseDatabaseError(const std::string& format, const std::string& argument = {},
                                     const std::string& componentName = {});

}  // namespace korvel::platform

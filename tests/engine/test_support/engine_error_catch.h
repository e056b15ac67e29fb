#pragma once
// Runs an action that should raise an engine error and hands back what it raised.

#include <gtest/gtest.h>

#include "engine/errors/engine_error.h"

namespace korvel::test_support {

//! Returns the code of the engine error `action` raised, KORVEL_NONE when it raised none.
template <typename F>
TEngineErrorCode CodeOf(F&& action) {
  try {
    action();
  } catch (const EKORVELEngineError& error) {
    return error.ErrorCode();
  }
  return KORVEL_NONE;
}

//! Returns the engine error `action` raised; a test failure (and code KORVEL_NONE) when none.
template <typename F>
EKORVELEngineError Catch(F&& action) {
  try {
    action();
  } catch (const EKORVELEngineError& error) {
    return error;
  }
  ADD_FAILURE() << "nothing was raised";
  return EKORVELEngineError(KORVEL_NONE);
}

}  // namespace korvel::test_support

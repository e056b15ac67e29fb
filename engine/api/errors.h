#pragma once
// The engine's failures: the error codes, their messages and EKORVELEngineError, which every
// engine call raises (RaiseEngineError) and every tool reports.

#include "engine/errors/engine_error.h"
#include "engine/errors/error_codes.h"

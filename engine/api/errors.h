#pragma once
// The engine's failures: the error codes, their messages and EKORVELEngineError, which every
// engine call raises (RaiseEngineError) and every tool reports; and the texts the components
// raise as the platform's database error for their own misuse.

#include "engine/errors/component_messages.h"
#include "engine/errors/engine_error.h"
#include "engine/errors/error_codes.h"

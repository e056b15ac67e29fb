#pragma once
// Where every use of the engine starts: the engine-wide state with the default session, a
// session with its lock settings, the directories it opens and the shared tables of a directory.

#include "engine/api/errors.h"
#include "engine/storage/session_settings.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "engine/tables/engine_state.h"

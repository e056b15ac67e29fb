#pragma once
// The engine-wide state of a process: the open-file list and the pools of the other layers,
// and the default engine session.

namespace korvel::storage {

class TDataSession;

//! Nothing when already initialised; otherwise creates the engine pools and the default session.
void InitializeEngine();
//! Frees the default session (and with it its directories and tables) and the pools.
void FinalizeEngine();
bool EngineInitialized();
//! KORVEL_NOTINITIALIZED when the engine is not initialised.
TDataSession& DefaultEngineSession();

}  // namespace korvel::storage

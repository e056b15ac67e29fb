#pragma once
// The program's entry: the command line, the catalog commands, and the start of the windows
// over the data module.

#include <optional>
#include <string>

namespace korvel::platform {
class TApplication;
}

namespace korvel::app {

struct TProgramOptions {
  //! The database directory, relative to the working directory.
  std::string Catalog = "..\\DB";
  //! Create an empty catalog in this directory (with demo records when Demo), then end.
  std::optional<std::string> CreateCatalog;
  bool Demo = false;
  //! Save pictures of every window and page into this directory, then end.
  std::optional<std::string> SavePictures;
};

class TfrmStart;
class TfrmMain;
class TDM;

//! What the program's start creates, owned by the application.
struct TProgramForms {
  TfrmStart* frmStart = nullptr;
  TfrmMain* frmMain = nullptr;
  TDM* DM = nullptr;
};

//! The entry sequence up to the message loop: the chooser window (the main window), the
//! catalog window, then the data module over `catalog`, and the windows bound to its data
//! sources. A data module that fails to load (a missing directory or table, a table held
//! exclusively elsewhere) raises its engine error, also written to standard error; the
//! windows stay hidden.
TProgramForms CreateProgramForms(const std::string& catalog);

//! Starts the windows and runs the message loop (or saves the pictures) inside the running
//! application; an error of the start is reported in an error box. Returns the exit status.
int RunWindows(const TProgramOptions& options);

//! Parses the command line; nullopt with the exit status in `status` when the program is to
//! end at once (help, a bad option).
std::optional<TProgramOptions> ParseOptions(int argc, char** argv, int& status);

//! The whole program: returns its exit status.
int RunProgram(int argc, char** argv);

}  // namespace korvel::app

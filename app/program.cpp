#include "app/program.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "app/catalog.h"
#include "app/demo_catalog.h"
#include "app/dm.h"
#include "app/frm_main.h"
#include "app/frm_start.h"
#include "app/window_pictures.h"
#include "components/qt/password_dialog.h"
#include "components/session_list.h"
#include "platform/qt/application.h"

#include <QGuiApplication>

namespace korvel::app {

using platform::TApplication;

namespace {

// The catalog commands run without windows; their errors go to standard error.
int CreateCatalogCommand(const TProgramOptions& options) {
  try {
    CreateCatalog(*options.CreateCatalog);
    if (options.Demo) {
      platform::TComponentPtr<TDM> dm(new TDM(nullptr, *options.CreateCatalog));
      FillDemoCatalog(*dm);
    }
    components::FinalizeSessions();
    std::cout << "Каталог создан: " << *options.CreateCatalog << '\n';
    return 0;
  } catch (const std::exception& error) {
    components::FinalizeSessions();
    std::cerr << "veshchar: " << error.what() << '\n';
    return 1;
  }
}

}  // namespace

TProgramForms CreateProgramForms(const std::string& catalog) {
  TApplication& application = platform::Application();
  TProgramForms forms;
  application.CreateForm(forms.frmStart);
  application.CreateForm(forms.frmMain);
  try {
    application.CreateForm(forms.DM, nullptr, catalog);
  } catch (const std::exception& error) {
    // Also where a terminal or a log sees it, in case no one sees the box.
    std::fprintf(stderr, "veshchar: %s\n", error.what());
    throw;
  }
  forms.frmStart->BindData(forms.DM->DSTipPredmeta);
  forms.frmStart->SetCatalogWindow(forms.frmMain);
  forms.frmMain->BindData(forms.DM->DSPredmety, forms.DM->DSMan, forms.DM->DSManBezSviazi);
  forms.frmMain->SetChooserWindow(forms.frmStart);
  return forms;
}

int RunWindows(const TProgramOptions& options) {
  TApplication& application = platform::Application();
  return application.RunGuarded([&] {
    const TProgramForms forms = CreateProgramForms(options.Catalog);
    if (options.SavePictures) {
      for (const QString& path :
           SaveWindowPictures(*forms.frmStart, *forms.frmMain, QString::fromStdString(*options.SavePictures)))
        std::printf("%s\n", qPrintable(path));
      return;
    }
    application.Run();
  });
}

std::optional<TProgramOptions> ParseOptions(int argc, char** argv, int& status) {
  TProgramOptions options;
  CLI::App parser("Вещарь: каталог предметов коллекции", "veshchar");
  parser.add_option("--catalog", options.Catalog,
                    "The catalog directory (default: ..\\DB, the directory DB beside the working directory)");
  parser.add_option("--create-catalog", options.CreateCatalog,
                    "Create an empty catalog (its three tables) in DIR and end")
      ->option_text("DIR");
  parser.add_flag("--demo", options.Demo, "With --create-catalog: fill the new catalog with demo records");
  parser.add_option("--save-pictures", options.SavePictures,
                    "Save a picture of every window and page as PNG files in DIR and end")
      ->option_text("DIR");
  // Qt's own options (-platform and the like) are Qt's.
  parser.allow_extras();
  try {
    parser.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    status = parser.exit(error);
    return std::nullopt;
  }
  if (options.Demo && !options.CreateCatalog) {
    std::cerr << "veshchar: --demo goes with --create-catalog\n";
    status = 2;
    return std::nullopt;
  }
  return options;
}

int RunProgram(int argc, char** argv) {
  int status = 0;
  const std::optional<TProgramOptions> parsed = ParseOptions(argc, argv, status);
  if (!parsed) return status;
  const TProgramOptions& options = *parsed;
  if (options.CreateCatalog) return CreateCatalogCommand(options);
  // Pictures need no screen.
  if (options.SavePictures && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  {
    TApplication application(argc, argv);
    application.SetTitle(QStringLiteral("Вещарь"));
    // The desktop entry's name: the desktop shows the entry's icon for the program's windows.
    QGuiApplication::setDesktopFileName(QStringLiteral("veshchar"));
    // An encrypted table asks the user for its password.
    components::InstallPasswordDialog();
    status = RunWindows(options);
  }
  // The windows and the data module are gone with the application; the sessions go last.
  components::FinalizeSessions();
  return status;
}

}  // namespace korvel::app

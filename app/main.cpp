// Вещарь: a private collector's catalog.
#include "app/program.h"

int main(int argc, char** argv) { return korvel::app::RunProgram(argc, argv); }

// tolvare: packs a board's bulletins into one ZIP archive. Takes no
// arguments; everything it needs is in TOLVARE.CFG in the current directory.

#include "app/run.h"
#include "services/clock.h"
#include "services/command_runner.h"
#include "services/console.h"
#include "services/file_system.h"
#include "services/process_launcher.h"
#include "services/terminal.h"
#include "services/text_files.h"

int main() {
  tolvare::PosixTerminal terminal;
  tolvare::Console console(terminal);
  tolvare::PosixFileSystem file_system;
  tolvare::TextFiles files(file_system);
  tolvare::SystemClock clock;
  tolvare::PosixLauncher launcher;
  tolvare::InterpreterRunner runner(launcher, tolvare::locate_own_interpreter());
  tolvare::Services services{console, files, clock, runner};
  return tolvare::run_tolvare(services);
}

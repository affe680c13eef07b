// tolvare for Windows: the run of main.cpp on the Win32 side of the seams.
// The command lines go to the interpreter that ComSpec names.

#include "clock.h"
#include "command_runner.h"
#include "console.h"
#include "file_system.h"
#include "process_launcher.h"
#include "run.h"
#include "services.h"
#include "terminal.h"
#include "text_files.h"

namespace {

struct Win32Services {
  tolvare::Win32Terminal terminal;
  tolvare::Console console{terminal};
  tolvare::Win32FileSystem file_system;
  tolvare::TextFiles files{file_system};
  tolvare::SystemClock clock;
  tolvare::Win32Launcher launcher;
  tolvare::InterpreterRunner runner{launcher};
  tolvare::Services services{console, files, clock, runner};
};

}  // namespace

int main() {
  Win32Services system;
  return tolvare::run_tolvare(system.services);
}

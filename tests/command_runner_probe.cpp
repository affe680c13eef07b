// command_runner_probe LINE...: the frame of a run on the real system that
// runs each LINE through the real command runner, showing "line N" before
// it and "done" at the end, with the run's own error report and exit.

#include <string>

#include "services/clock.h"
#include "services/command_runner.h"
#include "services/file_system.h"
#include "services/process_launcher.h"
#include "services/run_end.h"
#include "services/terminal.h"
#include "services/text_files.h"

int main(int argc, char** argv) {
  tolvare::PosixTerminal terminal;
  tolvare::Console console(terminal);
  tolvare::PosixFileSystem file_system;
  tolvare::TextFiles files(file_system);
  tolvare::SystemClock clock;
  tolvare::PosixLauncher launcher;
  tolvare::InterpreterRunner runner(launcher, tolvare::locate_own_interpreter());
  tolvare::Services services{console, files, clock, runner};
  return tolvare::run_guarded(services, [&] {
    for (int i = 1; i < argc; ++i) {
      console.show_line("line " + std::to_string(i));
      runner.run_command(argv[i]);
    }
    console.show_line("done");
  });
}

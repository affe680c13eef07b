// command_runner_probe LINE...: the frame of a run on the real system that
// runs each LINE through the real command runner, showing "line N" before
// it and "done" at the end, with the run's own error report and exit.

#include <string>

#include "run_end.h"
#include "system_services.h"

int main(int argc, char** argv) {
  tolvare::PosixSystemServices system;
  return tolvare::run_guarded(system.services, [&] {
    for (int i = 1; i < argc; ++i) {
      system.console.show_line("line " + std::to_string(i));
      system.runner.run_command(argv[i]);
    }
    system.console.show_line("done");
  });
}

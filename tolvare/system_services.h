// The services of a run on the real system: the terminal, the files, the
// clock and the command runner, wired together as the tool runs them.
#pragma once

#include "clock.h"
#include "command_runner.h"
#include "console.h"
#include "file_system.h"
#include "process_launcher.h"
#include "services.h"
#include "terminal.h"
#include "text_files.h"

namespace tolvare {

struct SystemServices {
  PosixTerminal terminal;
  Console console{terminal};
  PosixFileSystem file_system;
  TextFiles files{file_system};
  SystemClock clock;
  PosixLauncher launcher;
  InterpreterRunner runner{launcher};
  Services services{console, files, clock, runner};
};

}  // namespace tolvare

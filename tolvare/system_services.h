// The services of a run on the real system: the terminal, the files, the
// clock and the command runner, wired together as the tool runs them, over
// one platform's side of each seam. Each build links one platform's side:
// main.cpp runs on the POSIX one, win32_main.cpp on the Win32 one.
#pragma once

#include "clock.h"
#include "command_runner.h"
#include "console.h"
#include "posix_file_system.h"
#include "posix_launcher.h"
#include "posix_terminal.h"
#include "services.h"
#include "text_files.h"
#include "win32_file_system.h"
#include "win32_launcher.h"
#include "win32_terminal.h"

namespace tolvare {

template <typename RealTerminal, typename RealFileSystem, typename RealLauncher>
struct SystemServices {
  RealTerminal terminal;
  Console console{terminal};
  TextSpace text;
  RealFileSystem file_system;
  TextFiles files{file_system, text};
  SystemClock clock;
  RealLauncher launcher;
  InterpreterRunner runner{launcher};
  Services services{console, files, clock, runner, text};
};

using PosixSystemServices = SystemServices<PosixTerminal, PosixFileSystem, PosixLauncher>;
using Win32SystemServices = SystemServices<Win32Terminal, Win32FileSystem, Win32Launcher>;

}  // namespace tolvare

// pkzip for Windows: the run of main.cpp on the Win32 side of the seams,
// with the arguments taken from the command line in UTF-16 and made UTF-8,
// as the seams take names, and never expanded by the C runtime: the
// archiver matches its patterns itself.

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "pkzip_run.h"
#include "win32_archiver_console.h"
#include "win32_archiver_system.h"
#include "win32_calls.h"
#include "win32_cpu_clock.h"

int main() {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 1; words != nullptr && i < count; ++i) {
    arguments.push_back(tolvare::win32::narrow(words[i]));
  }
  LocalFree(words);
  tolvare::Win32ArchiverSystem files;
  tolvare::Win32ArchiverConsole console;
  tolvare::Win32CpuClock clock;
  return tolvare::run_pkzip(arguments, files, console, clock);
}

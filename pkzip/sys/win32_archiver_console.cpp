#include <windows.h>

#include <algorithm>
#include <string>

#include "win32_archiver_console.h"
#include "win32_calls.h"

namespace tolvare {
namespace {

// CR LF, as every other line of a run's transcript ends.
void write_line(DWORD which, std::string_view line) {
  const HANDLE handle = win32::standard_handle(which);
  if (handle == nullptr) return;
  std::string bytes(line);
  bytes += "\r\n";
  win32::write_all(handle, bytes);
}

}  // namespace

void Win32ArchiverConsole::start() { win32::fill_missing_standard_handles(); }

void Win32ArchiverConsole::out_line(std::string_view line) { write_line(STD_OUTPUT_HANDLE, line); }

void Win32ArchiverConsole::err_line(std::string_view line) { write_line(STD_ERROR_HANDLE, line); }

bool Win32ArchiverConsole::input_is_terminal() {
  DWORD mode = 0;
  const HANDLE input = win32::standard_handle(STD_INPUT_HANDLE);
  return input != nullptr && GetConsoleMode(input, &mode) != 0;
}

Result<SystemError, std::size_t> Win32ArchiverConsole::read_input(char* buffer, std::size_t size) {
  const HANDLE input = win32::standard_handle(STD_INPUT_HANDLE);
  if (input == nullptr) return std::size_t{0};
  DWORD n = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(input, buffer, wanted, &n, nullptr)) {
    if (GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return SystemError{win32::last_errno()};
  }
  return std::size_t{n};
}

}  // namespace tolvare

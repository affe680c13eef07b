#include <windows.h>

#include <cerrno>

#include "win32_calls.h"
#include "win32_terminal.h"

namespace tolvare {
namespace {

constexpr DWORD kPauseMilliseconds = 150;

bool is_console(DWORD which) {
  DWORD mode = 0;
  const HANDLE handle = win32::standard_handle(which);
  return handle != nullptr && GetConsoleMode(handle, &mode) != 0;
}

// Reads console input until a key goes down.
void read_one_key(HANDLE input) {
  for (;;) {
    INPUT_RECORD record;
    DWORD got = 0;
    if (!ReadConsoleInputW(input, &record, 1, &got)) return;
    if (got == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
  }
}

}  // namespace

void Win32Terminal::start() { win32::fill_missing_standard_handles(); }

bool Win32Terminal::input_is_console() { return is_console(STD_INPUT_HANDLE); }

bool Win32Terminal::output_is_console() { return is_console(STD_OUTPUT_HANDLE); }

int Win32Terminal::write_output(std::string_view bytes) {
  const HANDLE output = win32::standard_handle(STD_OUTPUT_HANDLE);
  if (output == nullptr) return EBADF;
  return win32::write_all(output, bytes);
}

int Win32Terminal::write_error_line(std::string_view text) {
  const HANDLE error = win32::standard_handle(STD_ERROR_HANDLE);
  if (error == nullptr) return EBADF;
  if (int failed = win32::write_all(error, text)) return failed;
  return win32::write_all(error, "\r\n");
}

void Win32Terminal::wait_for_key() {
  const HANDLE input = win32::standard_handle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (input == nullptr || !GetConsoleMode(input, &saved)) {
    Sleep(kPauseMilliseconds);
    return;
  }
  // No echo, no line editing, and Ctrl-C an ordinary key: keys typed in
  // the pause are never shown, and none of them ends the wait.
  SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT |
                                                    ENABLE_PROCESSED_INPUT));
  Sleep(kPauseMilliseconds);
  FlushConsoleInputBuffer(input);
  read_one_key(input);
  SetConsoleMode(input, saved);
}

}  // namespace tolvare

#include "run_end.h"

#include <array>
#include <new>

#include "call_site.h"
#include "memory_reserve.h"

namespace tolvare {
namespace {

constexpr std::string_view kKeyPrompt = "\r\nHit any key to return to system";
constexpr std::string_view kLineEnd = "\r\n";

int exit_status_of(const RunError& error) {
  if (error.is_break()) return error.break_status();
  return error.is_fatal() ? kExitFatal : error.number();
}

// The report goes out without the heap, which may be what ran out.
void write_report(Console& console, const RunError& error) {
  std::array<char, 160> buffer;
  console.write_bytes(report_bytes(error, buffer));
}

// Closes every open file; each failure on the way is reported in turn.
void close_files_reporting(Services& services) {
  for (;;) {
    try {
      services.files.close_all();
      return;
    } catch (const RunError& error) {
      write_report(services.console, error);
    }
  }
}

void key_wait(Console& console) {
  console.write_bytes(kKeyPrompt);
  console.terminal().wait_for_key();
  console.write_bytes(kLineEnd);
}

}  // namespace

void start_run(Services& services) { services.console.start(); }

int end_run(Services& services) {
  at(Site::kEndOfRun);
  services.files.close_all();
  return kExitComplete;
}

int end_after_error(Services& services, const RunError& error) {
  write_report(services.console, error);
  at(Site::kEndOfRun);
  close_files_reporting(services);
  if (!error.is_fatal() && !error.is_break() && services.console.input_is_console() &&
      services.console.output_is_console()) {
    key_wait(services.console);
  }
  return exit_status_of(error);
}

int run_guarded(Services& services, const std::function<void()>& steps) {
  try {
    start_run(services);
    if (!hold_memory_reserve()) {
      return end_after_error(services, RunError(kOutOfMemory, current_location()));
    }
    steps();
    return end_run(services);
  } catch (const RunError& error) {
    return end_after_error(services, error);
  } catch (const std::bad_alloc&) {
    return end_after_error(services, RunError(kOutOfMemory, current_location()));
  }
}

}  // namespace tolvare

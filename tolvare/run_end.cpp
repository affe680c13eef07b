#include "run_end.h"

namespace tolvare {
namespace {

constexpr std::string_view kKeyPrompt = "\r\nHit any key to return to system";
constexpr std::string_view kLineEnd = "\r\n";

int exit_status_of(const RunError& error) { return error.is_fatal() ? kExitFatal : error.number(); }

// Closes every open file; each failure on the way is reported in turn.
void close_files_reporting(Services& services) {
  for (;;) {
    try {
      services.files.close_all();
      return;
    } catch (const RunError& error) {
      services.console.write_bytes(report_bytes(error));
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
  services.files.close_all();
  return kExitComplete;
}

int end_after_error(Services& services, const RunError& error) {
  services.console.write_bytes(report_bytes(error));
  close_files_reporting(services);
  if (!error.is_fatal() && services.console.input_is_console() &&
      services.console.output_is_console()) {
    key_wait(services.console);
  }
  return exit_status_of(error);
}

int run_guarded(Services& services, const std::function<void()>& steps) {
  try {
    start_run(services);
    steps();
    return end_run(services);
  } catch (const RunError& error) {
    return end_after_error(services, error);
  }
}

}  // namespace tolvare

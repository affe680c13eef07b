#include "run_end.h"

#include <algorithm>
#include <array>
#include <cstdio>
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

std::string_view cause_line(const RunError& error, std::span<char, 1024> buffer) {
  int length = 0;
  if (error.is_fatal()) {
    length = std::snprintf(buffer.data(), buffer.size(), "tolvare: %s", error.what());
  } else {
    const std::string_view step = step_of(error.where());
    const char* cause = error.cause().empty() ? error.what() : error.cause().c_str();
    length = std::snprintf(buffer.data(), buffer.size(), "tolvare: %.*s: %s",
                           static_cast<int>(step.size()), step.data(), cause);
  }
  return {buffer.data(),
          static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(buffer.size()) - 1))};
}

int end_after_error(Services& services, const RunError& error, const std::function<void()>& undo) {
  write_report(services.console, error);
  std::array<char, 1024> cause;
  services.console.show_cause(cause_line(error, cause));
  if (undo) undo();
  at(Site::kEndOfRun);
  close_files_reporting(services);
  if (!error.is_fatal() && !error.is_break() && services.console.input_is_console() &&
      services.console.output_is_console()) {
    key_wait(services.console);
  }
  return exit_status_of(error);
}

int run_guarded(Services& services, const std::function<void()>& steps,
                const std::function<void()>& undo) {
  try {
    start_run(services);
    if (!hold_memory_reserve()) {
      return end_after_error(services, RunError(kOutOfMemory, current_location()), undo);
    }
    steps();
    return end_run(services);
  } catch (const RunError& error) {
    return end_after_error(services, error, undo);
  } catch (const std::bad_alloc&) {
    return end_after_error(services, RunError(kOutOfMemory, current_location()), undo);
  }
}

}  // namespace tolvare

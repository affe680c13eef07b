// Run-time errors: the one way a run fails.
//
// A service that cannot do its work calls raise_error (or raise_fatal); the
// error carries its number, or its fatal text, the location of the
// program's own step that was under way (set with mark_location), and the
// cause in words (the file or setting, the system's reason or the command's
// own), which the ending puts on standard error beside the report. Nothing
// catches a RunError except the ending in run_end.h, which reports it and
// ends the run.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tolvare {

// The numbers this program raises. Their texts are in run_error.cpp.
enum ErrorNumber : int {
  kIllegalFunctionCall = 5,
  kOutOfMemory = 7,
  kOutOfStringSpace = 14,
  kDeviceTimeout = 24,
  kDeviceFault = 25,
  kOutOfPaper = 27,
  kBadFileNameOrNumber = 52,
  kFileNotFound = 53,
  kBadFileMode = 54,
  kFileAlreadyOpen = 55,
  kDeviceIoError = 57,
  kFileAlreadyExists = 58,
  kDiskFull = 61,
  kInputPastEnd = 62,
  kBadFileName = 64,
  kTooManyFiles = 67,
  kDeviceUnavailable = 68,
  kPermissionDenied = 70,
  kDiskNotReady = 71,
  kDiskMediaError = 72,
  kPathFileAccessError = 75,
  kPathNotFound = 76,
};

// Failures that are reported by their text alone, with no number or location.
enum class Fatal { kRequiresDos, kMemoryArena, kFarHeapCorrupt };

// Identifies the step of the program's own code whose service call failed.
struct Location {
  std::uint16_t segment = 0;
  std::uint16_t offset = 0;
};

class RunError : public std::exception {
 public:
  RunError(int number, Location where, std::string cause = {})
      : number_(number), where_(where), cause_(std::move(cause)) {}
  explicit RunError(Fatal fatal) : fatal_(true), which_(fatal) {}
  // A command that a break key ended, or a run that a signal stopped: no
  // report, the shell's status.
  static RunError broken(int status, Location where, std::string cause = {}) {
    RunError error(0, where, std::move(cause));
    error.break_status_ = status;
    return error;
  }

  bool is_break() const { return break_status_ != 0; }
  int break_status() const { return break_status_; }
  bool is_fatal() const { return fatal_; }
  int number() const { return number_; }  // 0 for a fatal failure
  Fatal fatal() const { return which_; }
  Location where() const { return where_; }
  // The cause in words; empty when the error's text says all there is.
  const std::string& cause() const { return cause_; }
  const char* what() const noexcept override;

 private:
  bool fatal_ = false;
  int break_status_ = 0;
  int number_ = 0;
  Fatal which_ = Fatal::kRequiresDos;
  Location where_;
  std::string cause_;
};

// Raises numbered error `number` at the current location, with `cause`.
// Never returns.
[[noreturn]] void raise_error(int number, std::string cause = {});
[[noreturn]] void raise_fatal(Fatal fatal);
// Raises the shared-host rule's refusal (shared_host.h) as the numbered
// error of its name status, its message the cause.
struct Refusal;
[[noreturn]] void raise_refusal(const Refusal& refusal);
// Ends the run after a command that a break key ended, or after a signal
// that asked the run to stop; `status` is the exit status the run ends with.
[[noreturn]] void raise_break(int status, std::string cause = {});

// The text of a numbered error, or "Unprintable error" when it has none.
std::string_view error_text(int number);
std::string_view fatal_text(Fatal fatal);

// The bytes of the report for `error`, exactly as they are written to
// standard output: framed by CR LF, with the module field and the location
// for a numbered error, the text alone for a fatal one, nothing for a break.
std::string report_bytes(const RunError& error);

// The same bytes made without the heap, for a run that is out of memory:
// they go into `buffer` and the view is of them.
std::string_view report_bytes(const RunError& error, std::span<char, 160> buffer);

// The step now under way; raise_error records it in the error.
void mark_location(Location where);
Location current_location();

}  // namespace tolvare

// How the archiver ends: its exit statuses, which are the errorlevels
// that DOS batch files test after an archiver run, and the failure that
// ends a run early.
#pragma once

#include <string>

namespace tolvare {

enum class PkzipExit : int {
  kDone = 0,
  kFailed = 1,          // anything the others do not cover (out of memory, ...)
  kDamagedArchive = 2,  // the old archive is no ZIP archive or is damaged
  kNothingToDo = 12,    // no file to add
  kDiskFull = 14,       // no room left for the new archive
  kBadArguments = 16,   // bad options, names or comment
  kCannotOpen = 18,     // a file that cannot be opened, read or written
};

// The one failure type of the archiver: what ends a run, or what leaves a
// file out of it.
struct PkzipFailure {
  PkzipExit status = PkzipExit::kFailed;
  std::string message;  // without the program name
};

// The actions that the archiver's messages about files name.
inline constexpr const char* kCannotOpen = "cannot open";
inline constexpr const char* kCannotRead = "cannot read";

// The status for a failed file operation: kDiskFull when the disk (or a
// quota, or a file size limit) has no room, else kCannotOpen.
PkzipExit status_for_errno(int error);

// "path: action: reason", the reason being the system's text for `error`
// (left out when `error` is 0).
std::string file_message(const std::string& path, const std::string& action, int error);

// A failed file operation: status_for_errno and file_message.
PkzipFailure file_failure(const std::string& path, const std::string& action, int error);

}  // namespace tolvare

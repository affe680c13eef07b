// How the archiver ends: its exit statuses, which are the errorlevels
// that DOS batch files test after an archiver run, the failure that ends a
// run early, and the form in which its messages show names.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "result.h"

namespace tolvare {

// The one table of them; README.md and doc/tolvare.1 list the same.
enum class PkzipExit : int {
  kDone = 0,
  kFailed = 1,            // anything the others do not cover (out of memory, ...)
  kDamagedArchive = 2,    // the old archive is no ZIP archive, is damaged or ambiguous
  kNothingToDo = 12,      // no file to add
  kDiskFull = 14,         // no room left for the new archive
  kReadOnlyArchive = 15,  // the archive may not be written: read-only, immutable, not ours
  kBadArguments = 16,     // bad options, names or comment
  kFileUnavailable = 18,  // a file that cannot be found, opened, read or written
};

// The one failure type of the archiver: what ends a run, or what leaves a
// file out of it.
struct PkzipFailure {
  PkzipExit status = PkzipExit::kFailed;
  std::string message;  // without the program name
};

// What a step of the run that gives no value gives back (result.h).
using PkzipResult = Result<PkzipFailure>;

// The status for a failed file operation: kDiskFull when the disk (or a
// quota, or a file size limit) has no room, else kFileUnavailable.
PkzipExit status_for_errno(int error);

// "path: action: reason", the reason being the system's text for `error`
// (left out when `error` is 0).
std::string file_message(const std::string& path, const std::string& action, int error);

// A failed file operation: status_for_errno and file_message.
PkzipFailure file_failure(const std::string& path, const std::string& action, int error);

}  // namespace tolvare

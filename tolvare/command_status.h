// What the exit status of a command line's command means for the run.
//
// Each line is judged by what its command is: ERASE (lines 1 and 6), or the
// archiver (lines 2 to 5), whose statuses are the documented ones of
// pkzip_status.h. Statuses that the interpreter gives whatever it ran (a
// program it cannot find or execute, one that a signal ended) come first.
// A status that no table names is a failure, never success. The tables are
// data, in command_status.cpp, and the README and the manual page list them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvare {

enum class LineKind {
  kErase,                // ERASE of one file: finding none is no failure
  kArchiver,             // the archiver must add what the line names
  kArchiverMayFindNone,  // a pattern that may match nothing: a board with a menu only
};

struct LineFailure {
  int error = 0;      // the run-time error it becomes
  std::string cause;  // in words, with the status
};

// Nothing when `status` says the line did its work, else the failure. For
// an archiver line, `archiver` is the archiver's full DOS name, which the
// cause of a program not found or refused names.
std::optional<LineFailure> judge_status(LineKind kind, int status, std::string_view archiver = {});

}  // namespace tolvare

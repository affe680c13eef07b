#include "command_status.h"

#include <span>
#include <string_view>

#include "command_runner.h"
#include "run_error.h"

namespace tolvare {
namespace {

struct StatusMeaning {
  int status;
  int error;
  std::string_view cause;
};

// What the interpreter gives whatever the line ran: tolvare-command's 126
// and 127, cmd.exe's 9009 for a command it does not know.
constexpr StatusMeaning kInterpreterStatuses[] = {
    {126, kPermissionDenied, "the system refuses to execute the program"},
    {127, kFileNotFound, "the program was not found (Bad command or file name)"},
    {9009, kFileNotFound, "the program was not found (not recognised by the interpreter)"},
};
// The same on an archiver line, whose one program is the archiver: the
// cause names it, between these two pieces.
struct ArchiverMeaning {
  int status;
  std::string_view before;
  std::string_view after;
};
constexpr ArchiverMeaning kArchiverMissing[] = {
    {126, "the system refuses to execute the archiver ", ""},
    {127, "the archiver was not found at ",
     ": no program PKZIP, in any letter case, in the archiver directory of line 4 of "
     "TOLVARE.CFG (Bad command or file name)"},
    {9009, "the archiver was not found at ",
     ": no program PKZIP in the archiver directory of line 4 of TOLVARE.CFG (not recognised by "
     "the interpreter)"},
};

// The archiver's exit statuses (pkzip/pkzip_status.h). A status missing
// here falls to kArchiverOther.
constexpr StatusMeaning kArchiverStatuses[] = {
    {1, kOutOfMemory,
     "the archiver failed, or the interpreter could not start it (out of memory, files or "
     "processes, or as it says above)"},
    {2, kPathFileAccessError, "the old archive is damaged or is no ZIP archive"},
    {12, kFileNotFound, "the archiver found none of the files it was to add"},
    {14, kDiskFull, "the disk is full: no room for the new archive"},
    {15, kPermissionDenied,
     "the archive may not be written (read-only, another user's, or immutable)"},
    {16, kIllegalFunctionCall, "the archiver refused its arguments"},
    {18, kPathFileAccessError,
     "the archiver could not find, open, read or write a file it was to handle"},
};
constexpr StatusMeaning kArchiverOther = {0, kIllegalFunctionCall, "the archiver failed"};

// ERASE: 0 when it erased the file or found none; anything else means the
// file is still there.
constexpr StatusMeaning kEraseStatuses[] = {
    {1, kPermissionDenied,
     "the file could not be erased (read-only, or in a directory that may "
     "not be written)"},
};
constexpr StatusMeaning kEraseOther = {0, kPermissionDenied, "ERASE failed"};

// A program that a signal ended, by the signal's number (Linux's, also on
// ARM): the kernel's out-of-memory killer sends 9, a file size limit 25.
constexpr StatusMeaning kSignals[] = {
    {9, kOutOfMemory, "the command was killed (as the system does when memory runs out)"},
    {25, kDiskFull, "the command went past the file size limit"},
};
constexpr StatusMeaning kSignalOther = {0, kIllegalFunctionCall,
                                        "the command was ended by a signal"};
constexpr int kLastSignal = 64;

const StatusMeaning* find(std::span<const StatusMeaning> table, int status) {
  for (const StatusMeaning& meaning : table) {
    if (meaning.status == status) return &meaning;
  }
  return nullptr;
}

LineFailure failure(const StatusMeaning& meaning, int status) {
  return {meaning.error, std::string(meaning.cause) + " (status " + std::to_string(status) + ")"};
}

}  // namespace

std::optional<LineFailure> judge_status(LineKind kind, int status, std::string_view archiver) {
  if (status == 0) return std::nullopt;
  if (const StatusMeaning* meaning = find(kInterpreterStatuses, status)) {
    if (kind != LineKind::kErase && !archiver.empty()) {
      for (const ArchiverMeaning& missing : kArchiverMissing) {
        if (missing.status != status) continue;
        return LineFailure{meaning->error, std::string(missing.before) + std::string(archiver) +
                                               std::string(missing.after) + " (status " +
                                               std::to_string(status) + ")"};
      }
    }
    return failure(*meaning, status);
  }
  if (status > kSignalStatusBase && status <= kSignalStatusBase + kLastSignal) {
    const StatusMeaning* meaning = find(kSignals, status - kSignalStatusBase);
    return failure(meaning ? *meaning : kSignalOther, status);
  }
  if (kind == LineKind::kErase) {
    const StatusMeaning* meaning = find(kEraseStatuses, status);
    return failure(meaning ? *meaning : kEraseOther, status);
  }
  constexpr int kNothingToDo = 12;
  if (kind == LineKind::kArchiverMayFindNone && status == kNothingToDo) return std::nullopt;
  const StatusMeaning* meaning = find(kArchiverStatuses, status);
  return failure(meaning ? *meaning : kArchiverOther, status);
}

}  // namespace tolvare

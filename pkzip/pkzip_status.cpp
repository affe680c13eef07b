#include "pkzip_status.h"

#include <array>
#include <cerrno>
#include <cstring>

namespace tolvare {

PkzipExit status_for_errno(int error) {
  constexpr std::array<int, 3> kNoRoom = {ENOSPC, EDQUOT, EFBIG};
  for (int no_room : kNoRoom) {
    if (error == no_room) return PkzipExit::kDiskFull;
  }
  return PkzipExit::kFileUnavailable;
}

std::string file_message(const std::string& path, const std::string& action, int error) {
  std::string message = path + ": " + action;
  if (error != 0) message += std::string(": ") + std::strerror(error);
  return message;
}

PkzipFailure file_failure(const std::string& path, const std::string& action, int error) {
  return {status_for_errno(error), file_message(path, action, error)};
}

}  // namespace tolvare

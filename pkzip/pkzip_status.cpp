#include "pkzip_status.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "cp437.h"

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

std::string printable(std::string_view line) {
  std::string shown;
  for (std::size_t at = 0; at < line.size();) {
    // The valid UTF-8 sequence here, if there is one.
    std::size_t length = 0;
    for (std::size_t n = 1; n <= 4 && at + n <= line.size() && length == 0; ++n) {
      if (is_utf8(line.substr(at, n))) length = n;
    }
    if (length == 0) {
      shown += from_cp437(line.substr(at, 1));  // never a control character
      ++at;
      continue;
    }
    const auto first = static_cast<unsigned char>(line[at]);
    const bool control = first < 0x20 || first == 0x7F ||
                         (first == 0xC2 && static_cast<unsigned char>(line[at + 1]) < 0xA0);
    shown += control ? std::string_view("_") : line.substr(at, length);
    at += length;
  }
  return shown;
}

PkzipFailure file_failure(const std::string& path, const std::string& action, int error) {
  return {status_for_errno(error), file_message(path, action, error)};
}

}  // namespace tolvare

#include "posix_file_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "posix_calls.h"

namespace tolvare::posix_files {

Result<SystemError, FileFacts> facts_of(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return SystemError{errno};
  return posix::facts_of(info);
}

Result<SystemError, int> open_retrying(const std::string& path, int flags, mode_t mode) {
  return open_retrying(AT_FDCWD, path, flags, mode);
}

Result<SystemError, int> open_retrying(int dir, const std::string& name, int flags, mode_t mode) {
  int fd;
  if (int error = posix::open_retrying(dir, name, flags, mode, fd)) return SystemError{error};
  return fd;
}

SystemResult checked(int returned) {
  if (returned != 0) return SystemError{errno};
  return SystemResult::success();
}

SystemResult close(int fd) {
  if (::close(fd) != 0 && errno != EINTR) return SystemError{errno};
  return SystemResult::success();
}

}  // namespace tolvare::posix_files

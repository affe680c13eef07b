/*
 * Wraps descriptor and status calls so that a failure comes back as a result holding its errno.
 */
#include "posix_file_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "posix_calls.h"

namespace tolvare::posix_files {

FileFacts facts_of(const struct stat& info) {
  FileFacts facts;
  facts.regular = S_ISREG(info.st_mode);
  facts.directory = S_ISDIR(info.st_mode);
  facts.link = S_ISLNK(info.st_mode);
  facts.size = static_cast<std::uint64_t>(info.st_size);
  facts.mtime = info.st_mtime;
  // Keeps the permission, set-ID and sticky bits and drops the file type: 0100644 becomes 0644.
  facts.mode = info.st_mode & 07777;
  facts.device = info.st_dev;
  facts.inode = info.st_ino;
  facts.owned = info.st_uid == posix::effective_user();
  return facts;
}

Result<SystemError, FileFacts> facts_of(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return SystemError{errno};
  return facts_of(info);
}

Result<SystemError, int> open_retrying(const std::string& path, int flags, mode_t mode) {
  // AT_FDCWD makes a relative path start at the working directory.
  return open_retrying(AT_FDCWD, path, flags, mode);
}

Result<SystemError, int> open_retrying(int dir, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC is added for every caller, so the descriptor is not passed on through an exec.
    fd = openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError{errno};
  return fd;
}

SystemResult checked(int returned) {
  // errno is still that of the caller's call only if nothing else runs in between.
  if (returned != 0) return SystemError{errno};
  return SystemResult::success();
}

SystemResult close(int fd) {
  if (::close(fd) != 0 && errno != EINTR) return SystemError{errno};
  return SystemResult::success();
}

}  // namespace tolvare::posix_files

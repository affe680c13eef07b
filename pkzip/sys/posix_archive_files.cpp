#include "posix_archive_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/fs.h>

#include <cerrno>
#include <string_view>

#include "dos_names.h"
#include "posix_calls.h"
#include "posix_ending_signals.h"
#include "posix_file_calls.h"

namespace tolvare {
namespace {

// Writes of at least this much (the archive's go out from a buffer of
// 1 MB; the ones left are local headers completed after their entry) are
// sent on to the disk as they are made.
constexpr std::size_t kWritebackFrom = 64u << 10;

using posix_files::checked;
using posix_files::open_retrying;

constexpr std::size_t kTemporaryTail = 6;  // as in .NAME.XXXXXX
// Links followed before a chain counts as a loop, as the system counts.
constexpr int kMostLinks = 40;

// The permission bits of a newly created file: 0666 less the umask.
unsigned new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666u & ~static_cast<unsigned>(mask);
}

// Whether `fd` is still the file at `path`: a run that held the lock before
// may have put a new archive there, or removed the one it made.
bool still_at(int fd, const std::string& path) {
  struct stat open_file, named;
  return fstat(fd, &open_file) == 0 && stat(path.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace

Result<SystemError, std::vector<std::string>> PosixArchiveFiles::list_directory(
    const std::string& path) {
  std::vector<std::string> names;
  if (const int error = posix::list_directory(path, names)) return SystemError{error};
  return names;
}

Result<SystemError, FileFacts> PosixArchiveFiles::facts(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return SystemError{errno};
  return posix::facts_of(info);
}

Result<SystemError, FileFacts> PosixArchiveFiles::own_facts(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return SystemError{errno};
  return posix::facts_of(info);
}

Result<SystemError, std::string> PosixArchiveFiles::final_target(const std::string& path) {
  std::string target = path;
  for (int followed = 0;; ++followed) {
    struct stat info;
    if (lstat(target.c_str(), &info) != 0) {
      if (errno == ENOENT) return target;
      return SystemError{errno};
    }
    if (!S_ISLNK(info.st_mode)) return target;
    if (followed == kMostLinks) return SystemError{ELOOP};
    std::string points(PATH_MAX, '\0');
    const ssize_t length = readlink(target.c_str(), points.data(), points.size());
    if (length < 0) return SystemError{errno};
    if (static_cast<std::size_t>(length) >= points.size()) return SystemError{ENAMETOOLONG};
    points.resize(static_cast<std::size_t>(length));
    target = points.starts_with('/') ? points : path_in(directory_of(target), points);
  }
}

Result<SystemError, int> PosixArchiveFiles::open_for_reading(const std::string& path) {
  // Without O_NONBLOCK a FIFO put in a file's place would hold the open, and
  // the archive's lock, until something wrote to it.
  const Result<SystemError, int> opened = open_retrying(path, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0);
  if (opened.failed()) return opened;
  const int fd = opened.value();
  struct stat info;
  int error = fstat(fd, &info) != 0 ? errno : 0;
  if (error == 0 && !S_ISREG(info.st_mode)) error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  if (error == 0) return fd;
  ::close(fd);
  return SystemError{error};
}

Result<SystemError, FileFacts> PosixArchiveFiles::facts_of(int fd) {
  return posix_files::facts_of(fd);
}

Result<SystemError, std::size_t> PosixArchiveFiles::read_at(int fd, std::uint64_t offset,
                                                            void* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = pread(fd, buffer, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SystemError{errno};
  return static_cast<std::size_t>(n);
}

Result<SystemError, LockedFile> PosixArchiveFiles::open_locked(const std::string& path) {
  for (;;) {
    bool created = false;
    int fd;
    if (const Result<SystemError, int> opened =
            open_retrying(path, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0);
        opened.succeeded()) {
      fd = opened.value();
    } else {
      if (opened.error().number != ENOENT) return opened.error();
      const int error = posix::create_new_file(path, O_RDONLY | O_NOCTTY, new_file_mode(), fd);
      if (error == EEXIST) continue;  // another run made it meanwhile
      if (error != 0) return SystemError{error};
      created = true;
      // A umask that takes the owner's write permission would make the
      // next run refuse the archive as read-only.
      fchmod(fd, static_cast<mode_t>(new_file_mode() | S_IWUSR));
    }
    int locked;
    do {
      locked = flock(fd, LOCK_EX);
    } while (locked < 0 && errno == EINTR);
    if (locked < 0) {
      const int error = errno;
      ::close(fd);
      return SystemError{error};
    }
    if (still_at(fd, path)) {
      // Only under the lock is the empty file this run made its own to
      // remove: a run that locked it first took it for its archive.
      if (created) {
        const EndingSignalsHeld held;
        remove_on_ending(RemovedOnEnding::kMadeArchive, path);
      }
      return LockedFile{fd, created};
    }
    ::close(fd);
  }
}

Result<SystemError, int> PosixArchiveFiles::lock_directory(const std::string& path) {
  const Result<SystemError, int> opened = open_retrying(path, O_RDONLY | O_DIRECTORY | O_NOCTTY, 0);
  if (opened.failed()) return opened;
  const int fd = opened.value();
  int locked;
  do {
    locked = flock(fd, LOCK_EX);
  } while (locked < 0 && errno == EINTR);
  if (locked == 0) return fd;
  const int error = errno;
  ::close(fd);
  return SystemError{error};
}

SystemResult PosixArchiveFiles::may_write(const std::string& path, int fd) {
  // The effective user, as the rename will be judged; root passes the
  // permission bits, not an immutable file or a read-only file system.
  if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return SystemError{errno};
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
    return SystemError{EPERM};
  }
  return SystemResult::success();
}

Result<SystemError, int> PosixArchiveFiles::create_temporary(const std::string& path) {
  const EndingSignalsHeld held;
  // As mkstemp makes its file: never through a link, the owner's alone.
  const Result<SystemError, int> made =
      open_retrying(path, O_RDWR | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
  if (made.succeeded()) remove_on_ending(RemovedOnEnding::kTemporary, path);
  return made;
}

bool PosixArchiveFiles::is_temporary_name(const std::string& archive_leaf,
                                          const std::string& name) {
  const std::string stem = "." + archive_leaf + ".";
  return name.size() == stem.size() + kTemporaryTail && name.starts_with(stem);
}

SystemResult PosixArchiveFiles::write_at(int fd, std::uint64_t offset, const void* data,
                                         std::size_t size) {
  const int error =
      posix::write_all_at(fd, offset, std::string_view(static_cast<const char*>(data), size));
  // The bytes start on their way to the disk now, while the rest of the
  // archive is made, so that the sync before the rename waits for little
  // more than the last of them. Only a start: the sync still makes them
  // safe, and a system that cannot start them here loses nothing.
  if (error == 0 && size >= kWritebackFrom) {
    sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size),
                    SYNC_FILE_RANGE_WRITE);
  }
  return system_result(error);
}

SystemResult PosixArchiveFiles::truncate(int fd, std::uint64_t size) {
  int result;
  do {
    result = ftruncate(fd, static_cast<off_t>(size));
  } while (result < 0 && errno == EINTR);
  return checked(result);
}

SystemResult PosixArchiveFiles::set_mode(int fd, unsigned mode) {
  return checked(fchmod(fd, static_cast<mode_t>(mode)));
}

SystemResult PosixArchiveFiles::sync(int fd) { return checked(fsync(fd)); }

SystemResult PosixArchiveFiles::close(int fd) { return posix_files::close(fd); }

SystemResult PosixArchiveFiles::rename(const std::string& from, const std::string& to) {
  const EndingSignalsHeld held;
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemError{errno};
  forget_on_ending(RemovedOnEnding::kTemporary, from);
  forget_on_ending(RemovedOnEnding::kMadeArchive, to);
  return SystemResult::success();
}

SystemResult PosixArchiveFiles::remove(const std::string& path) {
  const EndingSignalsHeld held;
  if (unlink(path.c_str()) != 0) return SystemError{errno};
  forget_on_ending(RemovedOnEnding::kTemporary, path);
  forget_on_ending(RemovedOnEnding::kMadeArchive, path);
  return SystemResult::success();
}

SystemResult PosixArchiveFiles::sync_directory(const std::string& path) {
  const Result<SystemError, int> opened =
      open_retrying(directory_of(path), O_RDONLY | O_DIRECTORY, 0);
  if (opened.failed()) return opened.error();
  const int error = fsync(opened.value()) == 0 || errno == EINVAL ? 0 : errno;
  ::close(opened.value());
  return system_result(error);
}

}  // namespace tolvare

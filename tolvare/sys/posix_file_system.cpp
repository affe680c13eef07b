#include "posix_file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "posix_calls.h"

namespace tolvare {
namespace {

// Opens `path`, starting over when a signal interrupts the call.
int open_file(const std::string& path, int flags, FileSystem::Handle& handle) {
  do {
    handle = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (handle < 0 && errno == EINTR);
  return handle < 0 ? errno : 0;
}

}  // namespace

NameLookup& PosixFileSystem::names() { return posix::name_lookup(); }

int PosixFileSystem::open_for_reading(const std::string& path, Handle& handle) {
  if (int error = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, handle)) return error;
  struct stat info;
  if (fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : EPERM;
    ::close(handle);
    return error;
  }
  const int flags = fcntl(handle, F_GETFL);
  if (flags >= 0) fcntl(handle, F_SETFL, flags & ~O_NONBLOCK);
  return 0;
}

int PosixFileSystem::open_existing_for_writing(const std::string& path, Handle& handle) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return EPERM;
  if (info.st_nlink > 1) return ::unlink(path.c_str()) == 0 ? ENOENT : errno;
  // Without following a link or waiting for a FIFO's reader, in case one
  // took the file's place since the look.
  if (int error = open_file(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, handle)) {
    return error == ELOOP || error == ENXIO ? EPERM : error;
  }
  if (fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(handle);
    return EPERM;
  }
  const int flags = fcntl(handle, F_GETFL);
  if (flags < 0 || fcntl(handle, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    const int error = errno;
    ::close(handle);
    return error;
  }
  return 0;
}

int PosixFileSystem::create(const std::string& path) {
  Handle handle = -1;
  if (int error = posix::create_new_file(path, O_WRONLY | O_NONBLOCK, 0666, handle)) {
    if (error != EEXIST) return error;
    // Made meanwhile: a plain file stays as it is, a link is refused.
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return errno;
    return S_ISREG(info.st_mode) ? 0 : EPERM;
  }
  return ::close(handle) == 0 ? 0 : errno;
}

int PosixFileSystem::read(Handle handle, char* buffer, std::size_t size, std::size_t& got) {
  ssize_t n;
  do {
    n = ::read(handle, buffer, size);
  } while (n < 0 && errno == EINTR);
  got = n < 0 ? 0 : static_cast<std::size_t>(n);
  return n < 0 ? errno : 0;
}

int PosixFileSystem::write(Handle handle, const char* bytes, std::size_t size,
                           std::size_t& written) {
  return posix::write_counted(handle, std::string_view(bytes, size), written);
}

int PosixFileSystem::truncate(Handle handle) {
  int result;
  do {
    result = ::ftruncate(handle, 0);
  } while (result < 0 && errno == EINTR);
  return result < 0 ? errno : 0;
}

int PosixFileSystem::close(Handle handle) {
  // Not retried on EINTR: the handle is gone either way.
  return ::close(handle) == 0 ? 0 : errno;
}

int PosixFileSystem::lock_until_exit(const std::string& path, bool wait) {
  if (lock_ < 0) {
    if (int error = open_file(path, O_RDONLY | O_NONBLOCK, lock_)) {
      lock_ = -1;
      return error;
    }
  }
  int result;
  do {
    result = flock(lock_, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (result < 0 && errno == EINTR);
  return result < 0 ? errno : 0;
}

}  // namespace tolvare

namespace tolvare {
namespace {

// Gives the whole copy the name `to`, which must not exist. Where the file
// system cannot say "no replacing", a plain rename: `to` was found missing
// just before, and in a sticky directory no one else's entry is replaced.
int name_new(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Copies the open file `from` into the new file `to`, with its mode. The
// bytes go to a temporary name beside `to`, which they get only once they
// are whole on the disk: a run ended outright in the middle of the copy (a
// kill, a power cut) leaves no part of the archive under the kept name,
// which the next run would put back as the archive.
int copy_file(int from, const std::string& to) {
  struct stat info;
  if (fstat(from, &info) != 0) return errno;
  std::string temporary = to + ".XXXXXX";
  const int target = mkostemp(temporary.data(), O_CLOEXEC);
  if (target < 0) return errno;
  char buffer[1 << 16];
  int error = 0;
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    if ((error = posix::write_all(target, std::string_view(buffer, static_cast<std::size_t>(n))))) {
      break;
    }
  }
  if (error == 0 && fchmod(target, info.st_mode & 07777) != 0) error = errno;
  if (error == 0 && fsync(target) != 0) error = errno;
  if (::close(target) != 0 && error == 0) error = errno;
  if (error == 0) error = name_new(temporary, to);
  if (error != 0) ::unlink(temporary.c_str());
  return error;
}

}  // namespace

FileSystem::Entry PosixFileSystem::entry(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT ? Entry::kMissing : Entry::kUnknown;
  if (S_ISLNK(info.st_mode)) return Entry::kLink;
  return S_ISREG(info.st_mode) ? Entry::kFile : Entry::kOther;
}

int PosixFileSystem::keep_copy(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  Handle source = -1;
  if (int error = open_file(from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, source)) return error;
  const int error = copy_file(source, to);
  ::close(source);
  return error;
}

int PosixFileSystem::replace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int PosixFileSystem::remove(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

}  // namespace tolvare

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

PosixFileSystem::~PosixFileSystem() {
  for (Handle lock : {lock_, archive_lock_}) {
    if (lock >= 0) ::close(lock);
  }
}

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

namespace tolvare {
namespace {

FileFacts facts_from(const struct stat& info) {
  FileFacts facts;
  facts.device = static_cast<std::uint64_t>(info.st_dev);
  facts.number = static_cast<std::uint64_t>(info.st_ino);
  facts.size = static_cast<std::uint64_t>(info.st_size);
  facts.modified_ns = std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
  facts.mode = static_cast<unsigned>(info.st_mode & 07777);
  facts.plain = S_ISREG(info.st_mode);
  facts.directory = S_ISDIR(info.st_mode);
  facts.owned = info.st_uid == posix::effective_user();
  return facts;
}

// Opens `name` in `dir`, starting over when a signal interrupts the call.
int open_in(int dir, const std::string& name, int flags, FileSystem::Handle& handle) {
  do {
    handle = ::openat(dir, name.c_str(), flags | O_CLOEXEC, 0600);
  } while (handle < 0 && errno == EINTR);
  return handle < 0 ? errno : 0;
}

}  // namespace

int PosixFileSystem::facts_of(const std::string& path, bool follow, FileFacts& facts) {
  struct stat info;
  const int result = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (result != 0) return errno;
  facts = facts_from(info);
  return 0;
}

int PosixFileSystem::facts_of(Handle handle, FileFacts& facts) {
  struct stat info;
  if (::fstat(handle, &info) != 0) return errno;
  facts = facts_from(info);
  return 0;
}

std::optional<std::string> PosixFileSystem::environment_variable(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int PosixFileSystem::make_directories(const std::string& path) {
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (end == std::string::npos) return 0;
  }
}

int PosixFileSystem::open_own_directory(const std::string& parent, const std::string& name,
                                        Handle& dir) {
  Handle above = -1;
  if (int error = open_file(parent, O_RDONLY | O_DIRECTORY | O_NOCTTY, above)) return error;
  int error = 0;
  if (::mkdirat(above, name.c_str(), 0700) != 0 && errno != EEXIST) error = errno;
  if (error == 0) error = open_in(above, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY, dir);
  ::close(above);
  return error;
}

int PosixFileSystem::close_directory(Handle dir) { return ::close(dir) == 0 ? 0 : errno; }

int PosixFileSystem::read_file_in(Handle dir, const std::string& name, std::size_t limit,
                                  std::string& bytes, FileFacts& facts) {
  Handle file = -1;
  // O_NONBLOCK: a FIFO there opens without a writer, and is refused below.
  if (int error = open_in(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, file)) {
    return error;
  }
  int error = facts_of(file, facts);
  if (error == 0 && !facts.plain) error = EPERM;
  if (error == 0 && facts.size > limit) error = EFBIG;
  bytes.clear();
  char buffer[4096];
  while (error == 0) {
    const ssize_t got = ::read(file, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > limit) error = EFBIG;
  }
  ::close(file);
  return error;
}

int PosixFileSystem::write_file_in(Handle dir, const std::string& name, std::string_view bytes) {
  const std::string temporary = ".tmp-" + name;
  // One a killed run left.
  ::unlinkat(dir, temporary.c_str(), 0);
  Handle file = -1;
  if (int error = open_in(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, file)) {
    return error;
  }
  int error = posix::write_all(file, bytes);
  if (error == 0 && ::fsync(file) != 0) error = errno;
  if (::close(file) != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return error;
  }
  return ::fsync(dir) == 0 ? 0 : errno;
}

int PosixFileSystem::remove_in(Handle dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0) return errno;
  return ::fsync(dir) == 0 ? 0 : errno;
}

int PosixFileSystem::lock_in_until_exit(Handle dir, const std::string& name, bool wait) {
  if (archive_lock_ < 0) {
    if (int error = open_in(dir, name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                            archive_lock_)) {
      archive_lock_ = -1;
      return error;
    }
  }
  int result;
  do {
    result = flock(archive_lock_, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (result < 0 && errno == EINTR);
  return result < 0 ? errno : 0;
}

}  // namespace tolvare

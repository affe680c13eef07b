/*
 * Reaches the cache's packs through open descriptors: once a directory is open, its entries are
 * listed, opened, created, renamed and removed relative to it. Opening or creating an entry there
 * fails when its name is a symbolic link. Pack reads and writes carry their own offset, so they do
 * not depend on the descriptor's file position. No state is kept between calls: the caller owns
 * each descriptor it is given and ends it with close().
 */
#include "posix_cache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "posix_calls.h"
#include "posix_file_calls.h"

namespace tolvare {

using posix_files::checked;
using posix_files::open_retrying;

Result<SystemError, int> PosixCacheFiles::open_directory(const std::string& path) {
  // EEXIST goes on to the open, where O_DIRECTORY refuses a name that is not a directory. A
  // missing parent is not made and fails with ENOENT.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return SystemError{errno};
  return open_retrying(path, O_RDONLY | O_DIRECTORY | O_NOCTTY, 0);
}

Result<SystemError, int> PosixCacheFiles::open_subdirectory(int dir, const std::string& name) {
  if (mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return SystemError{errno};
  // Unlike open_directory, this refuses a link in the directory's place, even one that leads to a
  // directory.
  return open_retrying(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY, 0);
}

Result<SystemError, std::vector<TimedEntry>> PosixCacheFiles::list_timed(int dir) {
  std::vector<std::string> names;
  if (const int error = posix::list_directory(dir, names)) return SystemError{error};
  std::vector<TimedEntry> entries;
  for (std::string& name : names) {
    struct stat info;
    // A name removed meanwhile, by another run, is simply not listed.
    if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    TimedEntry timed;
    timed.name = std::move(name);
    // The link itself was looked at, so a link to a regular file counts as not regular.
    timed.regular = S_ISREG(info.st_mode);
    timed.size = static_cast<std::uint64_t>(info.st_size);
    timed.mtime_ns = posix::nanoseconds_of(info.st_mtim);
    timed.owned = info.st_uid == posix::effective_user();
    entries.push_back(std::move(timed));
  }
  return entries;
}

Result<SystemError, OpenPack> PosixCacheFiles::open_pack(int dir, const std::string& name) {
  // O_NONBLOCK: a FIFO put in the file's place opens without a writer.
  const Result<SystemError, int> opened =
      open_retrying(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (opened.failed()) return opened.error();
  const int fd = opened.value();
  // The open file is examined, not its name, so the facts hold for the very file that is read
  // later, even if the name is replaced meanwhile.
  struct stat info;
  int error = 0;
  if (fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = EINVAL;
  }
  // Both refusals close the descriptor here; the errno was saved first, as close may change it.
  if (error != 0) {
    ::close(fd);
    return SystemError{error};
  }
  return OpenPack{fd, static_cast<std::uint64_t>(info.st_size)};
}

SystemResult PosixCacheFiles::read_pack(int fd, std::uint64_t offset, void* buffer,
                                        std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    // Each turn asks for what is still missing: for 100 bytes at offset 1000, a first read of 60
    // leaves 40 to read at 1060.
    const ssize_t n = pread(fd, bytes + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError{errno};
    if (n == 0) return SystemError{EIO};  // shorter than its index says
    got += static_cast<std::size_t>(n);
  }
  return SystemResult::success();
}

Result<SystemError, int> PosixCacheFiles::create_pack(int dir, const std::string& name) {
  // Taken only when it is free (O_EXCL), never through a link there.
  const int fd = openat(dir, name.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError{errno};
  return fd;
}

SystemResult PosixCacheFiles::write_pack(int fd, std::uint64_t offset,
                                         std::span<const unsigned char> bytes) {
  return system_result(posix::write_all_at(
      fd, offset, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

SystemResult PosixCacheFiles::rename_entry(int dir, const std::string& from,
                                           const std::string& to) {
  // Both names are in one directory; an existing file called `to` is replaced in one step.
  return checked(renameat(dir, from.c_str(), dir, to.c_str()));
}

SystemResult PosixCacheFiles::remove_entry(int dir, const std::string& name) {
  // With no flags this removes files and links, not directories.
  return checked(unlinkat(dir, name.c_str(), 0));
}

Result<SystemError, FileFacts> PosixCacheFiles::facts_of(int fd) {
  return posix_files::facts_of(fd);
}

SystemResult PosixCacheFiles::close(int fd) { return posix_files::close(fd); }

}  // namespace tolvare

#include "platform/archiver_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tolvare {
namespace {

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string leaf_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int PosixArchiverFiles::list_directory(const std::string& path, std::vector<std::string>& names) {
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return errno;
  names.clear();
  errno = 0;
  while (const dirent* entry = readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  closedir(directory);
  return error;
}

int PosixArchiverFiles::facts(const std::string& path, FileFacts& facts) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return errno;
  facts.regular = S_ISREG(info.st_mode);
  facts.directory = S_ISDIR(info.st_mode);
  facts.size = static_cast<std::uint64_t>(info.st_size);
  facts.mtime = info.st_mtime;
  facts.mode = info.st_mode & 07777;
  facts.device = info.st_dev;
  facts.inode = info.st_ino;
  return 0;
}

int PosixArchiverFiles::open_for_reading(const std::string& path, int& fd) {
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? errno : 0;
}

int PosixArchiverFiles::read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size,
                                std::size_t& got) {
  ssize_t n;
  do {
    n = pread(fd, buffer, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  got = static_cast<std::size_t>(n);
  return 0;
}

int PosixArchiverFiles::create_temporary(const std::string& beside, std::string& path, int& fd) {
  path = directory_of(beside) + "/." + leaf_of(beside) + ".XXXXXX";
  fd = mkostemp(path.data(), O_CLOEXEC);
  return fd < 0 ? errno : 0;
}

int PosixArchiverFiles::write_at(int fd, std::uint64_t offset, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int PosixArchiverFiles::set_mode(int fd, unsigned mode) {
  return fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int PosixArchiverFiles::sync(int fd) { return fsync(fd) == 0 ? 0 : errno; }

int PosixArchiverFiles::close(int fd) {
  // A close interrupted by a signal has still released the descriptor.
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

int PosixArchiverFiles::rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int PosixArchiverFiles::remove(const std::string& path) {
  return unlink(path.c_str()) == 0 ? 0 : errno;
}

void PosixArchiverFiles::sync_directory(const std::string& path) {
  const int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

unsigned PosixArchiverFiles::new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666u & ~static_cast<unsigned>(mask);
}

}  // namespace tolvare

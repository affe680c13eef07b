#include "posix_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolvare::posix {

int write_counted(int fd, std::string_view bytes, std::size_t& written,
                  std::optional<std::uint64_t> offset) {
  written = 0;
  while (written < bytes.size()) {
    const char* from = bytes.data() + written;
    const std::size_t size = bytes.size() - written;
    const ssize_t n = offset ? ::pwrite(fd, from, size, static_cast<off_t>(*offset + written))
                             : ::write(fd, from, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

int write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  if (int error = write_counted(fd, bytes, written)) return error;
  return written < bytes.size() ? EIO : 0;
}

int write_all_at(int fd, std::uint64_t offset, std::string_view bytes) {
  std::size_t written = 0;
  if (int error = write_counted(fd, bytes, written, offset)) return error;
  return written < bytes.size() ? ENOSPC : 0;
}

namespace {

// Reads the names of `directory` and closes it.
int read_names(DIR* directory, std::vector<std::string>& names) {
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

}  // namespace

int list_directory(const std::string& path, std::vector<std::string>& names) {
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return errno;
  return read_names(directory, names);
}

int list_directory(int dir, std::vector<std::string>& names) {
  // fdopendir takes the descriptor it is given: a second one, so that
  // `dir` stays open.
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  return read_names(directory, names);
}

int create_new_file(const std::string& path, int flags, unsigned mode, int& fd) {
  fd = -1;
  const std::string directory = directory_of(path);
  int dir;
  do {
    dir = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (dir < 0 && errno == EINTR);
  if (dir < 0) return errno;
  const std::string leaf = leaf_of(path);
  do {
    fd = openat(dir, leaf.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  const int error = fd < 0 ? errno : 0;
  ::close(dir);
  return error;
}

int open_null_if_closed(int fd) {
  if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return 0;
  const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  if (opened < 0) return errno;
  if (opened == fd) return 0;
  const int error = dup2(opened, fd) == fd ? 0 : errno;
  ::close(opened);
  return error;
}

constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kStopSignals) sigaddset(&set, signal_number);
  return set;
}

void handle_stop_signals(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  action.sa_mask = stop_signals();
  for (int signal_number : kStopSignals) {
    struct sigaction previous = {};
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(signal_number, &action, nullptr);
  }
}

std::optional<std::string> current_directory() {
  std::string buffer(PATH_MAX, '\0');
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return std::nullopt;
  buffer.resize(buffer.find('\0'));
  return buffer;
}

std::optional<std::string> PosixNameLookup::current_directory() {
  return posix::current_directory();
}

NameLookup::Kind PosixNameLookup::kind(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0)
    return S_ISDIR(info.st_mode) ? Kind::kDirectory : Kind::kOther;
  if (errno != ENOENT && errno != ENOTDIR) return Kind::kUnknown;
  return lstat(path.c_str(), &info) == 0 ? Kind::kOther : Kind::kMissing;  // a dangling link
}

std::vector<std::string> PosixNameLookup::entries(const std::string& path) {
  std::vector<std::string> names;
  if (list_directory(path, names) != 0) names.clear();
  return names;
}

namespace {

Owner owner_of(uid_t uid) {
  if (uid == geteuid()) return Owner::kOperator;
  return uid == 0 ? Owner::kRoot : Owner::kOther;
}

// The account's name, or its number where the system has none for it.
// The last one asked is kept: a directory's entries are mostly one
// account's, and each look in the user database reads it again.
std::string account_name(uid_t uid) {
  thread_local std::optional<std::pair<uid_t, std::string>> last;
  if (last && last->first == uid) return last->second;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[1024];
  std::string name = "user " + std::to_string(uid);
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    name = "user " + std::string(found->pw_name);
  }
  last.emplace(uid, name);
  return name;
}

}  // namespace

EntryFacts PosixNameLookup::entry_facts(const std::string& path) {
  EntryFacts facts;
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return facts;
  facts.exists = true;
  facts.link = S_ISLNK(info.st_mode);
  facts.owner = owner_of(info.st_uid);
  facts.owner_name = account_name(info.st_uid);
  struct stat target;
  facts.dangling = facts.link && stat(path.c_str(), &target) != 0 && errno == ENOENT;
  return facts;
}

bool PosixNameLookup::others_may_write(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || owner_of(info.st_uid) == Owner::kOther;
}

NameLookup& name_lookup() {
  static PosixNameLookup lookup;
  return lookup;
}

}  // namespace tolvare::posix

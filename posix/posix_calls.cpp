#include "posix_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>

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

std::int64_t nanoseconds_of(const struct timespec& time) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  // The seconds whose every nanosecond an int64_t holds.
  constexpr std::int64_t kFirst = std::numeric_limits<std::int64_t>::min() / kSecond;
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max() / kSecond - 1;
  if (time.tv_sec < kFirst) return std::numeric_limits<std::int64_t>::min();
  if (time.tv_sec > kLast) return std::numeric_limits<std::int64_t>::max();
  return std::int64_t{time.tv_sec} * kSecond + time.tv_nsec;
}

FileFacts facts_of(const struct stat& info) {
  FileFacts facts;
  facts.device = static_cast<std::uint64_t>(info.st_dev);
  facts.number = static_cast<std::uint64_t>(info.st_ino);
  facts.size = static_cast<std::uint64_t>(info.st_size);
  facts.modified_ns = nanoseconds_of(info.st_mtim);
  facts.mode = static_cast<unsigned>(info.st_mode & 07777);
  facts.regular = S_ISREG(info.st_mode);
  facts.directory = S_ISDIR(info.st_mode);
  facts.link = S_ISLNK(info.st_mode);
  facts.owned = info.st_uid == effective_user();
  return facts;
}

int open_retrying(int dir, const std::string& name, int flags, mode_t mode, int& fd) {
  do {
    fd = openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? errno : 0;
}

int create_new_file(const std::string& path, int flags, unsigned mode, int& fd) {
  fd = -1;
  int dir;
  if (int error = open_retrying(AT_FDCWD, directory_of(path), O_PATH | O_DIRECTORY, 0, dir)) {
    return error;
  }
  const int error = open_retrying(dir, leaf_of(path), flags | O_CREAT | O_EXCL | O_NOFOLLOW,
                                  static_cast<mode_t>(mode), fd);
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

namespace {

// The signals whose default action does not end the process, and SIGKILL,
// which no handler can take; every other one is a stop signal.
constexpr int kNoStopSignals[] = {SIGKILL,  SIGSTOP, SIGCHLD, SIGCONT, SIGURG,
                                  SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU};
// A fault of the process's own code, which a handler that returns would
// meet again.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT};

bool is_in(int signal_number, std::span<const int> signals) {
  return std::find(signals.begin(), signals.end(), signal_number) != signals.end();
}

// Numbers between the classic signals and SIGRTMIN belong to the C
// library's threads.
bool is_stop_signal(int signal_number) {
  if (signal_number >= 32 && signal_number < SIGRTMIN) return false;
  return !is_in(signal_number, kNoStopSignals);
}

void (*g_stop_handler)(int) = nullptr;

// A fault is the process's own when the kernel raised it (a positive
// code) or the process sent it to itself (abort); only one that another
// process sent asks it to stop.
bool own_fault(int signal_number, const siginfo_t* info) {
  if (!is_in(signal_number, kFaultSignals)) return false;
  return info == nullptr || info->si_code > 0 || info->si_pid == getpid();
}

void take_stop_signal(int signal_number, siginfo_t* info, void*) {
  if (own_fault(signal_number, info)) {
    // Back to the default: the fault meets it when the handler returns,
    // abort() when it raises again.
    ::signal(signal_number, SIG_DFL);
    return;
  }
  g_stop_handler(signal_number);
}

}  // namespace

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (is_stop_signal(signal_number)) sigaddset(&set, signal_number);
  }
  return set;
}

sigset_t fault_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kFaultSignals) sigaddset(&set, signal_number);
  return set;
}

void handle_stop_signals(void (*handler)(int)) {
  g_stop_handler = handler;
  struct sigaction action = {};
  action.sa_sigaction = take_stop_signal;
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  action.sa_mask = stop_signals();
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (!is_stop_signal(signal_number)) continue;
    struct sigaction previous = {};
    if (sigaction(signal_number, nullptr, &previous) != 0) continue;
    const bool ours =
        (previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction == take_stop_signal;
    if (!ours && previous.sa_handler != SIG_DFL) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

void end_by_signal(int signal_number) {
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  ::signal(signal_number, SIG_DFL);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, signal_number);
  sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
  ::raise(signal_number);
  _exit(128 + signal_number);
}

bool die_with_parent(pid_t parent) {
#if defined(__linux__)
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return true;
#endif
  // A parent that ended before the setting took hands its children on.
  return getppid() == parent;
}

std::optional<std::string> current_directory() {
  std::string buffer(PATH_MAX, '\0');
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return std::nullopt;
  buffer.resize(buffer.find('\0'));
  return buffer;
}

uid_t effective_user() {
  static const uid_t user = geteuid();
  return user;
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
  if (uid == effective_user()) return Owner::kOperator;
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
  facts.owner_name = [owner = info.st_uid] { return account_name(owner); };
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

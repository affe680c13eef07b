#include "archiver_files.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "posix_calls.h"

namespace tolvare {
namespace {

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM};

// The temporary file made last and not yet renamed or removed, where the
// signal handler can read it: no allocation, no locks.
char temporary_path[PATH_MAX];
volatile sig_atomic_t temporary_exists = 0;

void remove_temporary_and_end(int signal_number) {
  if (temporary_exists) unlink(temporary_path);
  // The signal is blocked while this runs: raised again at its default
  // action, it ends the process as soon as the handler returns.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// Only signals left at their default action are taken over: one the
// process was started to ignore (as nohup does with SIGHUP) stays ignored.
void handle_ending_signals() {
  static bool handled = false;
  if (handled) return;
  handled = true;
  struct sigaction action = {};
  action.sa_handler = remove_temporary_and_end;
  sigemptyset(&action.sa_mask);
  for (int s : kEndingSignals) sigaddset(&action.sa_mask, s);
  for (int s : kEndingSignals) {
    struct sigaction old;
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      sigaction(s, &action, nullptr);
    }
  }
}

// Holds the ending signals off while a temporary file comes or goes and
// its record changes with it, so the handler never finds them apart.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kEndingSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &before_);
  }
  ~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

bool is_temporary(const std::string& path) {
  return temporary_exists && std::strcmp(temporary_path, path.c_str()) == 0;
}

std::string leaf_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::string> PosixArchiverFiles::current_directory() {
  return posix::current_directory();
}

NameLookup::Kind PosixArchiverFiles::kind(const std::string& path) {
  return posix::PosixNameLookup().kind(path);
}

std::vector<std::string> PosixArchiverFiles::entries(const std::string& path) {
  return posix::PosixNameLookup().entries(path);
}

int PosixArchiverFiles::list_directory(const std::string& path, std::vector<std::string>& names) {
  return posix::list_directory(path, names);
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
  handle_ending_signals();
  const EndingSignalsHeld held;
  fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  // A path the system took fits; PATH_MAX counts the terminating NUL.
  if (path.size() < sizeof temporary_path) {
    std::memcpy(temporary_path, path.c_str(), path.size() + 1);
    temporary_exists = 1;
  }
  return 0;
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
  const EndingSignalsHeld held;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  if (is_temporary(from)) temporary_exists = 0;
  return 0;
}

int PosixArchiverFiles::remove(const std::string& path) {
  const EndingSignalsHeld held;
  if (unlink(path.c_str()) != 0) return errno;
  if (is_temporary(path)) temporary_exists = 0;
  return 0;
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

#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

#include "posix_archiver_system.h"
#include "posix_calls.h"

namespace tolvare {
namespace {

// The signals whose default action does not end the process; every other
// one (the real-time signals too) does, and is taken over.
constexpr int kSignalsThatEndNothing[] = {SIGKILL,  SIGSTOP, SIGCHLD, SIGCONT, SIGURG,
                                          SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU};
// Of those taken over, the ones the system raises for a fault of the thread
// that runs: blocking them would not hold them off, but end the process
// without the handler.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT};
constexpr std::string_view kTemporarySuffix = ".XXXXXX";
// Links followed before a chain counts as a loop, as the system counts.
constexpr int kMostLinks = 40;
// The stack of a thread start() starts: a deflate worker keeps its large
// state on the heap and needs a few KB. The default, RLIMIT_STACK's often
// 8 MB, would take 64 MB of the address space that a memory limit allows
// for eight workers.
constexpr std::size_t kThreadStack = 1 << 20;

// A file that the signal handler removes, where the handler can read it:
// no allocation, no locks.
struct HandlerPath {
  char path[PATH_MAX];
  volatile sig_atomic_t set = 0;
};

// The temporary file made last, until it is renamed or removed; and the
// archive that open_locked made, while it is still that empty file.
HandlerPath temporary;
HandlerPath made_archive;

void remove_files_and_end(int signal_number) {
  if (temporary.set) unlink(temporary.path);
  if (made_archive.set) unlink(made_archive.path);
  // The signal is blocked while this runs: raised again at its default
  // action, it ends the process as soon as the handler returns.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

bool is_in(int signal_number, std::span<const int> signals) {
  return std::find(signals.begin(), signals.end(), signal_number) != signals.end();
}

// Whether the signal's default action ends the process. Numbers between the
// classic signals and SIGRTMIN belong to the C library's threads.
bool ends_the_process(int signal_number) {
  if (signal_number >= 32 && signal_number < SIGRTMIN) return false;
  return !is_in(signal_number, kSignalsThatEndNothing);
}

// The ending signals; without the faults, those a thread that runs on can
// hold off (one of them blocked when it happens ends the process at once).
sigset_t ending_signals(bool with_faults) {
  sigset_t set;
  sigemptyset(&set);
  for (int s = 1; s < NSIG; ++s) {
    if (ends_the_process(s) && (with_faults || !is_in(s, kFaultSignals))) sigaddset(&set, s);
  }
  return set;
}

// Only signals left at their default action are taken over: one the
// process was started to ignore (as nohup does with SIGHUP), or that is
// handled already (a sanitizer's SIGSEGV), stays as it is.
void handle_ending_signals() {
  static bool handled = false;
  if (handled) return;
  handled = true;
  struct sigaction action = {};
  action.sa_handler = remove_files_and_end;
  action.sa_mask = ending_signals(false);
  for (int s = 1; s < NSIG; ++s) {
    if (!ends_the_process(s)) continue;
    struct sigaction old;
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      sigaction(s, &action, nullptr);
    }
  }
}

// Holds the ending signals off while a file the handler removes comes or
// goes and its record changes with it, so the handler never finds them
// apart: a fault signal too, which a kill(1) may send, when `with_faults`.
class EndingSignalsHeld {
 public:
  explicit EndingSignalsHeld(bool with_faults = true) {
    const sigset_t set = ending_signals(with_faults);
    pthread_sigmask(SIG_BLOCK, &set, &before_);
  }
  ~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

// Call with the ending signals held. A fault signal is not held off: the
// record is marked unset while its path changes.
void record(HandlerPath& record, const std::string& path) {
  // A path the system took fits; PATH_MAX counts the terminating NUL.
  if (path.size() >= sizeof record.path) return;
  record.set = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(record.path, path.c_str(), path.size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  record.set = 1;
}

bool is(const HandlerPath& record, const std::string& path) {
  return record.set && std::strcmp(record.path, path.c_str()) == 0;
}

FileFacts facts_of_stat(const struct stat& info) {
  FileFacts facts;
  facts.regular = S_ISREG(info.st_mode);
  facts.directory = S_ISDIR(info.st_mode);
  facts.link = S_ISLNK(info.st_mode);
  facts.size = static_cast<std::uint64_t>(info.st_size);
  facts.mtime = info.st_mtime;
  facts.mode = info.st_mode & 07777;
  facts.device = info.st_dev;
  facts.inode = info.st_ino;
  facts.owned = info.st_uid == geteuid();
  return facts;
}

Result<SystemError, int> open_retrying(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError{errno};
  return fd;
}

// The result of a call that gives 0, or -1 and errno.
SystemResult checked(int returned) {
  if (returned != 0) return SystemError{errno};
  return SystemResult::success();
}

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

NameLookup& PosixArchiverSystem::names() { return posix::name_lookup(); }

Result<SystemError, std::vector<std::string>> PosixArchiverSystem::list_directory(
    const std::string& path) {
  std::vector<std::string> names;
  if (const int error = posix::list_directory(path, names)) return SystemError{error};
  return names;
}

Result<SystemError, FileFacts> PosixArchiverSystem::facts(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return SystemError{errno};
  return facts_of_stat(info);
}

Result<SystemError, FileFacts> PosixArchiverSystem::own_facts(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return SystemError{errno};
  return facts_of_stat(info);
}

Result<SystemError, std::string> PosixArchiverSystem::final_target(const std::string& path) {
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

Result<SystemError, int> PosixArchiverSystem::open_for_reading(const std::string& path) {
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

Result<SystemError, FileFacts> PosixArchiverSystem::facts_of(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return SystemError{errno};
  return facts_of_stat(info);
}

Result<SystemError, std::size_t> PosixArchiverSystem::read_at(int fd, std::uint64_t offset,
                                                              void* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = pread(fd, buffer, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SystemError{errno};
  return static_cast<std::size_t>(n);
}

Result<SystemError, LockedFile> PosixArchiverSystem::open_locked(const std::string& path) {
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
        handle_ending_signals();
        const EndingSignalsHeld held;
        record(made_archive, path);
      }
      return LockedFile{fd, created};
    }
    ::close(fd);
  }
}

Result<SystemError, int> PosixArchiverSystem::lock_directory(const std::string& path) {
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

SystemResult PosixArchiverSystem::may_write(const std::string& path, int fd) {
  // The effective user, as the rename will be judged; root passes the
  // permission bits, not an immutable file or a read-only file system.
  if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return SystemError{errno};
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
    return SystemError{EPERM};
  }
  return SystemResult::success();
}

Result<SystemError, TemporaryFile> PosixArchiverSystem::create_temporary(
    const std::string& beside) {
  std::string path = directory_of(beside) + "/." + leaf_of(beside) + std::string(kTemporarySuffix);
  handle_ending_signals();
  const EndingSignalsHeld held;
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return SystemError{errno};
  record(temporary, path);
  return TemporaryFile{std::move(path), fd};
}

bool PosixArchiverSystem::is_temporary_name(const std::string& archive_leaf,
                                            const std::string& name) {
  const std::string stem = "." + archive_leaf + ".";
  return name.size() == stem.size() + kTemporarySuffix.size() - 1 && name.starts_with(stem);
}

SystemResult PosixArchiverSystem::write_at(int fd, std::uint64_t offset, const void* data,
                                           std::size_t size) {
  return system_result(
      posix::write_all_at(fd, offset, std::string_view(static_cast<const char*>(data), size)));
}

SystemResult PosixArchiverSystem::truncate(int fd, std::uint64_t size) {
  int result;
  do {
    result = ftruncate(fd, static_cast<off_t>(size));
  } while (result < 0 && errno == EINTR);
  return checked(result);
}

SystemResult PosixArchiverSystem::set_mode(int fd, unsigned mode) {
  return checked(fchmod(fd, static_cast<mode_t>(mode)));
}

SystemResult PosixArchiverSystem::sync(int fd) { return checked(fsync(fd)); }

SystemResult PosixArchiverSystem::close(int fd) {
  // A close interrupted by a signal has still released the descriptor.
  if (::close(fd) != 0 && errno != EINTR) return SystemError{errno};
  return SystemResult::success();
}

SystemResult PosixArchiverSystem::rename(const std::string& from, const std::string& to) {
  const EndingSignalsHeld held;
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemError{errno};
  if (is(temporary, from)) temporary.set = 0;
  if (is(made_archive, to)) made_archive.set = 0;
  return SystemResult::success();
}

SystemResult PosixArchiverSystem::remove(const std::string& path) {
  const EndingSignalsHeld held;
  if (unlink(path.c_str()) != 0) return SystemError{errno};
  if (is(temporary, path)) temporary.set = 0;
  if (is(made_archive, path)) made_archive.set = 0;
  return SystemResult::success();
}

SystemResult PosixArchiverSystem::sync_directory(const std::string& path) {
  const Result<SystemError, int> opened =
      open_retrying(directory_of(path), O_RDONLY | O_DIRECTORY, 0);
  if (opened.failed()) return opened.error();
  const int error = fsync(opened.value()) == 0 || errno == EINVAL ? 0 : errno;
  ::close(opened.value());
  return system_result(error);
}

unsigned PosixArchiverSystem::usable_cores() {
  // A CPU affinity mask (taskset, a container's cpuset) counts, where
  // hardware_concurrency sees the whole machine.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
    return static_cast<unsigned>(CPU_COUNT(&cores));
  }
  return std::thread::hardware_concurrency();
}

std::optional<std::string> PosixArchiverSystem::environment_variable(const std::string& name) {
  const char* value = getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<SystemError, int> PosixArchiverSystem::open_directory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return SystemError{errno};
  return open_retrying(path, O_RDONLY | O_DIRECTORY | O_NOCTTY, 0);
}

Result<SystemError, int> PosixArchiverSystem::open_subdirectory(int dir, const std::string& name) {
  if (mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return SystemError{errno};
  int sub;
  do {
    sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } while (sub < 0 && errno == EINTR);
  if (sub < 0) return SystemError{errno};
  return sub;
}

Result<SystemError, std::vector<TimedEntry>> PosixArchiverSystem::list_timed(int dir) {
  std::vector<std::string> names;
  if (const int error = posix::list_directory(dir, names)) return SystemError{error};
  std::vector<TimedEntry> entries;
  for (std::string& name : names) {
    struct stat info;
    // A name removed meanwhile, by another run, is simply not listed.
    if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    TimedEntry timed;
    timed.name = std::move(name);
    timed.regular = S_ISREG(info.st_mode);
    timed.size = static_cast<std::uint64_t>(info.st_size);
    timed.mtime_ns = std::int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
    timed.owned = info.st_uid == geteuid();
    entries.push_back(std::move(timed));
  }
  return entries;
}

Result<SystemError, OpenPack> PosixArchiverSystem::open_pack(int dir, const std::string& name) {
  // O_NONBLOCK: a FIFO put in the file's place opens without a writer.
  int fd;
  do {
    fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError{errno};
  struct stat info;
  int error = 0;
  if (fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = EINVAL;
  }
  if (error != 0) {
    ::close(fd);
    return SystemError{error};
  }
  return OpenPack{fd, static_cast<std::uint64_t>(info.st_size)};
}

SystemResult PosixArchiverSystem::read_pack(int fd, std::uint64_t offset, void* buffer,
                                            std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, bytes + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError{errno};
    if (n == 0) return SystemError{EIO};  // shorter than its index says
    got += static_cast<std::size_t>(n);
  }
  return SystemResult::success();
}

Result<SystemError, int> PosixArchiverSystem::create_pack(int dir, const std::string& name) {
  // Taken only when it is free (O_EXCL), never through a link there.
  const int fd = openat(dir, name.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError{errno};
  return fd;
}

SystemResult PosixArchiverSystem::write_pack(int fd, std::uint64_t offset,
                                             std::span<const unsigned char> bytes) {
  return system_result(posix::write_all_at(
      fd, offset, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

SystemResult PosixArchiverSystem::rename_entry(int dir, const std::string& from,
                                               const std::string& to) {
  return checked(renameat(dir, from.c_str(), dir, to.c_str()));
}

SystemResult PosixArchiverSystem::remove_entry(int dir, const std::string& name) {
  return checked(unlinkat(dir, name.c_str(), 0));
}

namespace {

bool limited(int resource) {
  struct rlimit limit;
  return getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// Read once: the archiver sets no such limit on itself, and the probes are
// made for every file read ahead.
bool memory_limited_now() {
  static const bool limited_now = limited(RLIMIT_AS) || limited(RLIMIT_DATA);
  return limited_now;
}

}  // namespace

std::thread PosixArchiverSystem::start(std::function<void()> body) {
  // std::thread takes the process's default attributes; a failure only
  // leaves the stacks as large as they were.
  static const bool stacks_set = [] {
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) != 0) return false;
    const bool set = pthread_attr_setstacksize(&attributes, kThreadStack) == 0 &&
                     pthread_setattr_default_np(&attributes) == 0;
    pthread_attr_destroy(&attributes);
    return set;
  }();
  static_cast<void>(stacks_set);
  // A new thread starts with the mask of the one that starts it: one that
  // faults still runs the handler.
  const EndingSignalsHeld held(false);
  return std::thread(std::move(body));
}

namespace {

// From this size on a helper's allocations are mappings of their own.
constexpr int kHelperMappedFrom = 64 << 10;

// The bytes of a helper's connection, over a stream socket; EPIPE when
// the other side has gone.
SystemResult send_all(int socket, std::span<const unsigned char> bytes) {
  const unsigned char* at = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    // MSG_NOSIGNAL: a helper that has ended gives EPIPE, not SIGPIPE.
    const ssize_t n = ::send(socket, at, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return SystemError{EPIPE};
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return SystemResult::success();
}

SystemResult receive_all(int socket, std::span<unsigned char> bytes) {
  unsigned char* at = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t n = ::recv(socket, at, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return SystemError{EPIPE};
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return SystemResult::success();
}

// The helper's end of its connection.
class SocketConnection : public HelperConnection {
 public:
  explicit SocketConnection(int socket) : socket_(socket) {}
  SystemResult send(std::span<const unsigned char> bytes) override {
    return send_all(socket_, bytes);
  }
  SystemResult receive(std::span<unsigned char> bytes) override {
    return receive_all(socket_, bytes);
  }

 private:
  int socket_;
};

// The helper's side: runs `body` on the archiver's connection, then ends
// without running anything of the archiver's at exit.
[[noreturn]] void run_helper(int socket, const HelperProcesses::Body& body) {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) _exit(1);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) dup2(null, fd);
  // The archiver's handler removes the archiver's files: a helper that a
  // signal ends leaves them to the archiver.
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction old;
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == remove_files_and_end) {
      signal(s, SIG_DFL);
    }
  }
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // Large blocks are mappings of their own, given back as they are freed,
  // so that one request's work leaves the next its room, limit or none.
  mallopt(M_MMAP_THRESHOLD, kHelperMappedFrom);
  SocketConnection archiver(socket);
  int status;
  try {
    status = body(archiver);
  } catch (...) {
    // Whatever it is ends the helper here, never in the archiver's code
    // that this copy holds.
    status = 1;
  }
  _exit(status);
}

class PosixHelperProcess : public StartedHelper {
 public:
  PosixHelperProcess() = default;
  ~PosixHelperProcess() override {
    if (pid_ < 0) return;
    ::close(socket_);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  PosixHelperProcess(const PosixHelperProcess&) = delete;
  PosixHelperProcess& operator=(const PosixHelperProcess&) = delete;

  void adopt(pid_t pid, int socket) {
    pid_ = pid;
    socket_ = socket;
  }

  SystemResult send(std::span<const unsigned char> bytes) override {
    return send_all(socket_, bytes);
  }
  SystemResult receive(std::span<unsigned char> bytes) override {
    return receive_all(socket_, bytes);
  }

 private:
  pid_t pid_ = -1;
  int socket_ = -1;
};

// A helper's socket: the first descriptor after the standard ones.
constexpr int kHelperSocket = 3;

}  // namespace

std::unique_ptr<StartedHelper> PosixArchiverSystem::start_helper(Body body) {
  // Made first: after the fork nothing here may fail for want of memory.
  auto helper = std::make_unique<PosixHelperProcess>();
  // The helper starts as large as this process is: what the heap keeps
  // free goes back to the system first, and leaves the helper that room.
  malloc_trim(0);
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return nullptr;
  const pid_t archiver = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // A helper never outlives the archiver: one ended by a signal would
    // otherwise leave it deflating until its request is done. Where the
    // system refuses, the helper still ends at its next request's end.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != archiver) _exit(1);
    // Nothing of the archiver's stays open here: not its archive and its
    // lock, nor the sockets of the helpers before, whose ends they see only
    // once every copy is closed.
    const int own = sockets[1] == kHelperSocket ? kHelperSocket : dup2(sockets[1], kHelperSocket);
    if (own != kHelperSocket) _exit(1);
    close_range(kHelperSocket + 1, ~0u, 0);
    run_helper(kHelperSocket, body);
  }
  ::close(sockets[1]);
  if (pid < 0) {
    ::close(sockets[0]);
    return nullptr;
  }
  helper->adopt(pid, sockets[0]);
  return helper;
}

// Under a limit on the address space or the data segment, the probe is a
// mapping of that size, given back at once: its pages are never touched.
// Without one there is nothing to probe, and no system call is made.
bool PosixArchiverSystem::memory_available(std::uint64_t bytes) {
  if (!memory_limited_now() || bytes == 0) return true;
  void* probe = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, bytes);
  return true;
}

void PosixArchiverSystem::give_back_free_memory() { malloc_trim(0); }

bool PosixArchiverSystem::memory_limited() { return memory_limited_now(); }

bool PosixArchiverSystem::share_one_heap(std::size_t mapped_from) {
  return mallopt(M_ARENA_MAX, 1) == 1 &&
         mallopt(M_MMAP_THRESHOLD, static_cast<int>(mapped_from)) == 1;
}

}  // namespace tolvare

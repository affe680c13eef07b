#include "posix_helper_processes.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "posix_calls.h"
#include "posix_ending_signals.h"

namespace tolvare {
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
  leave_ending_signals_to_default();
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

std::unique_ptr<StartedHelper> PosixHelperProcesses::start_helper(Body body) {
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
    if (!posix::die_with_parent(archiver)) _exit(1);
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

}  // namespace tolvare

#include "posix_ending_signals.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "posix_calls.h"

namespace tolvare {
namespace {

// A file that the signal handler removes, where the handler can read it:
// no allocation, no locks.
struct HandlerPath {
  char path[PATH_MAX];
  volatile sig_atomic_t set = 0;
};

HandlerPath recorded[2];

HandlerPath& record_of(RemovedOnEnding which) { return recorded[static_cast<int>(which)]; }

void remove_files_and_end(int signal_number) {
  for (const HandlerPath& file : recorded) {
    if (file.set) unlink(file.path);
  }
  // The signal is blocked while this runs: raised again at its default
  // action, it ends the process as soon as the handler returns.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// The ending signals, without the faults where `with_faults` is false.
sigset_t ending_signals(bool with_faults) {
  sigset_t set = posix::stop_signals();
  if (with_faults) return set;
  const sigset_t faults = posix::fault_signals();
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&faults, s) == 1) sigdelset(&set, s);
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
  const sigset_t ending = ending_signals(true);
  struct sigaction action = {};
  action.sa_handler = remove_files_and_end;
  action.sa_mask = ending_signals(false);
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&ending, s) != 1) continue;
    struct sigaction old;
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      sigaction(s, &action, nullptr);
    }
  }
}

}  // namespace

void remove_on_ending(RemovedOnEnding which, const std::string& path) {
  handle_ending_signals();
  HandlerPath& record = record_of(which);
  // A path the system took fits; PATH_MAX counts the terminating NUL.
  if (path.size() >= sizeof record.path) return;
  // A fault signal is not held off: the record is marked unset while its
  // path changes.
  record.set = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(record.path, path.c_str(), path.size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  record.set = 1;
}

void forget_on_ending(RemovedOnEnding which, const std::string& path) {
  HandlerPath& record = record_of(which);
  if (record.set && std::strcmp(record.path, path.c_str()) == 0) record.set = 0;
}

EndingSignalsHeld::EndingSignalsHeld(bool with_faults) {
  const sigset_t set = ending_signals(with_faults);
  pthread_sigmask(SIG_BLOCK, &set, &before_);
}

EndingSignalsHeld::~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

void leave_ending_signals_to_default() {
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction old;
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == remove_files_and_end) {
      signal(s, SIG_DFL);
    }
  }
}

}  // namespace tolvare

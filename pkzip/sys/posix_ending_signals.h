// The signals that end the archiver, on POSIX: from the first file this
// records on, a signal whose default action ends the process
// (posix::stop_signals(): every one but SIGKILL, SIGCHLD, SIGCONT, SIGURG,
// SIGWINCH and the stop signals; the real-time ones too), unless it was
// ignored or handled when the process started, first removes the files
// recorded here, then ends the process as the signal would have. SIGKILL,
// which nothing can catch, leaves them.
#pragma once

#include <signal.h>

#include <string>

namespace tolvare {

// The files an ending signal removes: the temporary file made last, and
// the archive that this run made to lock it.
enum class RemovedOnEnding { kTemporary, kMadeArchive };

// From now on an ending signal removes `path` as `which`, in place of the
// one recorded before. The signals are taken over first. Call with the
// ending signals held, so that the file and its record come together.
void remove_on_ending(RemovedOnEnding which, const std::string& path);
// When `path` is what `which` records, it is forgotten: it has been
// renamed or removed. Call with the ending signals held.
void forget_on_ending(RemovedOnEnding which, const std::string& path);

// Holds the ending signals off this thread while it lives, so that a file
// the handler removes and its record change together: a fault signal too,
// which a kill(1) may send, when `with_faults`; without them, what a
// thread that runs on can hold off (a fault it meets while one is blocked
// ends the process at once).
class EndingSignalsHeld {
 public:
  explicit EndingSignalsHeld(bool with_faults = true);
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

// In a helper process (a copy of the archiver): the ending signals go back
// to their default action, so that one that ends the helper leaves the
// archiver's files to the archiver.
void leave_ending_signals_to_default();

}  // namespace tolvare

// The terminal seam: standard input and standard output as the console sees
// them.
//
// Everything the console and the error report need of the operating system
// goes through this interface, so tests can replace it with a fake that
// records bytes and scripts the key wait.
#pragma once

#include <string_view>

namespace tolvare {

class Terminal {
 public:
  virtual ~Terminal() = default;

  // Called once as the run starts, before anything is opened: a standard
  // descriptor that is closed is opened on the null device, so that no file
  // the run opens can take its place. A reader of standard output that goes
  // away (a closed pipe) must not end the run, and neither must a file size
  // limit: writes then fail with an error instead.
  virtual void start() {}

  // Whether standard input / standard output is a terminal.
  virtual bool input_is_console() = 0;
  virtual bool output_is_console() = 0;

  // Writes the bytes to standard output at once, unbuffered, so that they
  // stand before anything a child process writes afterwards. Gives 0 or the
  // system's error number (an errno value) of a write that failed.
  virtual int write_output(std::string_view bytes) = 0;

  // Writes `text` and the system's line end to standard error at once: the
  // lines that say in words why a run failed, for a job's log and mail.
  virtual int write_error_line(std::string_view text) = 0;

  // The key wait's own part: echo and the break keys go off, a short pause,
  // then keys typed ahead (Ctrl-C and Ctrl-\ among them) are discarded and
  // one key is read in raw mode, with Ctrl-C as an ordinary key. The
  // terminal's settings are restored on every path.
  virtual void wait_for_key() = 0;
};

}  // namespace tolvare

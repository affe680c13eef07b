// The archiver's standard streams: its report on standard output, its
// messages and prompt on standard error, the comment on standard input.
// Tests put a fake in its place to script the input and catch the lines;
// the POSIX and Win32 implementations are in posix_archiver_console.h and
// win32_archiver_console.h.
#pragma once

#include <cstddef>
#include <string_view>

#include "result.h"

namespace tolvare {

class ArchiverConsole {
 public:
  virtual ~ArchiverConsole() = default;

  // Called once as the run starts, before anything is opened: a standard
  // stream that is closed is opened on the null device, so that no file the
  // run opens takes its place; a reader of standard output that goes away,
  // or a file size limit, makes a write fail instead of ending the process.
  virtual void start() {}

  // One line, a CR LF added. A failed write is not reported: the
  // console is never a reason to give up an archive.
  virtual void out_line(std::string_view line) = 0;
  virtual void err_line(std::string_view line) = 0;

  [[nodiscard]] virtual bool input_is_terminal() = 0;
  // Up to `size` bytes of standard input: how many, 0 only at its end.
  [[nodiscard]] virtual Result<SystemError, std::size_t> read_input(char* buffer,
                                                                    std::size_t size) = 0;
};

}  // namespace tolvare

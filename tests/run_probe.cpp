// run_probe [N | fatal]: the frame of a run on the real terminal, raising
// numbered error N, or a fatal failure, or nothing. Used by the key-wait
// tests, which need a real pseudo-terminal.

#include <string>

#include "services/clock.h"
#include "services/command_runner.h"
#include "services/file_system.h"
#include "services/run_end.h"
#include "services/terminal.h"
#include "services/text_files.h"

namespace {
class NoRunner : public tolvare::CommandRunner {
 public:
  void run_command(std::string_view) override {}
};
}  // namespace

int main(int argc, char** argv) {
  tolvare::PosixTerminal terminal;
  tolvare::Console console(terminal);
  tolvare::PosixFileSystem file_system;
  tolvare::TextFiles files(file_system);
  tolvare::SystemClock clock;
  NoRunner runner;
  tolvare::Services services{console, files, clock, runner};
  const std::string what = argc > 1 ? argv[1] : "";
  return tolvare::run_guarded(services, [&] {
    console.show_line("probe");
    if (what == "fatal") tolvare::raise_fatal(tolvare::Fatal::kRequiresDos);
    if (!what.empty()) tolvare::raise_error(std::stoi(what));
  });
}

// run_probe [N | fatal]: the frame of a run on the real terminal, raising
// numbered error N, or a fatal failure, or nothing. Used by the key-wait
// tests, which need a real pseudo-terminal.

#include <string>

#include "run_end.h"
#include "system_services.h"

int main(int argc, char** argv) {
  tolvare::PosixSystemServices system;
  const std::string what = argc > 1 ? argv[1] : "";
  return tolvare::run_guarded(system.services, [&] {
    system.console.show_line("probe");
    if (what == "fatal") tolvare::raise_fatal(tolvare::Fatal::kRequiresDos);
    if (!what.empty()) tolvare::raise_error(std::stoi(what));
  });
}

// tolvare-command: the command interpreter that carries out tolvare's
// command lines. "tolvare-command /C LINE" carries out LINE; without
// arguments it reads lines from standard input.

#include <string>
#include <vector>

#include "interpreter.h"
#include "posix_shell_system.h"

int main(int argc, char** argv) {
  tolvare::PosixShellSystem system(tolvare::PosixShellSystem::Replacing::kAllowed);
  return tolvare::with_memory_guard(system, [&] {
    return tolvare::run_interpreter(std::vector<std::string>(argv + 1, argv + argc), system);
  });
}

// pkzip: adds files to a ZIP archive that DOS unzippers read, called as the
// board's command lines call it: `pkzip ARCHIVE -A FILES...`.

#include "pkzip_run.h"
#include "posix_archiver_console.h"
#include "posix_archiver_system.h"
#include "posix_cpu_clock.h"

int main(int argc, char** argv) {
  tolvare::PosixArchiverSystem system;
  tolvare::PosixArchiverConsole console;
  tolvare::PosixCpuClock clock;
  return tolvare::pkzip_main(argc, argv, system, console, clock);
}

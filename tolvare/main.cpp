// tolvare: packs a board's bulletins into one ZIP archive. Takes no
// arguments; everything it needs is in TOLVARE.CFG in the current directory.

#include "run.h"
#include "system_services.h"

int main() {
  tolvare::PosixSystemServices system;
  return tolvare::run_tolvare(system.services);
}

// tolvare for Windows: the run of main.cpp on the Win32 side of the seams.
// The command lines go to the interpreter that ComSpec names.

#include "run.h"
#include "system_services.h"

int main() {
  tolvare::Win32SystemServices system;
  return tolvare::run_tolvare(system.services);
}

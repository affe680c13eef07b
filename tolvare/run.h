// The run sequence: the program's entry and its whole control flow.
//
// One straight pass: banner, settings, notice file, the six command lines
// each after its progress message, "DONE!!!". The only other way out is a
// run-time error, which ends the run through run_guarded's report.
#pragma once

#include "services.h"

namespace tolvare {

// Runs the whole job with `services` and gives the process's exit status.
int run_tolvare(Services& services);

}  // namespace tolvare

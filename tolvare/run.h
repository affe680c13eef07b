// The run sequence: the program's entry and its whole control flow.
//
// One straight pass: banner, settings, notice file, the six command lines
// each after its progress message, "DONE!!!". All six lines are composed
// and their lengths checked before line 1 runs; the old archive is kept
// aside from then until line 5 has made the new one (kept_archive.h). Each
// line's command status is judged (command_status.h): a line that failed
// is a run-time error at its address. The only other way out is a run-time
// error, which ends the run through run_guarded's report and puts the old
// archive back.
#pragma once

#include "services.h"

namespace tolvare {

// Runs the whole job with `services` and gives the process's exit status.
int run_tolvare(Services& services);

}  // namespace tolvare

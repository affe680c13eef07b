// The start and the ends of a run.
//
// run_guarded is the frame of every run: start_run, the run's own steps,
// end_run. It is also the one place where a RunError is caught: the report is
// written to standard output, its cause in words to standard error (one line,
// "tolvare: STEP: CAUSE"), what the run must undo is undone, every open file
// is closed (a failure there is reported as well, at the address of the
// closing step), the key wait is made when standard input and standard
// output are both terminals, and the exit status is returned. Memory that
// runs out anywhere in the run is error 7 (Out of memory) at the step under
// way. A command that a break key ended, or a signal that stopped the run,
// ends it with no report and no key wait, but with the cause line.
//
// Exit status: 0 after a complete run; after a numbered error, the number of
// the first error reported (a caller can tell 53 "File not found" from 61
// "Disk full"); 255 after a fatal failure; after a break key, the status a
// shell gives the command it ended (130 for Ctrl-C).
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "run_error.h"
#include "services.h"

namespace tolvare {

inline constexpr int kExitComplete = 0;
inline constexpr int kExitFatal = 255;

// Classes the console. Nothing else of MS-DOS's start-up has a counterpart.
void start_run(Services& services);

// The normal end: closes what is still open and gives the exit status 0.
// A failure to close raises, and run_guarded then ends as after an error.
int end_run(Services& services);

// The end after `error`: report, cause, `undo`, files, key wait. Gives the
// exit status.
int end_after_error(Services& services, const RunError& error,
                    const std::function<void()>& undo = {});

// The line on standard error for `error`, made without the heap into
// `buffer`: "tolvare: ", the step, ": " and the cause (or the error's text).
std::string_view cause_line(const RunError& error, std::span<char, 1024> buffer);

// start_run, then `steps`, then end_run; any RunError ends it as above, with
// `undo` (which must not throw) called before the files are closed.
int run_guarded(Services& services, const std::function<void()>& steps,
                const std::function<void()>& undo = {});

}  // namespace tolvare

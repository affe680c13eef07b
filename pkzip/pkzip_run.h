// The archiver: `pkzip ARCHIVE [options] [files...]`, from its arguments
// to its exit status.
//
// The archive is named in DOS style (".ZIP" appended when its last
// component has no dot) and found as the DOS-names module finds names, so
// an existing archive of other case is the same archive. A symbolic link
// there keeps its place: the file it leads to is the archive. pkzip holds
// an exclusive lock on the archive from before it reads it until the new
// one is in its place, so a second pkzip on the same archive waits for the
// first; under the lock it removes what a killed run of it left beside the
// archive. Every file chosen (see file_selection.h) is added or replaces the
// entry of its name, with one line on standard output each. Warnings and
// the message of a failure go to standard error, each naming its file; a
// failure leaves the old archive exactly as it was. A file that cannot be
// read is left out, the others go in, and the status is kFileUnavailable (18).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive_update.h"
#include "archiver_console.h"
#include "archiver_system.h"
#include "cpu_clock.h"

namespace tolvare {

// The program: its arguments as main has them, guarded as run_pkzip is.
int pkzip_main(int argc, char** argv, ArchiverSystem system, ArchiverConsole& console,
               CpuClock& clock);

// `arguments` without the program name. Gives the exit status (PkzipExit).
// `clock` tells what perfecting spends of its budget (stream_perfecting.h).
// `deflate_workers` 0: as many as the cores and the work can use
// (deflate_workers_for).
int run_pkzip(const std::vector<std::string>& arguments, ArchiverSystem system,
              ArchiverConsole& console, CpuClock& clock,
              std::uint64_t whole_file_limit = kWholeFileLimit, unsigned deflate_workers = 0);

}  // namespace tolvare

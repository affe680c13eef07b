// The archiver: `pkzip ARCHIVE [options] [files...]`, from its arguments
// to its exit status.
//
// The archive is named in DOS style (".ZIP" appended when its last
// component has no dot) and found as the DOS-names module finds names, so
// an existing archive of other case is the same archive. Every file chosen
// (see file_selection.h) is added or replaces the entry of its name, with
// one line on standard output each. Warnings and the message of a failure
// go to standard error, each naming its file; a failure leaves the old
// archive exactly as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive_update.h"
#include "archiver_console.h"
#include "archiver_files.h"

namespace tolvare {

// `arguments` without the program name. Gives the exit status (PkzipExit).
int run_pkzip(const std::vector<std::string>& arguments, ArchiverFiles& files,
              ArchiverConsole& console, std::uint64_t whole_file_limit = kWholeFileLimit,
              std::uint64_t kept_stream_budget = kKeptStreamBudget,
              unsigned deflate_workers = default_deflate_workers());

}  // namespace tolvare

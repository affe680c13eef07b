// The archiver's seam to the system, as the run gets it: the interfaces of
// one concern each that it is made of, so that tests can make any single
// call fail (a full disk, an unreadable file, a rename refused, a helper
// that ends) in one place. The POSIX and Win32 implementations are in
// posix_archiver_system.h and win32_archiver_system.h; the console and the
// local time are seams of their own (archiver_console.h, local_time.h).
#pragma once

#include "archive_files.h"
#include "cache_files.h"
#include "dos_names.h"
#include "environment.h"
#include "helper_processes.h"
#include "machine.h"

namespace tolvare {

struct ArchiverSystem {
  NameLookup& names;  // what DOS-style names (dos_names.h) are resolved through
  ArchiveFiles& files;
  CacheFiles& cache;
  HelperProcesses& helpers;
  Machine& machine;
  Environment& environment;
};

}  // namespace tolvare

// The archiver's seam on a POSIX system: each of its interfaces one
// object of its own, and the name lookup of the POSIX calls.
#pragma once

#include "archiver_system.h"
#include "posix_archive_files.h"
#include "posix_cache_files.h"
#include "posix_environment.h"
#include "posix_helper_processes.h"
#include "posix_machine.h"

namespace tolvare {

class PosixArchiverSystem {
 public:
  // The whole seam.
  operator ArchiverSystem() { return {names(), files, cache, helpers, machine, environment}; }
  // What DOS-style names resolve through: the POSIX calls' one lookup.
  NameLookup& names();

  PosixArchiveFiles files;
  PosixCacheFiles cache;
  PosixHelperProcesses helpers;
  PosixMachine machine;
  PosixEnvironment environment;
};

}  // namespace tolvare

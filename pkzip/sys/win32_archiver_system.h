// The archiver's seam on Windows: the archive's files and the machine,
// each an object of its own, and the name lookup (with drives) of the
// Win32 calls. It gives no cache, no helper process and no environment:
// their interfaces' defaults, under which pkzip works without a cache.
#pragma once

#include "archiver_system.h"
#include "win32_archive_files.h"
#include "win32_machine.h"

namespace tolvare {

class Win32ArchiverSystem {
 public:
  // The whole seam.
  operator ArchiverSystem() { return {names(), files, cache, helpers, machine, environment}; }
  NameLookup& names();

  Win32ArchiveFiles files;
  CacheFiles cache;
  HelperProcesses helpers;
  Win32Machine machine;
  Environment environment;
};

}  // namespace tolvare

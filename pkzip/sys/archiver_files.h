// The archiver's seam to the system, as one object passed to the run: the
// archive's files (archive_files.h), the stream cache's calls (cache_files.h)
// and the platform's (archiver_platform.h), so that tests can make any single
// call fail (a full disk, an unreadable file, a rename refused) with one
// fake. The POSIX and Win32 implementations are in posix_archiver_files.h and
// win32_archiver_files.h.
#pragma once

#include "archive_files.h"
#include "archiver_platform.h"
#include "cache_files.h"

namespace tolvare {

class ArchiverFiles : public ArchiveFiles, public CacheFiles, public ArchiverPlatform {};

}  // namespace tolvare

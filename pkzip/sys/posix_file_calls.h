// The POSIX calls that the archive's files (posix_archive_files.h) and the
// cache's (posix_cache_files.h) share.
#pragma once

#include <sys/stat.h>

#include <string>

#include "file_facts.h"
#include "result.h"

namespace tolvare::posix_files {

// What the open file `fd` is.
Result<SystemError, FileFacts> facts_of(int fd);
// open(2), as posix::open_retrying makes it, as a result.
Result<SystemError, int> open_retrying(const std::string& path, int flags, mode_t mode);
// The same for `name` in the open directory `dir`, by openat(2).
Result<SystemError, int> open_retrying(int dir, const std::string& name, int flags, mode_t mode);
// The result of a call that gives 0, or -1 and errno.
SystemResult checked(int returned);
// close(2); one that a signal interrupts has still released the descriptor.
SystemResult close(int fd);

}  // namespace tolvare::posix_files

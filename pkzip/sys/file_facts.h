// What the archiver learns of a file from the system, through the archive's
// files (archive_files.h) and the cache's (cache_files.h).
#pragma once

#include <cstdint>

namespace tolvare {

// A file's kind, size, time, permission bits, identity and owner.
struct FileFacts {
  bool regular = false;
  bool directory = false;
  bool link = false;  // only from own_facts: `path` itself is a symbolic link
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
  unsigned mode = 0;       // the permission bits
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool owned = false;  // owned by the process's effective user
};

}  // namespace tolvare

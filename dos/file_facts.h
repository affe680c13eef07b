// What a program learns of a file from the system, through its seam: the
// tool's (file_system.h) and the archiver's (archive_files.h,
// cache_files.h) alike. Data alone; each system's seam fills it in.
#pragma once

#include <cstdint>

namespace tolvare {

// A file's identity, size, time, permission bits, kind and owner.
struct FileFacts {
  std::uint64_t device = 0;
  std::uint64_t number = 0;  // the inode, or the file index on Windows
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the epoch
  unsigned mode = 0;             // the permission bits
  bool regular = false;
  bool directory = false;
  bool link = false;   // only where the path itself is looked at: a symbolic link
  bool owned = false;  // the effective user's own

  // The modification time in whole seconds since the epoch, rounded down.
  std::int64_t mtime() const {
    constexpr std::int64_t kSecond = 1'000'000'000;
    return modified_ns / kSecond - (modified_ns % kSecond < 0 ? 1 : 0);
  }
  // The same file, unchanged by size or modification time.
  bool same_file_as(const FileFacts& other) const {
    return device == other.device && number == other.number && size == other.size &&
           modified_ns == other.modified_ns;
  }
};

}  // namespace tolvare

// The stream cache's files on a POSIX system (cache_files.h).
#pragma once

#include "cache_files.h"

namespace tolvare {

// Carries out the cache's file calls with POSIX ones and holds no state of its own. Directories
// and packs are plain descriptors: a caller gets one from an open or create call, passes it to the
// others and gives it up with close().
class PosixCacheFiles : public CacheFiles {
 public:
  Result<SystemError, int> open_directory(const std::string& path) override;
  Result<SystemError, int> open_subdirectory(int dir, const std::string& name) override;
  Result<SystemError, std::vector<TimedEntry>> list_timed(int dir) override;
  Result<SystemError, FileFacts> facts_of(int fd) override;
  Result<SystemError, OpenPack> open_pack(int dir, const std::string& name) override;
  // Fills all of `size` or fails, so a short read is never reported as success.
  SystemResult read_pack(int fd, std::uint64_t offset, void* buffer, std::size_t size) override;
  Result<SystemError, int> create_pack(int dir, const std::string& name) override;
  SystemResult write_pack(int fd, std::uint64_t offset,
                          std::span<const unsigned char> bytes) override;
  SystemResult rename_entry(int dir, const std::string& from, const std::string& to) override;
  SystemResult remove_entry(int dir, const std::string& name) override;
  SystemResult close(int fd) override;
};

}  // namespace tolvare

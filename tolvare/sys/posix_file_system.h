// The tool's file-system seam on a POSIX system.
#pragma once

#include <cstddef>
#include <string>

#include "file_system.h"

namespace tolvare {

// The real file system, through POSIX calls. Handles are not inherited by
// the programs that the command runner starts.
class PosixFileSystem : public FileSystem {
 public:
  NameLookup& names() override;

  int open_for_reading(const std::string& path, Handle& handle) override;
  int open_existing_for_writing(const std::string& path, Handle& handle) override;
  int create(const std::string& path) override;
  int read(Handle handle, char* buffer, std::size_t size, std::size_t& got) override;
  int write(Handle handle, const char* bytes, std::size_t size, std::size_t& written) override;
  int truncate(Handle handle) override;
  int close(Handle handle) override;
  int lock_until_exit(const std::string& path, bool wait) override;
  Entry entry(const std::string& path) override;
  int keep_copy(const std::string& from, const std::string& to) override;
  int replace(const std::string& from, const std::string& to) override;
  int remove(const std::string& path) override;

 private:
  Handle lock_ = -1;
};

}  // namespace tolvare

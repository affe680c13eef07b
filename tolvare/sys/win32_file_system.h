// The tool's file-system seam on Windows.
#pragma once

#include <cstddef>
#include <string>

#include "file_system.h"

namespace tolvare {

// The real file system on Windows, through the Win32 API: native names
// (drive letters, network shares), letter case left to the system. A file
// is open with the others' reading, writing and deletion allowed, so that
// the commands of a run can still erase and pack it. Refusals that have no
// errno value of their own come as the nearest one (a file another program
// holds: EBUSY). The lock is a byte-range lock far past the file's end,
// which leaves the file itself readable; taken again, it is held already.
class Win32FileSystem : public FileSystem {
 public:
  Win32FileSystem() = default;
  // Lets go of the lock: the object lives as long as the run.
  ~Win32FileSystem() override;
  Win32FileSystem(const Win32FileSystem&) = delete;
  Win32FileSystem& operator=(const Win32FileSystem&) = delete;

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
  int facts_of(const std::string& path, bool follow, FileFacts& facts) override;
  int facts_of(Handle handle, FileFacts& facts) override;
  std::optional<std::string> environment_variable(const std::string& name) override;
  int make_directories(const std::string& path) override;
  int open_own_directory(const std::string& parent, const std::string& name, Handle& dir) override;
  int close_directory(Handle dir) override;
  int read_file_in(Handle dir, const std::string& name, std::size_t limit, std::string& bytes,
                   FileFacts& facts) override;
  int write_file_in(Handle dir, const std::string& name, std::string_view bytes) override;
  int remove_in(Handle dir, const std::string& name) override;
  int lock_in_until_exit(Handle dir, const std::string& name, bool wait) override;

 private:
  Handle lock_ = -1;
  bool locked_ = false;
};

}  // namespace tolvare

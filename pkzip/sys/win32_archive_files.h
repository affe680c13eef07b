// The archive's files on Windows (archive_files.h), through the Win32 API,
// with native names. Files are read with the others' reading, writing and
// deletion allowed. The archive's lock is a named mutex tied to the
// archive's full name: one who waits for it holds nothing open, since
// Windows refuses to replace a file that any process has open; the archive
// itself is held open, others allowed only to read it, until the new one
// replaces it. There are no permission bits: modes are 0666, or 0444 for a
// read-only file. A temporary file is hidden, since a leading dot hides
// nothing there, and set_mode makes it a plain file again. From its first
// temporary file on, a console event that ends the process (Ctrl-C,
// Ctrl-Break, the console closed, logoff, shutdown) first removes the
// temporary file made last, unless it has been renamed or removed; a
// process that is killed outright leaves it, and the next update of that
// archive removes it.
#pragma once

#include <string>

#include "archive_files.h"

namespace tolvare {

class Win32ArchiveFiles : public ArchiveFiles {
 public:
  Result<SystemError, std::vector<std::string>> list_directory(const std::string& path) override;
  Result<SystemError, FileFacts> facts(const std::string& path) override;
  Result<SystemError, FileFacts> own_facts(const std::string& path) override;
  Result<SystemError, std::string> final_target(const std::string& path) override;
  Result<SystemError, int> open_for_reading(const std::string& path) override;
  Result<SystemError, FileFacts> facts_of(int fd) override;
  Result<SystemError, std::size_t> read_at(int fd, std::uint64_t offset, void* buffer,
                                           std::size_t size) override;
  Result<SystemError, LockedFile> open_locked(const std::string& path) override;
  Result<SystemError, int> lock_directory(const std::string& path) override;
  SystemResult may_write(const std::string& path, int fd) override;
  Result<SystemError, int> create_temporary(const std::string& path) override;
  bool is_temporary_name(const std::string& archive_leaf, const std::string& name) override;
  SystemResult write_at(int fd, std::uint64_t offset, const void* data, std::size_t size) override;
  SystemResult truncate(int fd, std::uint64_t size) override;
  SystemResult set_mode(int fd, unsigned mode) override;
  SystemResult sync(int fd) override;
  SystemResult close(int fd) override;
  SystemResult rename(const std::string& from, const std::string& to) override;
  SystemResult remove(const std::string& path) override;
  SystemResult sync_directory(const std::string& path) override;

 private:
  // Closes the locked archive's own handle, which must go before the file
  // can be replaced or removed; its lock stays until close(fd).
  void let_go_of_locked(const std::string& path);

  int locked_fd_ = -1;
  bool locked_open_ = false;  // the handle locked_fd_ is still open
  std::string locked_path_;
  void* lock_ = nullptr;  // the mutex
};

}  // namespace tolvare

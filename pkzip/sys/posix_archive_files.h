// The archive's files on a POSIX system (archive_files.h). From its first
// temporary file on, or from the lock on an archive that open_locked made,
// a signal that ends the process first removes the temporary file made
// last, unless it has been renamed or removed, and the archive open_locked
// made, unless a rename has replaced it or it has been removed
// (posix_ending_signals.h). SIGKILL, which nothing can catch, leaves the
// temporary file behind, but the archive beside it as it was (an archive
// the run made stays an empty file, which an update takes for no archive),
// and the next update of that archive removes the temporary file.
#pragma once

#include "archive_files.h"

namespace tolvare {

class PosixArchiveFiles : public ArchiveFiles {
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
};

}  // namespace tolvare

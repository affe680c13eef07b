// The archiver's seam on a POSIX system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "archiver_system.h"

namespace tolvare {

// The real system, each interface of the seam. From its first temporary
// file on, or from the lock on an archive that open_locked made, a signal
// whose default action ends the process (every one but SIGKILL, SIGCHLD,
// SIGCONT, SIGURG, SIGWINCH and the stop signals; the real-time ones too),
// unless it was ignored or handled when the process started, first removes
// the temporary file made last, unless it has been renamed or removed, and
// the archive open_locked made, unless a rename has replaced it or it has
// been removed, and then ends the process as the signal would have. Not
// SIGKILL, which nothing can catch: it leaves the temporary file behind,
// but the archive beside it as it was (an archive the run made stays an
// empty file, which an update takes for no archive), and the next update
// of that archive removes the temporary file.
class PosixArchiverSystem : public ArchiveFiles,
                            public CacheFiles,
                            public HelperProcesses,
                            public Machine,
                            public Environment {
 public:
  // The whole seam, each of its interfaces this one object.
  operator ArchiverSystem() { return {names(), *this, *this, *this, *this, *this}; }
  // What DOS-style names resolve through: the POSIX calls' one lookup.
  NameLookup& names();

  // The archive's files. facts_of() and close() serve the cache's too.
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
  Result<SystemError, TemporaryFile> create_temporary(const std::string& beside) override;
  bool is_temporary_name(const std::string& archive_leaf, const std::string& name) override;
  SystemResult write_at(int fd, std::uint64_t offset, const void* data, std::size_t size) override;
  SystemResult truncate(int fd, std::uint64_t size) override;
  SystemResult set_mode(int fd, unsigned mode) override;
  SystemResult sync(int fd) override;
  SystemResult close(int fd) override;
  SystemResult rename(const std::string& from, const std::string& to) override;
  SystemResult remove(const std::string& path) override;
  SystemResult sync_directory(const std::string& path) override;

  // The cache's files.
  Result<SystemError, int> open_directory(const std::string& path) override;
  Result<SystemError, int> open_subdirectory(int dir, const std::string& name) override;
  Result<SystemError, std::vector<TimedEntry>> list_timed(int dir) override;
  Result<SystemError, OpenPack> open_pack(int dir, const std::string& name) override;
  SystemResult read_pack(int fd, std::uint64_t offset, void* buffer, std::size_t size) override;
  Result<SystemError, int> create_pack(int dir, const std::string& name) override;
  SystemResult write_pack(int fd, std::uint64_t offset,
                          std::span<const unsigned char> bytes) override;
  SystemResult rename_entry(int dir, const std::string& from, const std::string& to) override;
  SystemResult remove_entry(int dir, const std::string& name) override;

  std::unique_ptr<StartedHelper> start_helper(Body body) override;

  unsigned usable_cores() override;
  // The signals that end the process are never delivered to a thread this
  // starts, so the one that made the temporary file handles them; the
  // thread has a stack of 1 MB, whatever RLIMIT_STACK says.
  std::thread start(std::function<void()> body) override;
  bool memory_available(std::uint64_t bytes) override;
  void give_back_free_memory() override;
  bool memory_limited() override;
  bool share_one_heap(std::size_t mapped_from) override;

  std::optional<std::string> environment_variable(const std::string& name) override;
};

}  // namespace tolvare

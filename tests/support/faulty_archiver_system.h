// The archiver's real POSIX seam with chosen calls made to fail, for the
// tests of what a failing call becomes: the archive's files and the
// cache's. A test can also change the disk as a file is opened (a file
// that changes, or is swapped for a link, after it was chosen), watch the
// calls as they are made, give the cache a root of its own, refuse
// helpers or change what they run, and give less memory. Calls may come
// from several threads.
#pragma once

#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "posix_archiver_system.h"

namespace tolvare::testing {

class FaultyArchiverSystem : public PosixArchiverSystem {
 public:
  enum class Call {
    // The archive's files.
    kListDirectory,
    kOpenForReading,
    kReadAt,
    kOpenLocked,
    kLockDirectory,
    kMayWrite,
    kCreateTemporary,
    kWriteAt,
    kTruncate,
    kSetMode,
    kSync,
    kClose,
    kRename,
    kSyncDirectory,
    // The cache's files.
    kOpenSubdirectory,
    kListTimed,
    kOpenPack,
    kReadPack,
    kCreatePack,
    kWritePack,
    kRenameEntry,
    kRemoveEntry,
  };

  struct Fault {
    Call call;
    std::string path_part;  // in the path (or the name in the cache) the call is about
    int error = 0;          // the errno given
    int from = 1;           // the first of the calls it matches (counting from 1) that fails
    int until = INT_MAX;    // the last one
  };

  explicit FaultyArchiverSystem(std::vector<Fault> faults = {}) : faults_(std::move(faults)) {}

  // The call's name on the seam, for a test's messages.
  static const char* name_of(Call call) {
    static const char* const kNames[] = {"list_directory",
                                         "open_for_reading",
                                         "read_at",
                                         "open_locked",
                                         "lock_directory",
                                         "may_write",
                                         "create_temporary",
                                         "write_at",
                                         "truncate",
                                         "set_mode",
                                         "sync",
                                         "close",
                                         "rename",
                                         "sync_directory",
                                         "open_subdirectory",
                                         "list_timed",
                                         "open_pack",
                                         "read_pack",
                                         "create_pack",
                                         "write_pack",
                                         "rename_entry",
                                         "remove_entry"};
    return kNames[static_cast<int>(call)];
  }

  // One more fault, after those given.
  void add(Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(std::move(fault));
  }

  // Whether a fault has failed a call.
  bool struck() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return struck_;
  }
  // How many calls of the kind were made.
  int calls(Call call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = calls_.find(call);
    return it == calls_.end() ? 0 : it->second;
  }

  // Given as XDG_CACHE_HOME, no other variable set; unset: the real
  // environment.
  std::optional<std::string> cache_home;
  // Whether helpers are refused, as where the system gives no process.
  bool no_helpers = false;
  // What each helper runs in place of the body it is given; unset: that body.
  std::function<Body(Body body)> helper_body;
  // The memory left: memory_available() says whether the bytes fit in it;
  // unset: the system's answer.
  std::optional<std::uint64_t> memory_left;
  // Called with the path before each open_for_reading.
  std::function<void(const std::string& path)> before_opening;
  // Called as each call is made, with the path or name it is about.
  std::function<void(Call call, const std::string& path)> watch;
  std::optional<std::string> environment_variable(const std::string& name) override {
    if (!cache_home) return PosixArchiverSystem::environment_variable(name);
    if (name == "XDG_CACHE_HOME") return cache_home;
    return std::nullopt;
  }

  std::unique_ptr<StartedHelper> start_helper(Body body) override {
    if (no_helpers) return nullptr;
    return PosixArchiverSystem::start_helper(helper_body ? helper_body(std::move(body))
                                                         : std::move(body));
  }
  bool memory_available(std::uint64_t bytes) override {
    return memory_left ? bytes < *memory_left : PosixArchiverSystem::memory_available(bytes);
  }

  int list_directory(const std::string& path, std::vector<std::string>& names) override {
    if (int error = fault(Call::kListDirectory, path)) return error;
    return PosixArchiverSystem::list_directory(path, names);
  }
  int open_for_reading(const std::string& path, int& fd) override {
    if (int error = fault(Call::kOpenForReading, path)) return error;
    if (before_opening) before_opening(path);
    const int error = PosixArchiverSystem::open_for_reading(path, fd);
    return remember(error, fd, path);
  }
  int read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size,
              std::size_t& got) override {
    if (int error = fault(Call::kReadAt, path_of(fd))) return error;
    return PosixArchiverSystem::read_at(fd, offset, buffer, size, got);
  }
  int open_locked(const std::string& path, int& fd, bool& created) override {
    if (int error = fault(Call::kOpenLocked, path)) return error;
    const int error = PosixArchiverSystem::open_locked(path, fd, created);
    return remember(error, fd, path);
  }
  int lock_directory(const std::string& path, int& fd) override {
    if (int error = fault(Call::kLockDirectory, path)) return error;
    return PosixArchiverSystem::lock_directory(path, fd);
  }
  int may_write(const std::string& path, int fd) override {
    if (int error = fault(Call::kMayWrite, path)) return error;
    return PosixArchiverSystem::may_write(path, fd);
  }
  int create_temporary(const std::string& beside, std::string& path, int& fd) override {
    if (int error = fault(Call::kCreateTemporary, beside)) return error;
    const int error = PosixArchiverSystem::create_temporary(beside, path, fd);
    return remember(error, fd, path);
  }
  int write_at(int fd, std::uint64_t offset, const void* data, std::size_t size) override {
    if (int error = fault(Call::kWriteAt, path_of(fd))) return error;
    return PosixArchiverSystem::write_at(fd, offset, data, size);
  }
  int truncate(int fd, std::uint64_t size) override {
    if (int error = fault(Call::kTruncate, path_of(fd))) return error;
    return PosixArchiverSystem::truncate(fd, size);
  }
  int set_mode(int fd, unsigned mode) override {
    if (int error = fault(Call::kSetMode, path_of(fd))) return error;
    return PosixArchiverSystem::set_mode(fd, mode);
  }
  int sync(int fd) override {
    if (int error = fault(Call::kSync, path_of(fd))) return error;
    return PosixArchiverSystem::sync(fd);
  }
  // The descriptor is released whether or not the close fails.
  int close(int fd) override {
    const int failed = fault(Call::kClose, path_of(fd));
    const int error = PosixArchiverSystem::close(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paths_.erase(fd);
    }
    return failed ? failed : error;
  }
  // About the path replaced.
  int rename(const std::string& from, const std::string& to) override {
    if (int error = fault(Call::kRename, to)) return error;
    return PosixArchiverSystem::rename(from, to);
  }
  int sync_directory(const std::string& path) override {
    if (int error = fault(Call::kSyncDirectory, path)) return error;
    return PosixArchiverSystem::sync_directory(path);
  }

  int open_subdirectory(int dir, const std::string& name, int& sub) override {
    sub = -1;
    if (int error = fault(Call::kOpenSubdirectory, name)) return error;
    return PosixArchiverSystem::open_subdirectory(dir, name, sub);
  }
  int list_timed(int dir, std::vector<TimedEntry>& entries) override {
    if (int error = fault(Call::kListTimed, "")) return error;
    return PosixArchiverSystem::list_timed(dir, entries);
  }
  int open_pack(int dir, const std::string& name, int& fd, std::uint64_t& size) override {
    if (int error = fault(Call::kOpenPack, name)) return error;
    const int error = PosixArchiverSystem::open_pack(dir, name, fd, size);
    return remember(error, fd, name);
  }
  int read_pack(int fd, std::uint64_t offset, void* buffer, std::size_t size) override {
    if (int error = fault(Call::kReadPack, path_of(fd))) return error;
    return PosixArchiverSystem::read_pack(fd, offset, buffer, size);
  }
  int create_pack(int dir, const std::string& name, int& fd) override {
    fd = -1;
    if (int error = fault(Call::kCreatePack, name)) return error;
    const int error = PosixArchiverSystem::create_pack(dir, name, fd);
    return remember(error, fd, name);
  }
  int write_pack(int fd, std::uint64_t offset, std::span<const unsigned char> bytes) override {
    if (int error = fault(Call::kWritePack, path_of(fd))) return error;
    return PosixArchiverSystem::write_pack(fd, offset, bytes);
  }
  // About the name it is renamed to.
  int rename_entry(int dir, const std::string& from, const std::string& to) override {
    if (int error = fault(Call::kRenameEntry, to)) return error;
    return PosixArchiverSystem::rename_entry(dir, from, to);
  }
  int remove_entry(int dir, const std::string& name) override {
    if (int error = fault(Call::kRemoveEntry, name)) return error;
    return PosixArchiverSystem::remove_entry(dir, name);
  }

 private:
  // Counts the call: the errno of the fault it meets, or 0.
  int fault(Call call, const std::string& path) {
    if (watch) watch(call, path);
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_[call];
    for (std::size_t i = 0; i < faults_.size(); ++i) {
      const Fault& f = faults_[i];
      if (f.call != call || path.find(f.path_part) == std::string::npos) continue;
      const int n = ++matched_[i];
      if (n < f.from || n > f.until) continue;
      struck_ = true;
      return f.error;
    }
    return 0;
  }
  int remember(int error, int fd, const std::string& path) {
    if (error == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      paths_[fd] = path;
    }
    return error;
  }
  std::string path_of(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = paths_.find(fd);
    return it == paths_.end() ? std::string() : it->second;
  }

  std::vector<Fault> faults_;
  mutable std::mutex mutex_;
  std::map<Call, int> calls_;
  std::map<std::size_t, int> matched_;
  std::map<int, std::string> paths_;
  bool struck_ = false;
};

}  // namespace tolvare::testing

// The archiver's real POSIX seam, every interface of it in one object,
// with chosen calls made to fail, for the tests of what a failing call
// becomes: the archive's files and the cache's. A test can also change
// the disk as a file is opened (a file that changes, or is swapped for a
// link, after it was chosen), watch the calls as they are made, give the
// cache a root of its own, refuse helpers or change what they run, and
// give less memory. Calls may come from several threads.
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

class FaultyArchiverSystem : public ArchiveFiles,
                             public CacheFiles,
                             public HelperProcesses,
                             public Machine,
                             public Environment {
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

  // The whole seam, each of its interfaces this one object.
  operator ArchiverSystem() { return {names(), *this, *this, *this, *this, *this}; }
  NameLookup& names() { return real_.names(); }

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
    if (!cache_home) return real_.environment.environment_variable(name);
    if (name == "XDG_CACHE_HOME") return cache_home;
    return std::nullopt;
  }

  std::unique_ptr<StartedHelper> start_helper(Body body) override {
    if (no_helpers) return nullptr;
    return real_.helpers.start_helper(helper_body ? helper_body(std::move(body)) : std::move(body));
  }

  unsigned usable_cores() override { return real_.machine.usable_cores(); }
  std::thread start(std::function<void()> body) override {
    return real_.machine.start(std::move(body));
  }
  bool memory_available(std::uint64_t bytes) override {
    return memory_left ? bytes < *memory_left : real_.machine.memory_available(bytes);
  }
  void give_back_free_memory() override { real_.machine.give_back_free_memory(); }
  bool memory_limited() override { return real_.machine.memory_limited(); }
  bool share_one_heap(std::size_t mapped_from) override {
    return real_.machine.share_one_heap(mapped_from);
  }

  Result<SystemError, FileFacts> facts(const std::string& path) override {
    return real_.files.facts(path);
  }
  Result<SystemError, FileFacts> own_facts(const std::string& path) override {
    return real_.files.own_facts(path);
  }
  Result<SystemError, std::string> final_target(const std::string& path) override {
    return real_.files.final_target(path);
  }
  // Of the archive's files and the cache's alike.
  Result<SystemError, FileFacts> facts_of(int fd) override { return real_.files.facts_of(fd); }
  bool is_temporary_name(const std::string& archive_leaf, const std::string& name) override {
    return real_.files.is_temporary_name(archive_leaf, name);
  }
  SystemResult remove(const std::string& path) override { return real_.files.remove(path); }
  Result<SystemError, int> open_directory(const std::string& path) override {
    return real_.cache.open_directory(path);
  }

  Result<SystemError, std::vector<std::string>> list_directory(const std::string& path) override {
    if (SystemResult failed = fault(Call::kListDirectory, path); failed.failed()) {
      return failed.error();
    }
    return real_.files.list_directory(path);
  }
  Result<SystemError, int> open_for_reading(const std::string& path) override {
    if (SystemResult failed = fault(Call::kOpenForReading, path); failed.failed()) {
      return failed.error();
    }
    if (before_opening) before_opening(path);
    return remember(real_.files.open_for_reading(path), path);
  }
  Result<SystemError, std::size_t> read_at(int fd, std::uint64_t offset, void* buffer,
                                           std::size_t size) override {
    if (SystemResult failed = fault(Call::kReadAt, path_of(fd)); failed.failed()) {
      return failed.error();
    }
    return real_.files.read_at(fd, offset, buffer, size);
  }
  Result<SystemError, LockedFile> open_locked(const std::string& path) override {
    if (SystemResult failed = fault(Call::kOpenLocked, path); failed.failed()) {
      return failed.error();
    }
    Result<SystemError, LockedFile> locked = real_.files.open_locked(path);
    if (locked.succeeded()) remember(locked.value().fd, path);
    return locked;
  }
  Result<SystemError, int> lock_directory(const std::string& path) override {
    if (SystemResult failed = fault(Call::kLockDirectory, path); failed.failed()) {
      return failed.error();
    }
    return real_.files.lock_directory(path);
  }
  SystemResult may_write(const std::string& path, int fd) override {
    if (SystemResult failed = fault(Call::kMayWrite, path); failed.failed()) return failed;
    return real_.files.may_write(path, fd);
  }
  Result<SystemError, int> create_temporary(const std::string& path) override {
    if (SystemResult failed = fault(Call::kCreateTemporary, path); failed.failed()) {
      return failed.error();
    }
    return remember(real_.files.create_temporary(path), path);
  }
  SystemResult write_at(int fd, std::uint64_t offset, const void* data, std::size_t size) override {
    if (SystemResult failed = fault(Call::kWriteAt, path_of(fd)); failed.failed()) return failed;
    return real_.files.write_at(fd, offset, data, size);
  }
  SystemResult truncate(int fd, std::uint64_t size) override {
    if (SystemResult failed = fault(Call::kTruncate, path_of(fd)); failed.failed()) return failed;
    return real_.files.truncate(fd, size);
  }
  SystemResult set_mode(int fd, unsigned mode) override {
    if (SystemResult failed = fault(Call::kSetMode, path_of(fd)); failed.failed()) return failed;
    return real_.files.set_mode(fd, mode);
  }
  SystemResult sync(int fd) override {
    if (SystemResult failed = fault(Call::kSync, path_of(fd)); failed.failed()) return failed;
    return real_.files.sync(fd);
  }
  // The descriptor is released whether or not the close fails.
  SystemResult close(int fd) override {
    SystemResult failed = fault(Call::kClose, path_of(fd));
    SystemResult closed = real_.files.close(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paths_.erase(fd);
    }
    return failed.failed() ? failed : closed;
  }
  // About the path replaced.
  SystemResult rename(const std::string& from, const std::string& to) override {
    if (SystemResult failed = fault(Call::kRename, to); failed.failed()) return failed;
    return real_.files.rename(from, to);
  }
  SystemResult sync_directory(const std::string& path) override {
    if (SystemResult failed = fault(Call::kSyncDirectory, path); failed.failed()) return failed;
    return real_.files.sync_directory(path);
  }

  Result<SystemError, int> open_subdirectory(int dir, const std::string& name) override {
    if (SystemResult failed = fault(Call::kOpenSubdirectory, name); failed.failed()) {
      return failed.error();
    }
    return real_.cache.open_subdirectory(dir, name);
  }
  Result<SystemError, std::vector<TimedEntry>> list_timed(int dir) override {
    if (SystemResult failed = fault(Call::kListTimed, ""); failed.failed()) return failed.error();
    return real_.cache.list_timed(dir);
  }
  Result<SystemError, OpenPack> open_pack(int dir, const std::string& name) override {
    if (SystemResult failed = fault(Call::kOpenPack, name); failed.failed()) return failed.error();
    Result<SystemError, OpenPack> opened = real_.cache.open_pack(dir, name);
    if (opened.succeeded()) remember(opened.value().fd, name);
    return opened;
  }
  SystemResult read_pack(int fd, std::uint64_t offset, void* buffer, std::size_t size) override {
    if (SystemResult failed = fault(Call::kReadPack, path_of(fd)); failed.failed()) return failed;
    return real_.cache.read_pack(fd, offset, buffer, size);
  }
  Result<SystemError, int> create_pack(int dir, const std::string& name) override {
    if (SystemResult failed = fault(Call::kCreatePack, name); failed.failed()) {
      return failed.error();
    }
    return remember(real_.cache.create_pack(dir, name), name);
  }
  SystemResult write_pack(int fd, std::uint64_t offset,
                          std::span<const unsigned char> bytes) override {
    if (SystemResult failed = fault(Call::kWritePack, path_of(fd)); failed.failed()) return failed;
    return real_.cache.write_pack(fd, offset, bytes);
  }
  // About the name it is renamed to.
  SystemResult rename_entry(int dir, const std::string& from, const std::string& to) override {
    if (SystemResult failed = fault(Call::kRenameEntry, to); failed.failed()) return failed;
    return real_.cache.rename_entry(dir, from, to);
  }
  SystemResult remove_entry(int dir, const std::string& name) override {
    if (SystemResult failed = fault(Call::kRemoveEntry, name); failed.failed()) return failed;
    return real_.cache.remove_entry(dir, name);
  }

 private:
  // Counts the call: fails with the errno of the fault it meets.
  SystemResult fault(Call call, const std::string& path) {
    if (watch) watch(call, path);
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_[call];
    for (std::size_t i = 0; i < faults_.size(); ++i) {
      const Fault& f = faults_[i];
      if (f.call != call || path.find(f.path_part) == std::string::npos) continue;
      const int n = ++matched_[i];
      if (n < f.from || n > f.until) continue;
      struck_ = true;
      return SystemError{f.error};
    }
    return SystemResult::success();
  }
  // The path of the descriptor an open gave.
  Result<SystemError, int> remember(Result<SystemError, int> opened, const std::string& path) {
    if (opened.succeeded()) remember(opened.value(), path);
    return opened;
  }
  void remember(int fd, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_[fd] = path;
  }
  std::string path_of(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = paths_.find(fd);
    return it == paths_.end() ? std::string() : it->second;
  }

  PosixArchiverSystem real_;
  std::vector<Fault> faults_;
  mutable std::mutex mutex_;
  std::map<Call, int> calls_;
  std::map<std::size_t, int> matched_;
  std::map<int, std::string> paths_;
  bool struck_ = false;
};

}  // namespace tolvare::testing

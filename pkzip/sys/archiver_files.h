// The archiver's seam to the system: files, the archive's lock, the
// temporary file, the ending signals, threads and cores, behind one
// interface so that tests can make any single call fail (a full disk, an
// unreadable file, a rename refused).
//
// Every call returns 0 or the errno of its failure. Descriptors are small
// numbers of the seam's own; reads and writes name their offset, so one
// descriptor serves random access and a plain front-to-back read alike.
// Name resolution (dos_names.h) looks up names through the same seam. The
// stream cache's calls (stream_cache.h), at the end, may be made from
// several threads at once; the others only from one at a time.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dos_names.h"
#include "thread_starter.h"

namespace tolvare {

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

// One name in a directory as the stream cache's upkeep sees it: what the
// name itself is, not where a link there leads.
struct TimedEntry {
  std::string name;
  bool regular = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // nanoseconds since the epoch
  bool owned = false;         // owned by the process's effective user
};

// A copy of the archiver's process, started to run work that may end a
// process when memory runs out (a library that calls exit() or writes
// through a null pointer when an allocation fails), so that it cannot end
// the archiver itself. It answers each request with what its `serve` gives
// for it, in its own memory; one thread asks it at a time.
class HelperProcess {
 public:
  using Serve = std::function<std::vector<unsigned char>(std::span<const unsigned char> request)>;
  // Ends the helper (it sees the end of its requests) and waits for it.
  virtual ~HelperProcess() = default;
  // The answer to `request`; false when the helper has ended (it failed,
  // or was killed), and from then on.
  virtual bool ask(std::span<const unsigned char> request, std::vector<unsigned char>& answer) = 0;
};

class ArchiverFiles : public NameLookup, public ThreadStarter {
 private:
  static int unsupported(const std::string&) { return ENOSYS; }

 public:
  // The names in directory `path`, without `.` and `..`, in no order.
  virtual int list_directory(const std::string& path, std::vector<std::string>& names) = 0;
  // What `path` names, following symbolic links.
  virtual int facts(const std::string& path, FileFacts& facts) = 0;
  // What `path` itself is, not following a link there.
  virtual int own_facts(const std::string& path, FileFacts& facts) = 0;
  // Where the symbolic links at `path` lead in the end: the last link's
  // target, whether or not it exists; `path` itself when it is no link.
  virtual int final_target(const std::string& path, std::string& target) = 0;

  // A regular file, for reading; anything else there now (a file can be
  // changed since it was chosen) is refused at once: EISDIR for a
  // directory, EINVAL for a FIFO, a device or a socket.
  virtual int open_for_reading(const std::string& path, int& fd) = 0;
  // What the open file is.
  virtual int facts_of(int fd, FileFacts& facts) = 0;
  // Up to `size` bytes from `offset`; `got` is 0 only at the end of the file.
  virtual int read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size,
                      std::size_t& got) = 0;

  // Opens the archive `path` for reading, making it an empty file (mode
  // new_file_mode(), and writable by its owner whatever the umask) when
  // there is none, and holds an exclusive lock on it
  // that another process waits for: from then on it is the file at `path`
  // until it is closed. `created` says whether this call made it.
  virtual int open_locked(const std::string& path, int& fd, bool& created) = 0;
  // Holds an exclusive lock on the directory `path` itself, which another
  // process waits for, until close(fd): what makes a new archive's name one
  // in DOS terms while a run looks for it and makes it. `fd` is -1 where the
  // file system itself ignores letter case and no lock is needed.
  virtual int lock_directory(const std::string& path, int& fd) = 0;
  // Whether this process may change the archive `path`, open as `fd`: 0,
  // or why not (EACCES: no write permission; EPERM: immutable or append
  // only; EROFS: a read-only file system).
  virtual int may_write(const std::string& path, int fd) = 0;

  // A new, empty file in the directory of `beside`, named `.NAME.XXXXXX`
  // after it and readable and writable by its owner only.
  virtual int create_temporary(const std::string& beside, std::string& path, int& fd) = 0;
  // Whether `name` is one that create_temporary gives beside `archive_leaf`.
  virtual bool is_temporary_name(const std::string& archive_leaf, const std::string& name) = 0;
  // Writes all of `data` at `offset`.
  virtual int write_at(int fd, std::uint64_t offset, const void* data, std::size_t size) = 0;
  // Cuts the file to `size` bytes.
  virtual int truncate(int fd, std::uint64_t size) = 0;
  virtual int set_mode(int fd, unsigned mode) = 0;
  // Forces what was written onto the disk.
  virtual int sync(int fd) = 0;
  virtual int close(int fd) = 0;

  // Replaces `to` by `from` in one step.
  virtual int rename(const std::string& from, const std::string& to) = 0;
  virtual int remove(const std::string& path) = 0;
  // Makes a rename into the directory that holds `path` durable. A file
  // system that cannot sync a directory at all (EINVAL) is no failure.
  virtual int sync_directory(const std::string& path) = 0;

  // The permission bits of a newly created file: 0666 less the umask.
  virtual unsigned new_file_mode() = 0;

  // How many cores this process may run on.
  virtual unsigned usable_cores() = 0;

  // The stream cache's calls. A seam that does not give them (these
  // defaults) has no cache: pkzip works as without one.
  //
  // The value of the environment variable `name`; nullopt when it is unset.
  virtual std::optional<std::string> environment_variable(const std::string& name) {
    (void)name;
    return std::nullopt;
  }
  // Opens the directory `path` as `dir` (a link there is followed), making
  // it first, for its owner only, where it is missing and its parent is
  // there; the calls below name files in it; close() lets go of it.
  virtual int open_directory(const std::string& path, int& dir) {
    dir = -1;
    return unsupported(path);
  }
  // Opens the directory `name` in `dir` as `sub`, making it first, for its
  // owner only, where the name is free. A link at `name` is not followed
  // (ELOOP), and anything but a directory there is refused (ENOTDIR).
  virtual int open_subdirectory(int dir, const std::string& name, int& sub) {
    (void)dir;
    sub = -1;
    return unsupported(name);
  }
  // The names in `dir` (without `.` and `..`), each with what it is itself.
  virtual int list_timed(int dir, std::vector<TimedEntry>& entries) {
    (void)dir;
    entries.clear();
    return ENOSYS;
  }
  // The bytes of the regular file `name` in `dir` and its modification
  // time, when it holds at most `limit` bytes (EFBIG when more). A link at
  // `name` is not followed (ELOOP), and nothing else than a regular file is
  // opened far enough to wait on it.
  virtual int read_small_file(int dir, const std::string& name, std::size_t limit,
                              std::vector<unsigned char>& bytes, std::int64_t& mtime_ns) {
    (void)dir;
    (void)limit;
    (void)bytes;
    (void)mtime_ns;
    return unsupported(name);
  }
  // Puts a file holding `bytes` at `name` in `dir` in one step: it is
  // written under a temporary name there (`.tmp-` and six characters),
  // readable and writable by its owner only, and renamed over `name`. A
  // reader of `name` sees the old file or the new one whole, never a part.
  // On a failure no temporary file is left, unless the process is killed.
  virtual int replace_file(int dir, const std::string& name, std::span<const unsigned char> bytes) {
    (void)dir;
    (void)bytes;
    return unsupported(name);
  }
  // Sets the modification time of `name` in `dir` itself (not a link's
  // target) to now.
  virtual int touch(int dir, const std::string& name) {
    (void)dir;
    return unsupported(name);
  }
  // Removes the name `name` from `dir` (never a directory).
  virtual int remove_entry(int dir, const std::string& name) {
    (void)dir;
    return unsupported(name);
  }

  // A helper process that answers with `serve`; nullptr when the system
  // gives no process (or the seam has none: Windows, whose build has no
  // cache). Start helpers while no other thread runs: the helper is a copy
  // of the calling thread alone. It takes the ending signals at their
  // default action, removing nothing, and makes no core file.
  virtual std::unique_ptr<HelperProcess> start_helper(HelperProcess::Serve serve) {
    (void)serve;
    return nullptr;
  }

  // start(): the signals that end the process are never delivered to a
  // thread it starts, so the one that made the temporary file handles them;
  // the thread has a stack of 1 MB, whatever RLIMIT_STACK says.
};

// The real file system. From its first temporary file on, or from the
// lock on an archive that open_locked made, a signal whose default action
// ends the process (every one but SIGKILL, SIGCHLD, SIGCONT, SIGURG,
// SIGWINCH and the stop signals; the real-time ones too), unless it was
// ignored or handled when the process started, first removes the temporary
// file made last, unless it has been renamed or removed, and the archive
// open_locked made, unless a rename has replaced it or it has been removed,
// and then ends the process as the signal would have. Not SIGKILL, which nothing can catch: it
// leaves the temporary file behind, but the archive beside it as it was (an archive the run made
// stays an empty file, which an update takes for no archive), and the next update of that archive
// removes the temporary file.
class PosixArchiverFiles : public ArchiverFiles {
 public:
  std::optional<std::string> current_directory() override;
  Kind kind(const std::string& path) override;
  std::vector<std::string> entries(const std::string& path) override;

  int list_directory(const std::string& path, std::vector<std::string>& names) override;
  int facts(const std::string& path, FileFacts& facts) override;
  int own_facts(const std::string& path, FileFacts& facts) override;
  int final_target(const std::string& path, std::string& target) override;
  int open_for_reading(const std::string& path, int& fd) override;
  int facts_of(int fd, FileFacts& facts) override;
  int read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size,
              std::size_t& got) override;
  int open_locked(const std::string& path, int& fd, bool& created) override;
  int lock_directory(const std::string& path, int& fd) override;
  int may_write(const std::string& path, int fd) override;
  int create_temporary(const std::string& beside, std::string& path, int& fd) override;
  bool is_temporary_name(const std::string& archive_leaf, const std::string& name) override;
  int write_at(int fd, std::uint64_t offset, const void* data, std::size_t size) override;
  int truncate(int fd, std::uint64_t size) override;
  int set_mode(int fd, unsigned mode) override;
  int sync(int fd) override;
  int close(int fd) override;
  int rename(const std::string& from, const std::string& to) override;
  int remove(const std::string& path) override;
  int sync_directory(const std::string& path) override;
  unsigned new_file_mode() override;
  unsigned usable_cores() override;
  std::optional<std::string> environment_variable(const std::string& name) override;
  int open_directory(const std::string& path, int& dir) override;
  int open_subdirectory(int dir, const std::string& name, int& sub) override;
  int list_timed(int dir, std::vector<TimedEntry>& entries) override;
  int read_small_file(int dir, const std::string& name, std::size_t limit,
                      std::vector<unsigned char>& bytes, std::int64_t& mtime_ns) override;
  int replace_file(int dir, const std::string& name, std::span<const unsigned char> bytes) override;
  int touch(int dir, const std::string& name) override;
  int remove_entry(int dir, const std::string& name) override;
  std::unique_ptr<HelperProcess> start_helper(HelperProcess::Serve serve) override;
  std::thread start(std::function<void()> body) override;
  bool memory_available(std::uint64_t bytes) override;
};

// The real file system on Windows, through the Win32 API, with native
// names. Files are read with the others' reading, writing and deletion
// allowed. The archive's lock is a named mutex tied to the archive's full
// name: one who waits for it holds nothing open, since Windows refuses to
// replace a file that any process has open; the archive itself is held
// open, others allowed only to read it, until the new one replaces it.
// There are no permission bits: modes are 0666, or 0444 for a read-only
// file. A temporary file is hidden, since a leading dot hides nothing
// there, and set_mode makes it a plain file again. From its first
// temporary file on, a
// console event that ends the process (Ctrl-C, Ctrl-Break, the console
// closed, logoff, shutdown) first removes the temporary file made last,
// unless it has been renamed or removed; a process that is killed outright
// leaves it, and the next update of that archive removes it.
class Win32ArchiverFiles : public ArchiverFiles {
 public:
  std::optional<std::string> current_directory() override;
  Kind kind(const std::string& path) override;
  std::vector<std::string> entries(const std::string& path) override;
  bool has_drives() override { return true; }

  int list_directory(const std::string& path, std::vector<std::string>& names) override;
  int facts(const std::string& path, FileFacts& facts) override;
  int own_facts(const std::string& path, FileFacts& facts) override;
  int final_target(const std::string& path, std::string& target) override;
  int open_for_reading(const std::string& path, int& fd) override;
  int facts_of(int fd, FileFacts& facts) override;
  int read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size,
              std::size_t& got) override;
  int open_locked(const std::string& path, int& fd, bool& created) override;
  int lock_directory(const std::string& path, int& fd) override;
  int may_write(const std::string& path, int fd) override;
  int create_temporary(const std::string& beside, std::string& path, int& fd) override;
  bool is_temporary_name(const std::string& archive_leaf, const std::string& name) override;
  int write_at(int fd, std::uint64_t offset, const void* data, std::size_t size) override;
  int truncate(int fd, std::uint64_t size) override;
  int set_mode(int fd, unsigned mode) override;
  int sync(int fd) override;
  int close(int fd) override;
  int rename(const std::string& from, const std::string& to) override;
  int remove(const std::string& path) override;
  int sync_directory(const std::string& path) override;
  unsigned new_file_mode() override;
  unsigned usable_cores() override;
  std::thread start(std::function<void()> body) override;
  bool memory_available(std::uint64_t bytes) override;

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

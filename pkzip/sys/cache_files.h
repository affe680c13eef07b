// The stream cache's few calls on the archiver's seam: a directory of its
// own, small files in it read and replaced whole, their times, and their
// upkeep. A seam that does not give them (these defaults) has no cache:
// pkzip works as without one. They may be made from several threads at
// once, and return 0 or the errno of their failure.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tolvare {

// One name in a directory as the stream cache's upkeep sees it: what the
// name itself is, not where a link there leads.
struct TimedEntry {
  std::string name;
  bool regular = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // nanoseconds since the epoch
  bool owned = false;         // owned by the process's effective user
};

class CacheFiles {
 private:
  static int unsupported(const std::string&) { return ENOSYS; }

 public:
  virtual ~CacheFiles() = default;

  // Opens the directory `path` as `dir` (a link there is followed), making
  // it first, for its owner only, where it is missing and its parent is
  // there; the calls below name files in it; close() (archive_files.h)
  // lets go of it.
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
};

}  // namespace tolvare

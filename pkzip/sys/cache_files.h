// The cache's files, on the archiver's seam: a directory of its own, pack
// files in it (made under a temporary name, written, renamed into place;
// opened and read at an offset), a listing with each name's facts, and
// removal. A seam that does not give them (these defaults) has no
// cache: pkzip works as without one. They may be made from several threads
// at once, and return 0 or the errno of their failure.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "file_facts.h"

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
  // there; the calls below name files in it; close() lets go of it.
  [[nodiscard]] virtual int open_directory(const std::string& path, int& dir) {
    dir = -1;
    return unsupported(path);
  }
  // Opens the directory `name` in `dir` as `sub`, making it first, for its
  // owner only, where the name is free. A link at `name` is not followed
  // (ELOOP), and anything but a directory there is refused (ENOTDIR).
  [[nodiscard]] virtual int open_subdirectory(int dir, const std::string& name, int& sub) {
    (void)dir;
    sub = -1;
    return unsupported(name);
  }
  // The names in `dir` (without `.` and `..`), each with what it is itself.
  [[nodiscard]] virtual int list_timed(int dir, std::vector<TimedEntry>& entries) {
    (void)dir;
    entries.clear();
    return ENOSYS;
  }
  // What the open directory or pack `fd` is.
  [[nodiscard]] virtual int facts_of(int fd, FileFacts& facts) {
    (void)fd;
    (void)facts;
    return ENOSYS;
  }
  // Opens the regular file `name` in `dir` for reading as `fd`, with its
  // size. A link at `name` is not followed (ELOOP), and nothing else than a
  // regular file is opened far enough to wait on it (EINVAL). While `fd`
  // is open the file stays readable, even once its name is removed.
  [[nodiscard]] virtual int open_pack(int dir, const std::string& name, int& fd,
                                      std::uint64_t& size) {
    (void)dir;
    fd = -1;
    size = 0;
    return unsupported(name);
  }
  // Reads `size` bytes at `offset` of `fd` into `buffer`, all of them
  // (EIO when the file ends before).
  [[nodiscard]] virtual int read_pack(int fd, std::uint64_t offset, void* buffer,
                                      std::size_t size) {
    (void)fd;
    (void)offset;
    (void)buffer;
    (void)size;
    return ENOSYS;
  }
  // Makes the new, empty file `name` in `dir`, readable and writable by
  // its owner only, open for writing and reading as `fd`: EEXIST when the
  // name is taken, whatever it is (a link there is not followed).
  [[nodiscard]] virtual int create_pack(int dir, const std::string& name, int& fd) {
    (void)dir;
    fd = -1;
    return unsupported(name);
  }
  // Writes all of `bytes` at `offset` of `fd`.
  [[nodiscard]] virtual int write_pack(int fd, std::uint64_t offset,
                                       std::span<const unsigned char> bytes) {
    (void)fd;
    (void)offset;
    (void)bytes;
    return ENOSYS;
  }
  // Renames `from` in `dir` to `to` there, in place of what `to` names.
  [[nodiscard]] virtual int rename_entry(int dir, const std::string& from, const std::string& to) {
    (void)dir;
    (void)to;
    return unsupported(from);
  }
  // Removes the name `name` from `dir` (never a directory).
  [[nodiscard]] virtual int remove_entry(int dir, const std::string& name) {
    (void)dir;
    return unsupported(name);
  }
  // Lets go of a directory or a pack opened by the calls above.
  [[nodiscard]] virtual int close(int fd) {
    (void)fd;
    return ENOSYS;
  }
};

}  // namespace tolvare

// The cache's files, on the archiver's seam: a directory of its own, pack
// files in it (made under a temporary name, written, renamed into place;
// opened and read at an offset), a listing with each name's facts, and
// removal. A seam that does not give them (these defaults) has no
// cache: pkzip works as without one. They may be made from several threads
// at once, and give a result (result.h), its failure the errno.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "file_facts.h"
#include "result.h"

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

// A pack opened by open_pack.
struct OpenPack {
  int fd = -1;
  std::uint64_t size = 0;
};

class CacheFiles {
 private:
  static SystemError unsupported() { return SystemError{ENOSYS}; }

 public:
  virtual ~CacheFiles() = default;

  // Opens the directory `path` (a link there is followed), making it
  // first, for its owner only, where it is missing and its parent is
  // there; the calls below name files in it; close() lets go of it.
  [[nodiscard]] virtual Result<SystemError, int> open_directory(const std::string& path) {
    (void)path;
    return unsupported();
  }
  // Opens the directory `name` in `dir`, making it first, for its owner
  // only, where the name is free. A link at `name` is not followed
  // (ELOOP), and anything but a directory there is refused (ENOTDIR).
  [[nodiscard]] virtual Result<SystemError, int> open_subdirectory(int dir,
                                                                   const std::string& name) {
    (void)dir;
    (void)name;
    return unsupported();
  }
  // The names in `dir` (without `.` and `..`), each with what it is itself.
  [[nodiscard]] virtual Result<SystemError, std::vector<TimedEntry>> list_timed(int dir) {
    (void)dir;
    return unsupported();
  }
  // What the open directory or pack `fd` is.
  [[nodiscard]] virtual Result<SystemError, FileFacts> facts_of(int fd) {
    (void)fd;
    return unsupported();
  }
  // Opens the regular file `name` in `dir` for reading, with its size. A
  // link at `name` is not followed (ELOOP), and nothing else than a
  // regular file is opened far enough to wait on it (EINVAL). While it is
  // open the file stays readable, even once its name is removed.
  [[nodiscard]] virtual Result<SystemError, OpenPack> open_pack(int dir, const std::string& name) {
    (void)dir;
    (void)name;
    return unsupported();
  }
  // Reads `size` bytes at `offset` of `fd` into `buffer`, all of them
  // (EIO when the file ends before).
  [[nodiscard]] virtual SystemResult read_pack(int fd, std::uint64_t offset, void* buffer,
                                               std::size_t size) {
    (void)fd;
    (void)offset;
    (void)buffer;
    (void)size;
    return unsupported();
  }
  // Makes the new, empty file `name` in `dir`, readable and writable by
  // its owner only, open for writing and reading: EEXIST when the name is
  // taken, whatever it is (a link there is not followed).
  [[nodiscard]] virtual Result<SystemError, int> create_pack(int dir, const std::string& name) {
    (void)dir;
    (void)name;
    return unsupported();
  }
  // Writes all of `bytes` at `offset` of `fd`.
  [[nodiscard]] virtual SystemResult write_pack(int fd, std::uint64_t offset,
                                                std::span<const unsigned char> bytes) {
    (void)fd;
    (void)offset;
    (void)bytes;
    return unsupported();
  }
  // Renames `from` in `dir` to `to` there, in place of what `to` names.
  [[nodiscard]] virtual SystemResult rename_entry(int dir, const std::string& from,
                                                  const std::string& to) {
    (void)dir;
    (void)from;
    (void)to;
    return unsupported();
  }
  // Removes the name `name` from `dir` (never a directory).
  [[nodiscard]] virtual SystemResult remove_entry(int dir, const std::string& name) {
    (void)dir;
    (void)name;
    return unsupported();
  }
  // Lets go of a directory or a pack opened by the calls above.
  [[nodiscard]] virtual SystemResult close(int fd) {
    (void)fd;
    return unsupported();
  }
};

}  // namespace tolvare

// The archive's files, on the archiver's seam: the files it reads, the
// archive itself and its lock, and the temporary file that replaces it.
//
// Every call gives a result (result.h), its failure the errno. Descriptors are small
// numbers of the seam's own; reads and writes name their offset, so one
// descriptor serves random access and a plain front-to-back read alike.
// Its calls are made from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file_facts.h"
#include "result.h"

namespace tolvare {

// The archive opened and locked by open_locked.
struct LockedFile {
  int fd = -1;
  bool created = false;  // whether the call made it
};

class ArchiveFiles {
 public:
  virtual ~ArchiveFiles() = default;

  // The names in directory `path`, without `.` and `..`, in no order.
  [[nodiscard]] virtual Result<SystemError, std::vector<std::string>> list_directory(
      const std::string& path) = 0;
  // What `path` names, following symbolic links.
  [[nodiscard]] virtual Result<SystemError, FileFacts> facts(const std::string& path) = 0;
  // What `path` itself is, not following a link there.
  [[nodiscard]] virtual Result<SystemError, FileFacts> own_facts(const std::string& path) = 0;
  // Where the symbolic links at `path` lead in the end: the last link's
  // target, whether or not it exists; `path` itself when it is no link.
  [[nodiscard]] virtual Result<SystemError, std::string> final_target(const std::string& path) = 0;

  // A regular file, for reading, as its descriptor; anything else there
  // now (a file can be changed since it was chosen) is refused at once:
  // EISDIR for a directory, EINVAL for a FIFO, a device or a socket.
  [[nodiscard]] virtual Result<SystemError, int> open_for_reading(const std::string& path) = 0;
  // What the open file is.
  [[nodiscard]] virtual Result<SystemError, FileFacts> facts_of(int fd) = 0;
  // Up to `size` bytes from `offset`: how many, 0 only at the end of the
  // file.
  [[nodiscard]] virtual Result<SystemError, std::size_t> read_at(int fd, std::uint64_t offset,
                                                                 void* buffer,
                                                                 std::size_t size) = 0;

  // Opens the archive `path` for reading, making it an empty file (mode
  // 0666 less the umask, and writable by its owner whatever the umask) when
  // there is none, and holds an exclusive lock on it
  // that another process waits for: from then on it is the file at `path`
  // until it is closed.
  [[nodiscard]] virtual Result<SystemError, LockedFile> open_locked(const std::string& path) = 0;
  // Holds an exclusive lock on the directory `path` itself, which another
  // process waits for, until close() of the descriptor it gives: what
  // makes a new archive's name one in DOS terms while a run looks for it
  // and makes it. The descriptor is -1 where the file system itself
  // ignores letter case and no lock is needed.
  [[nodiscard]] virtual Result<SystemError, int> lock_directory(const std::string& path) = 0;
  // Whether this process may change the archive `path`, open as `fd`; or
  // why not (EACCES: no write permission; EPERM: immutable or append
  // only; EROFS: a read-only file system).
  [[nodiscard]] virtual SystemResult may_write(const std::string& path, int fd) = 0;

  // A new, empty file at `path`, the name of a temporary file beside the
  // archive (`.NAME.XXXXXX` after it: temporary_names.h), readable and
  // writable by its owner only, as its descriptor; EEXIST where the name is
  // taken. It is removed if the process is ended before it is renamed or
  // removed.
  [[nodiscard]] virtual Result<SystemError, int> create_temporary(const std::string& path) = 0;
  // Whether `name` is the name of a temporary file beside `archive_leaf`,
  // as this system compares names.
  [[nodiscard]] virtual bool is_temporary_name(const std::string& archive_leaf,
                                               const std::string& name) = 0;
  // Writes all of `data` at `offset`.
  [[nodiscard]] virtual SystemResult write_at(int fd, std::uint64_t offset, const void* data,
                                              std::size_t size) = 0;
  // Cuts the file to `size` bytes.
  [[nodiscard]] virtual SystemResult truncate(int fd, std::uint64_t size) = 0;
  [[nodiscard]] virtual SystemResult set_mode(int fd, unsigned mode) = 0;
  // Forces what was written onto the disk.
  [[nodiscard]] virtual SystemResult sync(int fd) = 0;
  [[nodiscard]] virtual SystemResult close(int fd) = 0;

  // Replaces `to` by `from` in one step.
  [[nodiscard]] virtual SystemResult rename(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual SystemResult remove(const std::string& path) = 0;
  // Makes a rename into the directory that holds `path` durable. A file
  // system that cannot sync a directory at all (EINVAL) is no failure.
  [[nodiscard]] virtual SystemResult sync_directory(const std::string& path) = 0;
};

}  // namespace tolvare

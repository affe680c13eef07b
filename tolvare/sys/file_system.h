// The file system as the run sees it: every system call the text files and
// the kept archive make.
//
// Each operation gives 0 or the system's error number (an errno value), so a
// test can put a fake in place of the real side and make any call fail: a
// full disk on the third write, a refused close. Names resolve through the
// seam's name lookup too, so that they are found among the same files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dos_names.h"
#include "file_facts.h"

namespace tolvare {

class FileSystem {
 public:
  using Handle = int;

  virtual ~FileSystem() = default;

  // What DOS-style names (dos_names.h) are resolved through.
  virtual NameLookup& names() = 0;

  // Opens an existing plain file for reading, without waiting for a FIFO's
  // writer. A directory is refused (EISDIR), anything else that is no plain
  // file (a FIFO, a device) with EPERM.
  virtual int open_for_reading(const std::string& path, Handle& handle) = 0;
  // Opens an existing plain file for writing; never creates it, never cuts
  // it. Anything else at `path` (a symbolic link, even a dangling one, a
  // FIFO, a device) is refused with EPERM and never opened for writing. A
  // file that has other names too (hard links) loses this name and gives
  // ENOENT, so that the caller makes a new file and no other name's bytes
  // change.
  virtual int open_existing_for_writing(const std::string& path, Handle& handle) = 0;
  // Makes `path` exist as a plain file (an existing one is left as it is),
  // and closes it again; a symbolic link there is refused with EPERM, so
  // that no file is made where it points.
  virtual int create(const std::string& path) = 0;
  // Reads up to `size` bytes; `got` is 0 at the end of the file.
  virtual int read(Handle handle, char* buffer, std::size_t size, std::size_t& got) = 0;
  // Writes the bytes; `written` says how many the system took, also when it
  // reports an error after taking some.
  virtual int write(Handle handle, const char* bytes, std::size_t size, std::size_t& written) = 0;
  // Ends the file at its start: cuts away the old content.
  virtual int truncate(Handle handle) = 0;
  // Releases the handle, also when it reports an error.
  virtual int close(Handle handle) = 0;

  // Takes an exclusive lock that only this process holds, tied to the
  // existing file `path` and kept until the process ends; the programs it
  // starts do not hold it. Without `wait`, a lock that another process
  // holds gives EWOULDBLOCK at once; with it, the call waits for it.
  virtual int lock_until_exit(const std::string& path, bool wait) = 0;

  // What `path` itself is, a symbolic link not followed.
  enum class Entry { kMissing, kFile, kLink, kOther, kUnknown };
  virtual Entry entry(const std::string& path) = 0;
  // Gives the plain file `from` the second name `to`, which must not exist
  // (EEXIST): a hard link, or where the system will not make one, a copy of
  // its bytes and mode. Either way the bytes under `to` stay as they are
  // when `from` is erased or rewritten. A failed copy leaves no `to`, and
  // a copy cut short, even by the process's end, never bears that name.
  virtual int keep_copy(const std::string& from, const std::string& to) = 0;
  // Renames `from` to `to` in one step, replacing a file there.
  virtual int replace(const std::string& from, const std::string& to) = 0;
  // Deletes the file `path` (a symbolic link itself).
  virtual int remove(const std::string& path) = 0;

  // What `path` is: with `follow`, what a symbolic link there names, else
  // the link itself. ENOENT when nothing is there.
  virtual int facts_of(const std::string& path, bool follow, FileFacts& facts) = 0;
  // What the open file is.
  virtual int facts_of(Handle handle, FileFacts& facts) = 0;

  // The value of an environment variable, or nullopt when it is not set.
  virtual std::optional<std::string> environment_variable(const std::string& name) = 0;

  // The directories a state directory sits in: every component of `path`
  // that is missing is made, readable by its owner alone.
  virtual int make_directories(const std::string& path) = 0;
  // Opens the directory `name` in `parent`, made (owner only) where
  // missing, without following a symbolic link at `name`.
  virtual int open_own_directory(const std::string& parent, const std::string& name,
                                 Handle& dir) = 0;
  // Releases a handle that open_own_directory gave.
  virtual int close_directory(Handle dir) = 0;
  // The bytes of the plain file `name` in `dir`, a link there not followed,
  // with its facts; EFBIG when it holds more than `limit` bytes.
  virtual int read_file_in(Handle dir, const std::string& name, std::size_t limit,
                           std::string& bytes, FileFacts& facts) = 0;
  // Puts `bytes` in place as the file `name` in `dir` (owner only), whole
  // or not at all, and makes that durable before it returns: written under
  // a temporary name, flushed, renamed over `name`, the directory flushed.
  virtual int write_file_in(Handle dir, const std::string& name, std::string_view bytes) = 0;
  // Deletes `name` in `dir`.
  virtual int remove_in(Handle dir, const std::string& name) = 0;
  // Takes an exclusive lock tied to the file `name` in `dir` (made where
  // missing, a link there refused), held as lock_until_exit's is: until
  // the process ends, not by the programs it starts. EWOULDBLOCK at once
  // without `wait` when another process holds it.
  virtual int lock_in_until_exit(Handle dir, const std::string& name, bool wait) = 0;
};

}  // namespace tolvare

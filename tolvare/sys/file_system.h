// The file system as the text files see it: every system call they make.
//
// Each operation gives 0 or the system's error number (an errno value), so a
// test can put a fake in place of the real side and make any call fail: a
// full disk on the third write, a refused close. Names resolve through the
// seam's name lookup too, so that they are found among the same files.
#pragma once

#include <cstddef>
#include <string>

#include "dos_names.h"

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
};

}  // namespace tolvare

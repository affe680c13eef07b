// What the archiver needs of the file system, behind one interface so that
// tests can make any single call fail (a full disk, an unreadable file, a
// rename refused).
//
// Every call returns 0 or the errno of its failure. Descriptors are the
// system's own; reads and writes name their offset, so one descriptor
// serves libzip's random access and a plain front-to-back read alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dos_names.h"

namespace tolvare {

struct FileFacts {
  bool regular = false;
  bool directory = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
  unsigned mode = 0;       // the permission bits
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

class ArchiverFiles : public NameLookup {
 public:
  // The names in directory `path`, without `.` and `..`, in no order.
  virtual int list_directory(const std::string& path, std::vector<std::string>& names) = 0;
  // What `path` names, following symbolic links.
  virtual int facts(const std::string& path, FileFacts& facts) = 0;

  virtual int open_for_reading(const std::string& path, int& fd) = 0;
  // Up to `size` bytes from `offset`; `got` is 0 only at the end of the file.
  virtual int read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size,
                      std::size_t& got) = 0;

  // A new, empty file in the directory of `beside`, named after it and
  // readable and writable by its owner only.
  virtual int create_temporary(const std::string& beside, std::string& path, int& fd) = 0;
  // Writes all of `data` at `offset`.
  virtual int write_at(int fd, std::uint64_t offset, const void* data, std::size_t size) = 0;
  virtual int set_mode(int fd, unsigned mode) = 0;
  // Forces what was written onto the disk.
  virtual int sync(int fd) = 0;
  virtual int close(int fd) = 0;

  // Replaces `to` by `from` in one step.
  virtual int rename(const std::string& from, const std::string& to) = 0;
  virtual int remove(const std::string& path) = 0;
  // Makes a rename into the directory that holds `path` durable; a failure costs only
  // durability, so it is not reported.
  virtual void sync_directory(const std::string& path) = 0;

  // The permission bits of a newly created file: 0666 less the umask.
  virtual unsigned new_file_mode() = 0;
};

// The real file system. From its first temporary file on, a SIGHUP,
// SIGINT or SIGTERM that would end the process first removes the
// temporary file made last, unless it has been renamed or removed, and
// then ends the process as the signal would have. Not SIGKILL, which
// nothing can catch: it leaves the file behind, but the archive beside
// it as it was.
class PosixArchiverFiles : public ArchiverFiles {
 public:
  std::optional<std::string> current_directory() override;
  Kind kind(const std::string& path) override;
  std::vector<std::string> entries(const std::string& path) override;
  int list_directory(const std::string& path, std::vector<std::string>& names) override;
  int facts(const std::string& path, FileFacts& facts) override;
  int open_for_reading(const std::string& path, int& fd) override;
  int read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size,
              std::size_t& got) override;
  int create_temporary(const std::string& beside, std::string& path, int& fd) override;
  int write_at(int fd, std::uint64_t offset, const void* data, std::size_t size) override;
  int set_mode(int fd, unsigned mode) override;
  int sync(int fd) override;
  int close(int fd) override;
  int rename(const std::string& from, const std::string& to) override;
  int remove(const std::string& path) override;
  void sync_directory(const std::string& path) override;
  unsigned new_file_mode() override;
};

}  // namespace tolvare

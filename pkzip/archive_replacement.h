// The archive file as a libzip source.
//
// It reads the old archive where it is, writes the new one to a temporary
// file beside it, and only when that is complete forces it onto the disk
// and renames it over the old one; a failed or abandoned write removes the
// temporary file, so the old archive stays exactly as it was. The new file
// keeps the old one's permissions (a new archive gets 0666 less the umask).
//
// libzip refuses a comment holding bytes it takes for CP437 (ESC, bytes
// above 7F), which ANSI comments do. So libzip is given a placeholder of
// the same length, and the real comment is written over it just before the
// rename: the comment is the last thing in a ZIP file.
#pragma once

#include <zip.h>

#include <cstdint>
#include <optional>
#include <string>

#include "archiver_files.h"
#include "file_failure.h"

namespace tolvare {

class ArchiveFile {
 public:
  // `existing`: the old archive's facts, or none when there is none yet.
  ArchiveFile(ArchiverFiles& files, FailureNote& failures, std::string path,
              std::optional<FileFacts> existing);
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // A source over this object for zip_open_from_source; the object must
  // outlive it. nullptr with `error` set when there is no memory for it.
  zip_source_t* make_source(zip_error_t* error);

  // The comment to write over `placeholder` (of the same length) when the
  // new archive is committed.
  void write_comment_over(std::string placeholder, std::string comment);

 private:
  static zip_int64_t callback(void* self, void* data, zip_uint64_t length,
                              zip_source_cmd_t command);
  zip_int64_t call(void* data, zip_uint64_t length, zip_source_cmd_t command);
  zip_int64_t stat(void* data, zip_uint64_t length);
  zip_int64_t open();
  zip_int64_t read(void* data, zip_uint64_t length);
  zip_int64_t seek(std::uint64_t& offset, std::uint64_t size, void* data, zip_uint64_t length);
  zip_int64_t begin_write();
  zip_int64_t write(const void* data, zip_uint64_t length);
  zip_int64_t commit_write();
  bool find_placeholder(std::uint64_t& at);
  void abandon_write();
  zip_int64_t fail(int zip_code, int system_error);
  zip_int64_t fail_on_file(const char* action, int zip_code, int error);

  ArchiverFiles& files_;
  FailureNote& failures_;
  std::string path_;
  std::optional<FileFacts> existing_;
  zip_error_t error_;

  int input_ = -1;  // the old archive, while libzip reads it
  std::uint64_t read_offset_ = 0;

  int output_ = -1;  // the new archive, while libzip writes it
  std::string temporary_;
  std::uint64_t write_offset_ = 0;
  std::uint64_t written_size_ = 0;

  std::string placeholder_;
  std::string comment_;
};

}  // namespace tolvare

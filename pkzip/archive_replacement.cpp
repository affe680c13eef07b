#include "archive_replacement.h"

#include <cerrno>
#include <new>

namespace tolvare {
namespace {

constexpr const char* kCannotCreate = "cannot create the new archive beside it";
constexpr const char* kCannotWrite = "cannot write the new archive";
constexpr const char* kCannotReplace = "cannot replace it by the new archive";
constexpr const char* kCannotRemove = "cannot remove";
constexpr const char* kCommentMissing = "cannot find the comment to write in the new archive";

// The end of central directory record: signature, counts, sizes, then the
// comment's length (2 bytes) and the comment.
constexpr std::string_view kEndSignature = "PK\x05\x06";
constexpr std::size_t kEndRecordSize = 22;

}  // namespace

ArchiveFile::ArchiveFile(ArchiverFiles& files, FailureNote& failures, std::string path,
                         std::optional<FileFacts> existing)
    : files_(files), failures_(failures), path_(std::move(path)), existing_(existing) {
  zip_error_init(&error_);
}

ArchiveFile::~ArchiveFile() {
  abandon_write();
  if (input_ >= 0) files_.close(input_);
  zip_error_fini(&error_);
}

zip_source_t* ArchiveFile::make_source(zip_error_t* error) {
  return zip_source_function_create(&ArchiveFile::callback, this, error);
}

void ArchiveFile::write_comment_over(std::string placeholder, std::string comment) {
  placeholder_ = std::move(placeholder);
  comment_ = std::move(comment);
}

zip_int64_t ArchiveFile::callback(void* self, void* data, zip_uint64_t length,
                                  zip_source_cmd_t command) {
  auto* archive = static_cast<ArchiveFile*>(self);
  // Nothing may be thrown through libzip's C frames.
  try {
    return archive->call(data, length, command);
  } catch (const std::bad_alloc&) {
    return archive->fail(ZIP_ER_MEMORY, 0);
  } catch (...) {
    return archive->fail(ZIP_ER_INTERNAL, 0);
  }
}

zip_int64_t ArchiveFile::call(void* data, zip_uint64_t length, zip_source_cmd_t command) {
  switch (command) {
    case ZIP_SOURCE_STAT:
      return stat(data, length);
    case ZIP_SOURCE_OPEN:
      return open();
    case ZIP_SOURCE_READ:
      return read(data, length);
    case ZIP_SOURCE_CLOSE:
      if (input_ >= 0) files_.close(input_);  // read only: nothing to lose
      input_ = -1;
      return 0;
    case ZIP_SOURCE_SEEK:
      return seek(read_offset_, existing_ ? existing_->size : 0, data, length);
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(read_offset_);
    case ZIP_SOURCE_BEGIN_WRITE:
      return begin_write();
    case ZIP_SOURCE_WRITE:
      return write(data, length);
    case ZIP_SOURCE_SEEK_WRITE:
      return seek(write_offset_, written_size_, data, length);
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(write_offset_);
    case ZIP_SOURCE_COMMIT_WRITE:
      return commit_write();
    case ZIP_SOURCE_ROLLBACK_WRITE:
      abandon_write();
      return 0;
    case ZIP_SOURCE_REMOVE:
      if (int error = files_.remove(path_))
        return fail_on_file(kCannotRemove, ZIP_ER_REMOVE, error);
      return 0;
    case ZIP_SOURCE_ACCEPT_EMPTY:
      return 0;  // an empty file is no archive
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&error_, data, length);
    case ZIP_SOURCE_FREE:
      return 0;  // the object belongs to its owner
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE |
             zip_source_make_command_bitmap(ZIP_SOURCE_ACCEPT_EMPTY, -1);
    default:
      return fail(ZIP_ER_OPNOTSUPP, 0);
  }
}

zip_int64_t ArchiveFile::stat(void* data, zip_uint64_t length) {
  auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
  if (st == nullptr) return -1;
  // libzip takes a read error for ENOENT as "no archive yet".
  if (!existing_) return fail(ZIP_ER_READ, ENOENT);
  zip_stat_init(st);
  st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
  st->size = existing_->size;
  st->mtime = static_cast<time_t>(existing_->mtime);
  return sizeof(zip_stat_t);
}

zip_int64_t ArchiveFile::open() {
  if (input_ < 0) {
    if (int error = files_.open_for_reading(path_, input_)) {
      input_ = -1;
      return fail_on_file(kCannotOpen, ZIP_ER_OPEN, error);
    }
  }
  read_offset_ = 0;
  return 0;
}

zip_int64_t ArchiveFile::read(void* data, zip_uint64_t length) {
  std::size_t got = 0;
  if (int error =
          files_.read_at(input_, read_offset_, data, static_cast<std::size_t>(length), got)) {
    return fail_on_file(kCannotRead, ZIP_ER_READ, error);
  }
  read_offset_ += got;
  return static_cast<zip_int64_t>(got);
}

zip_int64_t ArchiveFile::seek(std::uint64_t& offset, std::uint64_t size, void* data,
                              zip_uint64_t length) {
  const zip_int64_t target = zip_source_seek_compute_offset(offset, size, data, length, &error_);
  if (target < 0) return -1;
  offset = static_cast<std::uint64_t>(target);
  return 0;
}

zip_int64_t ArchiveFile::begin_write() {
  if (int error = files_.create_temporary(path_, temporary_, output_)) {
    temporary_.clear();
    output_ = -1;
    return fail_on_file(kCannotCreate, ZIP_ER_TMPOPEN, error);
  }
  write_offset_ = 0;
  written_size_ = 0;
  return 0;
}

zip_int64_t ArchiveFile::write(const void* data, zip_uint64_t length) {
  if (int error = files_.write_at(output_, write_offset_, data, static_cast<std::size_t>(length))) {
    return fail_on_file(kCannotWrite, ZIP_ER_WRITE, error);
  }
  write_offset_ += length;
  if (write_offset_ > written_size_) written_size_ = write_offset_;
  return static_cast<zip_int64_t>(length);
}

zip_int64_t ArchiveFile::commit_write() {
  if (!placeholder_.empty()) {
    std::uint64_t at = 0;
    if (!find_placeholder(at)) return fail_on_file(kCommentMissing, ZIP_ER_INTERNAL, 0);
    if (int error = files_.write_at(output_, at, comment_.data(), comment_.size())) {
      return fail_on_file(kCannotWrite, ZIP_ER_WRITE, error);
    }
  }
  const unsigned mode = existing_ ? existing_->mode : files_.new_file_mode();
  if (int error = files_.set_mode(output_, mode)) {
    return fail_on_file(kCannotWrite, ZIP_ER_WRITE, error);
  }
  if (int error = files_.sync(output_)) return fail_on_file(kCannotWrite, ZIP_ER_WRITE, error);
  const int closed = files_.close(output_);
  output_ = -1;
  if (closed != 0) return fail_on_file(kCannotWrite, ZIP_ER_CLOSE, closed);
  if (int error = files_.rename(temporary_, path_)) {
    return fail_on_file(kCannotReplace, ZIP_ER_RENAME, error);
  }
  temporary_.clear();
  files_.sync_directory(path_);
  return 0;
}

// Whether the file ends in an end record that carries the placeholder as
// its comment; `at` is where the comment starts.
bool ArchiveFile::find_placeholder(std::uint64_t& at) {
  const std::size_t tail = kEndRecordSize + placeholder_.size();
  if (written_size_ < tail) return false;
  const std::uint64_t record = written_size_ - tail;
  std::string bytes(tail, '\0');
  for (std::size_t done = 0; done < tail;) {
    std::size_t got = 0;
    if (files_.read_at(output_, record + done, bytes.data() + done, tail - done, got) != 0 ||
        got == 0) {
      return false;
    }
    done += got;
  }
  const std::size_t length = static_cast<unsigned char>(bytes[20]) |
                             static_cast<std::size_t>(static_cast<unsigned char>(bytes[21])) << 8;
  at = record + kEndRecordSize;
  return bytes.compare(0, kEndSignature.size(), kEndSignature) == 0 &&
         length == placeholder_.size() && bytes.compare(kEndRecordSize, length, placeholder_) == 0;
}

void ArchiveFile::abandon_write() {
  if (output_ >= 0) files_.close(output_);
  output_ = -1;
  if (!temporary_.empty()) files_.remove(temporary_);
  temporary_.clear();
}

zip_int64_t ArchiveFile::fail(int zip_code, int system_error) {
  zip_error_set(&error_, zip_code, system_error);
  return -1;
}

zip_int64_t ArchiveFile::fail_on_file(const char* action, int zip_code, int error) {
  failures_.note(path_, action, error);
  return fail(zip_code, error);
}

}  // namespace tolvare

#include "entry_source.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string_view>

#include "dos_time.h"
#include "entry_compression.h"

namespace tolvare {
namespace {

constexpr std::size_t kPiece = 1 << 16;
constexpr std::uint32_t kDosArchiveAttribute = 0x20;
constexpr std::uint8_t kVersionNeeded = 20;
// General purpose bits 1 and 2 of a deflated entry: 01 is maximum compression.
constexpr std::uint16_t kMaximumCompression = 0x0002;
constexpr std::uint16_t kCompressionBits = 0x0006;

// A descriptor closed when it goes.
class OpenFile {
 public:
  explicit OpenFile(ArchiverFiles& files) : files_(files) {}
  ~OpenFile() { close(); }
  int open(const std::string& path) { return files_.open_for_reading(path, fd_); }
  void close() {
    if (fd_ >= 0) files_.close(fd_);  // read only: nothing to lose
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  ArchiverFiles& files_;
  int fd_ = -1;
};

class EntrySource {
 public:
  EntrySource(ArchiverFiles& files, FailureNote& failures, EntryFile file, EntryFeed feed)
      : failures_(failures), file_(std::move(file)), feed_(feed), input_(files), files_(files) {
    zip_error_init(&error_);
    size_ = file_.facts.size;
    crc_ = file_.crc;
    deflated_size_ = file_.deflated_size;
  }
  ~EntrySource() { zip_error_fini(&error_); }

  static zip_int64_t callback(void* self, void* data, zip_uint64_t length,
                              zip_source_cmd_t command) {
    auto* source = static_cast<EntrySource*>(self);
    if (command == ZIP_SOURCE_FREE) {
      delete source;
      return 0;
    }
    // Nothing may be thrown through libzip's C frames.
    try {
      return source->call(data, length, command);
    } catch (const std::bad_alloc&) {
      return source->fail(ZIP_ER_MEMORY, 0);
    } catch (...) {
      return source->fail(ZIP_ER_INTERNAL, 0);
    }
  }

 private:
  zip_int64_t call(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        return open();
      case ZIP_SOURCE_READ:
        return read(data, length);
      case ZIP_SOURCE_CLOSE:
        input_.close();
        stream_ = std::vector<unsigned char>();  // its memory too, not only its bytes
        return 0;
      case ZIP_SOURCE_STAT:
        return stat(data, length);
      case ZIP_SOURCE_GET_FILE_ATTRIBUTES:
        return attributes(data, length);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
      default:
        return fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

  zip_int64_t open() {
    offset_ = 0;
    if (feed_ == EntryFeed::kPlain) {
      if (int error = input_.open(file_.path)) return fail_on_file(kCannotOpen, error);
      size_ = 0;
      return 0;
    }
    if (!file_.stream.empty()) {
      stream_ = std::move(file_.stream);  // its size and CRC are the deciding read's
      return 0;
    }
    std::vector<unsigned char> bytes;
    if (FileRead read = read_whole_file(files_, file_.path, bytes); read.error != 0) {
      return fail_on_file(read.action, read.error);
    }
    // Deflated even where it no longer shrinks the file (it changed since
    // it was chosen): libzip has been told the method already.
    stream_ = deflate_portably(bytes, std::numeric_limits<std::size_t>::max());
    size_ = bytes.size();
    crc_ = libdeflate_crc32(0, bytes.data(), bytes.size());
    deflated_size_ = stream_.size();
    return 0;
  }

  zip_int64_t read(void* data, zip_uint64_t length) {
    if (feed_ == EntryFeed::kPacked) {
      const std::size_t count =
          static_cast<std::size_t>(std::min<std::uint64_t>(length, stream_.size() - offset_));
      std::memcpy(data, stream_.data() + offset_, count);
      offset_ += count;
      return static_cast<zip_int64_t>(count);
    }
    std::size_t got = 0;
    const std::size_t wanted = static_cast<std::size_t>(std::min<zip_uint64_t>(length, kPiece));
    if (int error = files_.read_at(input_.fd(), offset_, data, wanted, got)) {
      return fail_on_file(kCannotRead, error);
    }
    offset_ += got;
    size_ = offset_;
    return static_cast<zip_int64_t>(got);
  }

  zip_int64_t stat(void* data, zip_uint64_t length) {
    auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
    if (st == nullptr) return -1;
    zip_stat_init(st);
    st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
    st->size = size_;
    st->mtime = static_cast<time_t>(clamp_to_dos_time(file_.facts.mtime));
    if (feed_ == EntryFeed::kPacked) {
      st->valid |= ZIP_STAT_COMP_METHOD | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC;
      st->comp_method = ZIP_CM_DEFLATE;
      st->comp_size = deflated_size_;
      st->crc = crc_;
    }
    return sizeof(zip_stat_t);
  }

  zip_int64_t attributes(void* data, zip_uint64_t length) {
    auto* attributes = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, length, &error_);
    if (attributes == nullptr) return -1;
    attributes->valid |= ZIP_FILE_ATTRIBUTES_HOST_SYSTEM |
                         ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES |
                         ZIP_FILE_ATTRIBUTES_VERSION_NEEDED;
    attributes->host_system = ZIP_OPSYS_DOS;
    attributes->external_file_attributes = kDosArchiveAttribute;
    attributes->version_needed = kVersionNeeded;
    if (feed_ == EntryFeed::kPacked) {
      attributes->valid |= ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
      attributes->general_purpose_bit_flags = kMaximumCompression;
      attributes->general_purpose_bit_mask = kCompressionBits;
    }
    return 0;
  }

  zip_int64_t fail(int zip_code, int system_error) {
    zip_error_set(&error_, zip_code, system_error);
    return -1;
  }

  zip_int64_t fail_on_file(const char* action, int error) {
    failures_.note(file_.path, action, error);
    return fail(std::string_view(action) == kCannotOpen ? ZIP_ER_OPEN : ZIP_ER_READ, error);
  }

  FailureNote& failures_;
  EntryFile file_;
  EntryFeed feed_;
  OpenFile input_;
  ArchiverFiles& files_;
  zip_error_t error_;
  std::vector<unsigned char> stream_;  // packed: the deflate stream while open
  std::uint64_t offset_ = 0;           // how far the reading has come
  std::uint64_t size_ = 0;
  std::uint32_t crc_ = 0;
  std::uint64_t deflated_size_ = 0;
};

// Calls `piece` with each piece of the file in turn.
template <typename Piece>
FileRead read_in_pieces(ArchiverFiles& files, const std::string& path, Piece piece) {
  OpenFile input(files);
  if (int error = input.open(path)) return {error, kCannotOpen};
  std::vector<unsigned char> buffer(kPiece);
  for (std::uint64_t offset = 0;;) {
    std::size_t got = 0;
    if (int error = files.read_at(input.fd(), offset, buffer.data(), buffer.size(), got)) {
      return {error, kCannotRead};
    }
    if (got == 0) return {};
    piece(std::span<const unsigned char>(buffer.data(), got));
    offset += got;
  }
}

}  // namespace

zip_source_t* make_entry_source(ArchiverFiles& files, FailureNote& failures, EntryFile file,
                                EntryFeed feed, zip_error_t* error) {
  auto* source = new EntrySource(files, failures, std::move(file), feed);
  zip_source_t* made = zip_source_function_create(&EntrySource::callback, source, error);
  if (made == nullptr) delete source;
  return made;
}

FileRead read_whole_file(ArchiverFiles& files, const std::string& path,
                         std::vector<unsigned char>& bytes) {
  bytes.clear();
  return read_in_pieces(files, path, [&](std::span<const unsigned char> piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  });
}

FileRead measure_deflated(ArchiverFiles& files, const std::string& path, std::uint64_t& size,
                          std::uint64_t& deflated) {
  DeflatedSizeCounter counter;
  size = 0;
  FileRead read = read_in_pieces(files, path, [&](std::span<const unsigned char> piece) {
    counter.feed(piece);
    size += piece.size();
  });
  if (read.error == 0) deflated = counter.finish();
  return read;
}

}  // namespace tolvare

// The ZIP container's records as data, and the byte interfaces the reader
// and the writer work through.
//
// Every record is a list of little-endian fields at fixed offsets; a field is
// read and written only through `Field`, so the layouts below are the one
// place that knows where anything lives. They are those of PKWARE's ZIP
// application note (APPNOTE.TXT, 6.3.x), whose section each one names, so
// that they can be checked against it. Nothing here calls the system: the
// archive is reached through ByteSource and ByteSink, which the caller
// implements over whatever holds the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "little_endian.h"
#include "result.h"

namespace tolvare {

// Why reading or writing an archive stopped.
struct ZipError {
  enum class Kind {
    kRead,     // the source failed, or ended early: `io_error` says how
    kWrite,    // the sink failed: `io_error` says how
    kDamaged,  // the old archive is not a sound ZIP file: `reason` says where
    kRefused,  // the writer was asked for what the archive cannot hold
  };
  Kind kind;
  int io_error = 0;
  std::string reason;

  static ZipError read_failed(int error) { return {Kind::kRead, error, {}}; }
  static ZipError write_failed(int error) { return {Kind::kWrite, error, {}}; }
  static ZipError damaged(std::string why) { return {Kind::kDamaged, 0, std::move(why)}; }
  static ZipError refused(std::string why) { return {Kind::kRefused, 0, std::move(why)}; }
};

// What a step of reading or writing an archive that gives no value gives
// back (result.h).
using ZipResult = Result<ZipError>;

// Random-access reading of a file whose size does not change while it is read.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to `size` bytes at `offset` into `buffer`: how many it read,
  // 0 only at the end of the file; or, failing, a ZipError::read_failed.
  virtual Result<ZipError, std::size_t> read_at(std::uint64_t offset, void* buffer,
                                                std::size_t size) = 0;
};

// Random-access writing of the new archive.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all `size` bytes at `offset`; failing, a ZipError::write_failed.
  virtual ZipResult write_at(std::uint64_t offset, const void* data, std::size_t size) = 0;
};

namespace zip {

// The records' signatures (APPNOTE.TXT 4.3.7, 4.3.12, 4.3.16, 4.3.14,
// 4.3.15 and 4.3.9, in this order).
inline constexpr std::uint32_t kLocalSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralSignature = 0x02014b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
inline constexpr std::string_view kEndSignatureBytes{"PK\x05\x06", 4};

// The zip64 extended information extra field (APPNOTE.TXT 4.5.3).
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;
// General purpose bit 3: sizes and CRC in a data descriptor (4.4.4, 4.3.9).
inline constexpr std::uint16_t kFlagDescriptor = 0x0008;
// Compression methods (4.4.5).
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflated = 8;

// A value this large in a 32-bit (16-bit) field means "see the zip64 record"
// (APPNOTE.TXT 4.4.1.4, 4.5.3).
inline constexpr std::uint32_t kPlaceholder32 = 0xFFFFFFFF;
inline constexpr std::uint16_t kPlaceholder16 = 0xFFFF;
inline constexpr std::size_t kLongestField = 0xFFFF;  // names, extra fields, comments

struct Field {
  std::size_t offset;
  std::size_t width;  // 2, 4 or 8 bytes
};

inline std::uint64_t get(const void* record, Field field) {
  return load_le(static_cast<const unsigned char*>(record) + field.offset, field.width);
}

inline void put(void* record, Field field, std::uint64_t value) {
  store_le(static_cast<unsigned char*>(record) + field.offset, field.width, value);
}

inline std::uint64_t get(std::string_view record, Field field) { return get(record.data(), field); }

// Local file header (APPNOTE.TXT 4.3.7); its fields are explained in 4.4
// (time and date, 4.4.6: the MS-DOS format, as dos_time.h makes it).
namespace local {
inline constexpr std::size_t kSize = 30;
inline constexpr Field kSignature{0, 4}, kNeeded{4, 2}, kFlags{6, 2}, kMethod{8, 2}, kTime{10, 2},
    kDate{12, 2}, kCrc{14, 4}, kCompressed{18, 4}, kUncompressed{22, 4}, kNameLength{26, 2},
    kExtraLength{28, 2};
}  // namespace local

// Central directory file header (APPNOTE.TXT 4.3.12; fields in 4.4: version
// made by 4.4.2, version needed 4.4.3, internal and external attributes
// 4.4.14 and 4.4.15, offset of the local header 4.4.16).
namespace central {
inline constexpr std::size_t kSize = 46;
inline constexpr Field kSignature{0, 4}, kMadeBy{4, 2}, kNeeded{6, 2}, kFlags{8, 2}, kMethod{10, 2},
    kTime{12, 2}, kDate{14, 2}, kCrc{16, 4}, kCompressed{20, 4}, kUncompressed{24, 4},
    kNameLength{28, 2}, kExtraLength{30, 2}, kCommentLength{32, 2}, kDisk{34, 2}, kInternal{36, 2},
    kExternal{38, 4}, kOffset{42, 4};
}  // namespace central

// End of central directory record (APPNOTE.TXT 4.3.16; fields 4.4.19 to
// 4.4.26), followed by the archive's comment.
namespace end {
inline constexpr std::size_t kSize = 22;
inline constexpr Field kSignature{0, 4}, kDisk{4, 2}, kDirectoryDisk{6, 2}, kDiskEntries{8, 2},
    kEntries{10, 2}, kDirectorySize{12, 4}, kDirectoryOffset{16, 4}, kCommentLength{20, 2};
}  // namespace end

// Zip64 end of central directory record (APPNOTE.TXT 4.3.14); its record
// size counts the bytes after that field (4.3.14.1).
namespace zip64_end {
inline constexpr std::size_t kSize = 56;
inline constexpr Field kSignature{0, 4}, kRecordSize{4, 8}, kMadeBy{12, 2}, kNeeded{14, 2},
    kDisk{16, 4}, kDirectoryDisk{20, 4}, kDiskEntries{24, 8}, kEntries{32, 8},
    kDirectorySize{40, 8}, kDirectoryOffset{48, 8};
}  // namespace zip64_end

// Zip64 end of central directory locator (APPNOTE.TXT 4.3.15), right before
// the end record.
namespace locator {
inline constexpr std::size_t kSize = 20;
inline constexpr Field kSignature{0, 4}, kDisk{4, 4}, kEndOffset{8, 8}, kDisks{16, 4};
}  // namespace locator

// One block of an extra field: its id and where its data lie in the field.
struct ExtraBlock {
  std::uint16_t id;
  std::size_t data;
  std::size_t size;
};

// Steps through the blocks of an extra field (APPNOTE.TXT 4.5.1: a 2-byte id
// and a 2-byte data size, then the data) the way readers do: blocks
// follow one another while four bytes remain; up to three left over are
// ignored, and a block running past the end makes the field malformed.
class ExtraBlocks {
 public:
  explicit ExtraBlocks(std::string_view extra) : extra_(extra) {}
  // The next block, or nullopt at the end (then `malformed()` tells why).
  std::optional<ExtraBlock> next() {
    if (extra_.size() - at_ < 4) return std::nullopt;
    const std::uint16_t id = static_cast<std::uint16_t>(load_le(extra_.data() + at_, 2));
    const std::size_t size = load_le(extra_.data() + at_ + 2, 2);
    if (size > extra_.size() - at_ - 4) {
      malformed_ = true;
      return std::nullopt;
    }
    ExtraBlock block{id, at_ + 4, size};
    at_ += 4 + size;
    return block;
  }
  bool malformed() const { return malformed_; }

 private:
  std::string_view extra_;
  std::size_t at_ = 0;
  bool malformed_ = false;
};

}  // namespace zip
}  // namespace tolvare

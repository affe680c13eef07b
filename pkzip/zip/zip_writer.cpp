#include "zip_writer.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tolvare {
namespace {

using namespace zip;

// Version made by (APPNOTE.TXT 4.4.2): the lower byte, 63, is version 6.3
// of the note.
constexpr std::uint16_t kMadeByDos63 = 63;  // upper byte 0: MS-DOS
// Version needed to extract (4.4.3.2): 2.0 for deflate, 4.5 for zip64.
constexpr std::uint16_t kNeedsDeflate = 20;
constexpr std::uint16_t kNeedsZip64 = 45;
// External attributes (4.4.15): MS-DOS's archive bit.
constexpr std::uint32_t kArchiveAttribute = 0x20;
// Deflate at its strongest, as bits 1-2 of the flags tell it (4.4.4).
constexpr std::uint16_t kFlagsMaximum = 0x2;
constexpr std::size_t kCopyPiece = std::size_t{64} * 1024;

bool fits32(std::uint64_t value) { return value < kPlaceholder32; }

// A record of `size` bytes with its signature in place.
std::string record_of(std::size_t size, Field signature, std::uint32_t value) {
  std::string record(size, '\0');
  put(record.data(), signature, value);
  return record;
}

void append_le(std::string& bytes, std::uint64_t value, std::size_t width) {
  const std::size_t at = bytes.size();
  bytes.resize(at + width);
  store_le(bytes.data() + at, width, value);
}

std::string zip64_block(const std::vector<std::uint64_t>& values) {
  std::string block;
  append_le(block, kZip64ExtraId, 2);
  append_le(block, 8 * values.size(), 2);
  for (std::uint64_t value : values) append_le(block, value, 8);
  return block;
}

// The central record of a copied entry moved to `offset`. A record whose
// offset is already in its zip64 field gets the new one there; one that
// needs a zip64 offset now gets it inserted after the sizes in its zip64
// field (made if there is none), as the order of that field requires
// (APPNOTE.TXT 4.5.3).
Result<ZipError, std::string> moved_central_record(std::string record, std::uint64_t offset) {
  const std::size_t name_length = get(record, central::kNameLength);
  const std::size_t extra_length = get(record, central::kExtraLength);
  const std::size_t extra_at = central::kSize + name_length;
  std::optional<ExtraBlock> zip64;
  ExtraBlocks blocks(std::string_view(record).substr(extra_at, extra_length));
  while (auto block = blocks.next()) {
    if (block->id == kZip64ExtraId) {
      zip64 = block;
      break;
    }
  }
  // Slots in the zip64 field before the offset's: one per size placeholder.
  std::vector<std::uint64_t> sizes;
  for (Field field : {central::kUncompressed, central::kCompressed}) {
    if (get(record, field) == kPlaceholder32) sizes.push_back(kPlaceholder32);
  }
  const std::size_t slot = 8 * sizes.size();
  if (get(record, central::kOffset) == kPlaceholder32 && zip64) {
    if (zip64->size < slot + 8) return ZipError::refused("a copied entry's zip64 field is short");
    store_le(record.data() + extra_at + zip64->data + slot, 8, offset);
    return record;
  }
  if (fits32(offset)) {
    put(record.data(), central::kOffset, offset);
    return record;
  }
  std::string insert;
  std::size_t insert_at = 0;
  if (zip64) {
    if (zip64->size < slot || zip64->size + 8 > kLongestField) {
      return ZipError::refused("a copied entry's zip64 field has no room for its offset");
    }
    append_le(insert, offset, 8);
    insert_at = extra_at + zip64->data + slot;
    store_le(record.data() + extra_at + zip64->data - 2, 2, zip64->size + 8);
  } else {
    sizes.push_back(offset);
    insert = zip64_block(sizes);
    insert_at = extra_at + extra_length;
  }
  if (extra_length + insert.size() > kLongestField) {
    return ZipError::refused("a copied entry's extra field has no room for a zip64 offset");
  }
  record.insert(insert_at, insert);
  put(record.data(), central::kExtraLength, extra_length + insert.size());
  put(record.data(), central::kOffset, kPlaceholder32);
  if ((get(record, central::kNeeded) & 0xFF) < kNeedsZip64) {
    put(record.data(), central::kNeeded, (get(record, central::kNeeded) & 0xFF00) | kNeedsZip64);
  }
  return record;
}

bool record_is_whole(std::string_view record) {
  return record.size() >= central::kSize && get(record, central::kSignature) == kCentralSignature &&
         record.size() == central::kSize + get(record, central::kNameLength) +
                              get(record, central::kExtraLength) +
                              get(record, central::kCommentLength);
}

}  // namespace

ZipResult ZipWriter::fail(ZipResult result) {
  if (result.failed()) state_ = State::kBroken;
  return result;
}

ZipResult ZipWriter::check_state(bool in_entry) {
  if (state_ == State::kBroken) {
    return ZipError::refused("an earlier failure left the archive incomplete");
  }
  if (state_ == State::kFinished) return ZipError::refused("the archive is already finished");
  if ((state_ == State::kInEntry) != in_entry) {
    return fail(ZipError::refused(in_entry ? "no entry is being written"
                                           : "an entry is still being written"));
  }
  return ZipResult::success();
}

ZipResult ZipWriter::write(const void* data, std::size_t size) {
  if (size == 0) return ZipResult::success();
  if (ZipResult written = sink_.write_at(at_, data, size); written.failed()) return fail(written);
  at_ += size;
  return ZipResult::success();
}

ZipResult ZipWriter::write_at(std::uint64_t offset, std::string_view bytes) {
  if (ZipResult written = sink_.write_at(offset, bytes.data(), bytes.size()); written.failed()) {
    return fail(written);
  }
  return ZipResult::success();
}

ZipResult ZipWriter::copy_span(ByteSource& from, std::uint64_t begin, std::uint64_t end) {
  std::vector<unsigned char> piece(
      static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, kCopyPiece)));
  for (std::uint64_t at = begin; at < end;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(end - at, piece.size()));
    const Result<ZipError, std::size_t> read = from.read_at(at, piece.data(), want);
    if (read.failed()) return fail(read.error());
    const std::size_t got = read.value();
    if (got == 0 || got > want) return fail(ZipError::read_failed(EIO));
    if (ZipResult result = write(piece.data(), got); result.failed()) return result;
    at += got;
  }
  return ZipResult::success();
}

ZipResult ZipWriter::copy_preamble(ByteSource& from, std::uint64_t length) {
  if (ZipResult result = check_state(false); result.failed()) return result;
  if (state_ != State::kEmpty) return fail(ZipError::refused("the preamble must come first"));
  state_ = State::kBetween;
  if (length > from.size()) return fail(ZipError::refused("the preamble is longer than its file"));
  return copy_span(from, 0, length);
}

ZipResult ZipWriter::copy_entry(const ZipEntry& entry, ByteSource& from) {
  if (ZipResult result = check_state(false); result.failed()) return result;
  state_ = State::kBetween;
  if (!record_is_whole(entry.central_record) || entry.span_begin > entry.span_end ||
      entry.span_end > from.size()) {
    return fail(ZipError::refused("a copied entry does not match its old archive"));
  }
  Result<ZipError, std::string> record = moved_central_record(entry.central_record, at_);
  if (record.failed()) return fail(record.error());
  if (ZipResult result = copy_span(from, entry.span_begin, entry.span_end); result.failed()) {
    return result;
  }
  add_central_record(record.value());
  return ZipResult::success();
}

std::string ZipWriter::local_header(std::uint32_t crc, std::uint64_t compressed,
                                    std::uint64_t uncompressed) const {
  std::string header = record_of(local::kSize, local::kSignature, kLocalSignature);
  put(header.data(), local::kNeeded, entry_.may_need_zip64 ? kNeedsZip64 : kNeedsDeflate);
  put(header.data(), local::kFlags, entry_.method == kMethodDeflated ? kFlagsMaximum : 0);
  put(header.data(), local::kMethod, entry_.method);
  put(header.data(), local::kTime, entry_.dos_time);
  put(header.data(), local::kDate, entry_.dos_date);
  put(header.data(), local::kCrc, crc);
  put(header.data(), local::kNameLength, entry_.name.size());
  std::string extra;
  if (entry_.may_need_zip64) {
    // A local zip64 field holds both sizes (APPNOTE.TXT 4.5.3), and the
    // header's own are then placeholders whatever the sizes turn out to be.
    extra = zip64_block({uncompressed, compressed});
    compressed = uncompressed = kPlaceholder32;
  }
  put(header.data(), local::kCompressed, compressed);
  put(header.data(), local::kUncompressed, uncompressed);
  put(header.data(), local::kExtraLength, extra.size());
  return header + entry_.name + extra;
}

ZipResult ZipWriter::begin_entry(const NewEntry& entry) {
  if (ZipResult result = check_state(false); result.failed()) return result;
  if (entry.name.size() > kLongestField) return fail(ZipError::refused("the name is too long"));
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return fail(ZipError::refused("only stored and deflated entries can be written"));
  }
  state_ = State::kInEntry;
  ended_record_ = 0;
  entry_ = entry;
  entry_at_ = at_;
  entry_data_ = 0;
  const std::string header = local_header(0, 0, 0);
  return write(header.data(), header.size());
}

ZipResult ZipWriter::write_data(std::span<const unsigned char> data) {
  if (ZipResult result = check_state(true); result.failed()) return result;
  entry_data_ += data.size();
  return write(data.data(), data.size());
}

ZipResult ZipWriter::end_entry(std::uint32_t crc, std::uint64_t compressed_size,
                               std::uint64_t uncompressed_size) {
  if (ZipResult result = check_state(true); result.failed()) return result;
  state_ = State::kBetween;
  if (compressed_size != entry_data_) {
    return fail(ZipError::refused("the entry's size is not the size of its data"));
  }
  if (!entry_.may_need_zip64 && !(fits32(compressed_size) && fits32(uncompressed_size))) {
    return fail(ZipError::refused("an entry reached 4 GiB without room for zip64 sizes"));
  }
  if (ZipResult result = write_at(entry_at_, local_header(crc, compressed_size, uncompressed_size));
      result.failed()) {
    return result;
  }
  std::vector<std::uint64_t> zip64;
  std::string record = record_of(central::kSize, central::kSignature, kCentralSignature);
  const auto put_or_defer = [&](Field field, std::uint64_t value) {
    put(record.data(), field, fits32(value) ? value : kPlaceholder32);
    if (!fits32(value)) zip64.push_back(value);
  };
  put_or_defer(central::kUncompressed, uncompressed_size);
  put_or_defer(central::kCompressed, compressed_size);
  put_or_defer(central::kOffset, entry_at_);
  const std::string extra = zip64.empty() ? std::string() : zip64_block(zip64);
  const bool needs_zip64 = entry_.may_need_zip64 || !zip64.empty();
  put(record.data(), central::kMadeBy, kMadeByDos63);
  put(record.data(), central::kNeeded, needs_zip64 ? kNeedsZip64 : kNeedsDeflate);
  put(record.data(), central::kFlags, entry_.method == kMethodDeflated ? kFlagsMaximum : 0);
  put(record.data(), central::kMethod, entry_.method);
  put(record.data(), central::kTime, entry_.dos_time);
  put(record.data(), central::kDate, entry_.dos_date);
  put(record.data(), central::kCrc, crc);
  put(record.data(), central::kNameLength, entry_.name.size());
  put(record.data(), central::kExtraLength, extra.size());
  put(record.data(), central::kExternal, kArchiveAttribute);
  record += entry_.name + extra;
  const std::size_t size = record.size();
  add_central_record(record);
  ended_record_ = size;
  return ZipResult::success();
}

void ZipWriter::add_central_record(const std::string& record) {
  ended_record_ = 0;
  directory_ += record;
  ++entries_;
}

void ZipWriter::abandon_entry() {
  if (state_ == State::kInEntry) {
    at_ = entry_at_;
    state_ = State::kBetween;
  } else if (state_ == State::kBetween && ended_record_ > 0) {
    directory_.resize(directory_.size() - ended_record_);
    --entries_;
    at_ = entry_at_;
  }
  ended_record_ = 0;
}

ZipResult ZipWriter::finish(std::string_view comment) {
  if (ZipResult result = check_state(false); result.failed()) return result;
  if (comment.size() > kLongestField) return fail(ZipError::refused("the comment is too long"));
  const std::uint64_t directory_at = at_;
  const std::uint64_t directory_size = directory_.size();
  const bool zip64 = entries_ > kPlaceholder16 || !fits32(directory_size) || !fits32(directory_at);

  // The end of central directory record (APPNOTE.TXT 4.3.16).
  std::string end = record_of(end::kSize, end::kSignature, kEndSignature);
  put(end.data(), end::kDiskEntries, std::min<std::uint64_t>(entries_, kPlaceholder16));
  put(end.data(), end::kEntries, std::min<std::uint64_t>(entries_, kPlaceholder16));
  put(end.data(), end::kDirectorySize, std::min<std::uint64_t>(directory_size, kPlaceholder32));
  put(end.data(), end::kDirectoryOffset, std::min<std::uint64_t>(directory_at, kPlaceholder32));
  put(end.data(), end::kCommentLength, comment.size());
  end += comment;
  // Readers take the last end signature in the file for the end record.
  if (end.find(kEndSignatureBytes, 1) != std::string::npos) {
    return fail(ZipError::refused("the comment would make readers miss the end record"));
  }

  // Where the end record's fields are too small, they hold placeholders and
  // the zip64 end record (APPNOTE.TXT 4.3.14, its size counting the bytes
  // after that field) and its locator (4.3.15) come before it (4.4.1.4).
  std::string records = std::move(directory_);
  if (zip64) {
    std::string record = record_of(zip64_end::kSize, zip64_end::kSignature, kZip64EndSignature);
    put(record.data(), zip64_end::kRecordSize, zip64_end::kSize - 12);
    put(record.data(), zip64_end::kMadeBy, kMadeByDos63);
    put(record.data(), zip64_end::kNeeded, kNeedsZip64);
    put(record.data(), zip64_end::kDiskEntries, entries_);
    put(record.data(), zip64_end::kEntries, entries_);
    put(record.data(), zip64_end::kDirectorySize, directory_size);
    put(record.data(), zip64_end::kDirectoryOffset, directory_at);
    std::string found = record_of(locator::kSize, locator::kSignature, kZip64LocatorSignature);
    put(found.data(), locator::kEndOffset, directory_at + directory_size);
    put(found.data(), locator::kDisks, 1);
    records += record + found;
  }
  records += end;
  if (ZipResult result = write(records.data(), records.size()); result.failed()) return result;
  state_ = State::kFinished;
  return ZipResult::success();
}

}  // namespace tolvare

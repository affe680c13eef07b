#include "zip_reader.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "zip_entry_names.h"

namespace tolvare {
namespace {

using namespace zip;

// Reads exactly `size` bytes that the caller has checked lie inside the file.
ZipResult read_exact(ByteSource& file, std::uint64_t offset, void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const Result<ZipError, std::size_t> read = file.read_at(offset, out, size);
    if (read.failed()) return read.error();
    const std::size_t got = read.value();
    // The file ended before the size it gave: it changed while being read.
    if (got == 0 || got > size) return ZipError::read_failed(EIO);
    out += got;
    offset += got;
    size -= got;
  }
  return ZipResult::success();
}

Result<ZipError, std::string> read_string(ByteSource& file, std::uint64_t offset,
                                          std::size_t size) {
  std::string bytes(size, '\0');
  if (ZipResult read = read_exact(file, offset, bytes.data(), size); read.failed()) {
    return read.error();
  }
  return bytes;
}

// `at` + `length`, when that is at most `limit`.
std::optional<std::uint64_t> end_within(std::uint64_t at, std::uint64_t length,
                                        std::uint64_t limit) {
  if (at > limit || length > limit - at) return std::nullopt;
  return at + length;
}

struct EndRecords {
  std::uint64_t end_at = 0;         // the traditional end record
  std::uint64_t directory_end = 0;  // where the central directory must end
  std::uint64_t disk = 0;
  std::uint64_t directory_disk = 0;
  std::uint64_t disk_entries = 0;
  std::uint64_t entries = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
  std::optional<std::uint64_t> zip64_end_offset;  // as the locator gives it
  std::string comment;
};

// The end record (APPNOTE.TXT 4.3.16) is the last end signature in the file,
// as readers take it (a signature after the record's own, in its comment or
// in its fields, would send them elsewhere), and it must be whole. Its
// comment is what its length gives, as far as the file goes: readers take no
// more, and bytes after it (padding, another tool's trailer) are no part of
// the archive.
Result<ZipError, EndRecords> find_end_record(ByteSource& file) {
  const std::uint64_t size = file.size();
  if (size < end::kSize) return ZipError::damaged("the file is too short to be a ZIP archive");
  // As far back as zipfile looks: a whole record with the longest comment,
  // and a byte after it.
  const std::size_t reach =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, end::kSize + kLongestField + 1));
  const Result<ZipError, std::string> read = read_string(file, size - reach, reach);
  if (read.failed()) return read.error();
  const std::string& tail = read.value();
  const std::size_t at = tail.rfind(kEndSignatureBytes);
  if (at == std::string::npos) return ZipError::damaged("no end record at the end of the file");
  const char* record = tail.data() + at;
  if (reach - at < end::kSize) return ZipError::damaged("the end record is cut short");
  const std::size_t comment_length =
      std::min<std::size_t>(get(record, end::kCommentLength), reach - at - end::kSize);
  // A whole end record before this one whose comment also ends the file
  // holds this one in its comment: readers differ on which of the two is
  // the archive's.
  for (std::size_t ends_by = at; ends_by >= end::kSize;) {
    const std::size_t earlier = tail.rfind(kEndSignatureBytes, ends_by - end::kSize);
    if (earlier == std::string::npos) break;
    if (get(tail.data() + earlier, end::kCommentLength) == reach - earlier - end::kSize) {
      return ZipError::damaged("the archive's comment holds another end record");
    }
    ends_by = earlier + end::kSize - 1;  // the next one begins before this one
  }
  EndRecords end;
  end.end_at = size - reach + at;
  end.comment = tail.substr(at + end::kSize, comment_length);
  end.disk = get(record, end::kDisk);
  end.directory_disk = get(record, end::kDirectoryDisk);
  end.disk_entries = get(record, end::kDiskEntries);
  end.entries = get(record, end::kEntries);
  end.directory_size = get(record, end::kDirectorySize);
  end.directory_offset = get(record, end::kDirectoryOffset);
  end.directory_end = end.end_at;
  return end;
}

// A zip64 end record (APPNOTE.TXT 4.3.14) sits right before its locator
// (4.3.15), which sits right before the end record (4.3.6 gives the order);
// without both signatures there the archive is read from the end record
// alone, as zipfile does.
// The end records as `end`, the end record's, and the zip64 ones make them.
Result<ZipError, EndRecords> read_zip64_records(ByteSource& file, EndRecords end) {
  if (end.end_at < locator::kSize) return end;
  unsigned char found[locator::kSize];
  if (ZipResult result = read_exact(file, end.end_at - locator::kSize, found, sizeof found);
      result.failed()) {
    return result.error();
  }
  if (get(found, locator::kSignature) != kZip64LocatorSignature) return end;
  if (get(found, locator::kDisk) != 0 || get(found, locator::kDisks) > 1) {
    return ZipError::damaged("the archive spans several disks");
  }
  if (end.end_at < locator::kSize + zip64_end::kSize) return end;
  const std::uint64_t record_at = end.end_at - locator::kSize - zip64_end::kSize;
  unsigned char record[zip64_end::kSize];
  if (ZipResult result = read_exact(file, record_at, record, sizeof record); result.failed()) {
    return result.error();
  }
  if (get(record, zip64_end::kSignature) != kZip64EndSignature) return end;
  end.zip64_end_offset = get(found, locator::kEndOffset);
  end.disk = get(record, zip64_end::kDisk);
  end.directory_disk = get(record, zip64_end::kDirectoryDisk);
  end.disk_entries = get(record, zip64_end::kDiskEntries);
  end.entries = get(record, zip64_end::kEntries);
  end.directory_size = get(record, zip64_end::kDirectorySize);
  end.directory_offset = get(record, zip64_end::kDirectoryOffset);
  end.directory_end = record_at;
  return end;
}

// Where the central directory really is, and how that moves every offset:
// the directory ends where the end records begin, so when a stub was put in
// front of the archive without fixing its offsets, they are all off by as
// much as the directory's.
class Placement {
 public:
  Placement(std::uint64_t directory_at, std::uint64_t stated_at)
      : directory_at_(directory_at), stated_at_(stated_at) {}
  std::uint64_t directory_at() const { return directory_at_; }
  // Where something the records put at `stated` really is, if in the file.
  std::optional<std::uint64_t> place(std::uint64_t stated, std::uint64_t file_size) const {
    if (stated >= stated_at_) return end_within(directory_at_, stated - stated_at_, file_size);
    if (stated_at_ - stated > directory_at_) return std::nullopt;
    return directory_at_ - (stated_at_ - stated);
  }

 private:
  std::uint64_t directory_at_;
  std::uint64_t stated_at_;
};

Result<ZipError, Placement> place_directory(const EndRecords& end, std::uint64_t file_size) {
  if (end.disk != 0 || end.directory_disk != 0) {
    return ZipError::damaged("the archive spans several disks");
  }
  if (end.disk_entries != end.entries) {
    return ZipError::damaged("the end record's two entry counts differ");
  }
  if (end.directory_size > end.directory_end) {
    return ZipError::damaged("the central directory is larger than the file before it");
  }
  if (end.entries > end.directory_size / central::kSize) {
    return ZipError::damaged("the end record counts more entries than the directory can hold");
  }
  const Placement placement(end.directory_end - end.directory_size, end.directory_offset);
  if (end.zip64_end_offset &&
      placement.place(*end.zip64_end_offset, file_size) != end.directory_end) {
    return ZipError::damaged("the zip64 locator points away from the zip64 end record");
  }
  return placement;
}

// A central record's sizes and the offset of its local header.
struct RecordPlaces {
  std::uint64_t uncompressed_size = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t offset = 0;
};

// The sizes and offset of a central record, `stated` as its own fields give
// them, with those that are placeholders taken from its zip64 extra field
// (APPNOTE.TXT 4.5.3): only those are there, in the field's order
// (uncompressed size, compressed size, offset), which is also the order
// zipfile reads them in.
Result<ZipError, RecordPlaces> read_zip64_extra(std::string_view extra, RecordPlaces stated) {
  ExtraBlocks blocks(extra);
  bool seen = false;
  while (auto block = blocks.next()) {
    if (block->id != kZip64ExtraId) continue;
    if (seen) return ZipError::damaged("an entry has two zip64 extra fields");
    seen = true;
    std::size_t at = block->data;
    const std::size_t end = block->data + block->size;
    for (std::uint64_t* value :
         {&stated.uncompressed_size, &stated.compressed_size, &stated.offset}) {
      if (*value != kPlaceholder32) continue;
      if (end - at < 8) return ZipError::damaged("an entry's zip64 extra field is too short");
      *value = load_le(extra.data() + at, 8);
      at += 8;
    }
  }
  if (blocks.malformed()) return ZipError::damaged("an entry's extra field is malformed");
  return stated;
}

// A central record read: the entry, and the offset its record states.
struct CentralRecord {
  ZipEntry entry;
  std::uint64_t offset = 0;
};

Result<ZipError, CentralRecord> parse_central_record(std::string_view record) {
  CentralRecord parsed;
  ZipEntry& entry = parsed.entry;
  const std::size_t name_length = get(record, central::kNameLength);
  const std::size_t extra_length = get(record, central::kExtraLength);
  entry.central_record = record;
  entry.name = record.substr(central::kSize, name_length);
  entry.extra = record.substr(central::kSize + name_length, extra_length);
  entry.comment = record.substr(central::kSize + name_length + extra_length);
  entry.made_by = static_cast<std::uint16_t>(get(record, central::kMadeBy));
  entry.needed = static_cast<std::uint16_t>(get(record, central::kNeeded));
  entry.flags = static_cast<std::uint16_t>(get(record, central::kFlags));
  entry.method = static_cast<std::uint16_t>(get(record, central::kMethod));
  entry.dos_time = static_cast<std::uint16_t>(get(record, central::kTime));
  entry.dos_date = static_cast<std::uint16_t>(get(record, central::kDate));
  entry.crc = static_cast<std::uint32_t>(get(record, central::kCrc));
  entry.internal_attributes = static_cast<std::uint16_t>(get(record, central::kInternal));
  entry.external_attributes = static_cast<std::uint32_t>(get(record, central::kExternal));
  entry.shown_name =
      shown_entry_name(NameField{entry.name, entry.flags, entry.extra, entry.made_by});
  const Result<ZipError, RecordPlaces> places = read_zip64_extra(
      entry.extra, RecordPlaces{get(record, central::kUncompressed),
                                get(record, central::kCompressed), get(record, central::kOffset)});
  if (places.failed()) return places.error();
  entry.uncompressed_size = places.value().uncompressed_size;
  entry.compressed_size = places.value().compressed_size;
  parsed.offset = places.value().offset;
  return parsed;
}

// The central directory's entries, in its order, and the offset each
// one's record states.
struct Directory {
  std::vector<ZipEntry> entries;
  std::vector<std::uint64_t> offsets;
};

// The central records (APPNOTE.TXT 4.3.12), which must fill the directory
// exactly and number as many as the end record says.
Result<ZipError, Directory> read_directory(ByteSource& file, const EndRecords& end,
                                           const Placement& placement) {
  if (end.directory_size > std::numeric_limits<std::size_t>::max()) {
    return ZipError::damaged("the central directory is too large to read");
  }
  const Result<ZipError, std::string> read =
      read_string(file, placement.directory_at(), static_cast<std::size_t>(end.directory_size));
  if (read.failed()) return read.error();
  const std::string& directory = read.value();
  Directory found;
  std::vector<ZipEntry>& entries = found.entries;
  std::vector<std::uint64_t>& offsets = found.offsets;
  entries.reserve(static_cast<std::size_t>(end.entries));
  offsets.reserve(static_cast<std::size_t>(end.entries));
  std::size_t at = 0;
  while (at < directory.size()) {
    const std::string_view rest = std::string_view(directory).substr(at);
    if (rest.size() < central::kSize) return ZipError::damaged("a central record is cut short");
    if (get(rest, central::kSignature) != kCentralSignature) {
      return ZipError::damaged("a central record has a bad signature");
    }
    const std::size_t length = central::kSize + get(rest, central::kNameLength) +
                               get(rest, central::kExtraLength) +
                               get(rest, central::kCommentLength);
    if (length > rest.size()) {
      return ZipError::damaged("a central record runs past the central directory");
    }
    if (entries.size() == end.entries) {
      return ZipError::damaged("the central directory holds more entries than the end record says");
    }
    Result<ZipError, CentralRecord> parsed = parse_central_record(rest.substr(0, length));
    if (parsed.failed()) return parsed.error();
    entries.push_back(std::move(parsed.value().entry));
    offsets.push_back(parsed.value().offset);
    at += length;
  }
  if (entries.size() != end.entries) {
    return ZipError::damaged("the central directory holds fewer entries than the end record says");
  }
  return found;
}

// What a raw copy of an entry takes: [begin, end) of the file.
struct Span {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// The entry's local header (APPNOTE.TXT 4.3.7): where its record says, with
// its name, and with its data before the central directory and before the
// next entry, which begins at `next_at`. A raw copy takes everything up to
// the next entry: the data descriptor (4.3.9) of an entry with general
// purpose bit 3 (4.4.4), whatever its values, which readers do not all
// check, or the bytes a local header counts beyond the central record's
// size.
Result<ZipError, Span> check_local_header(ByteSource& file, const ZipEntry& entry,
                                          std::uint64_t directory_at, std::uint64_t next_at) {
  const ZipError mismatch =
      ZipError::damaged("an entry's local header does not match its central record");
  const auto header_end = end_within(entry.local_offset, local::kSize, directory_at);
  if (!header_end) return ZipError::damaged("an entry's local header runs into the directory");
  unsigned char header[local::kSize];
  if (ZipResult result = read_exact(file, entry.local_offset, header, sizeof header);
      result.failed()) {
    return result.error();
  }
  if (get(header, local::kSignature) != kLocalSignature) {
    return ZipError::damaged("an entry's local header has a bad signature");
  }
  const std::size_t name_length = get(header, local::kNameLength);
  const std::size_t extra_length = get(header, local::kExtraLength);
  const auto data_at = end_within(*header_end, name_length + extra_length, directory_at);
  if (!data_at) return mismatch;
  const Result<ZipError, std::string> name_and_extra =
      read_string(file, *header_end, name_length + extra_length);
  if (name_and_extra.failed()) return name_and_extra.error();
  const std::string_view fields(name_and_extra.value());
  const NameField local{fields.substr(0, name_length),
                        static_cast<std::uint16_t>(get(header, local::kFlags)),
                        fields.substr(name_length), entry.made_by};
  if (!same_entry_name(local, NameField{entry.name, entry.flags, entry.extra, entry.made_by})) {
    return mismatch;
  }
  const auto data_end = end_within(*data_at, entry.compressed_size, directory_at);
  if (!data_end) return ZipError::damaged("an entry's data run into the central directory");
  if (*data_end > next_at) return ZipError::damaged("two entries overlap");
  return Span{entry.local_offset, next_at};
}

// The directory's entries, each with where its local header is and what a
// raw copy of it takes. Each entry in offset order must end before the next
// begins, and the last before the central directory.
Result<ZipError, std::vector<ZipEntry>> place_entries(ByteSource& file, const Placement& placement,
                                                      Directory directory) {
  const std::uint64_t directory_at = placement.directory_at();
  std::vector<ZipEntry>& entries = directory.entries;
  const std::vector<std::uint64_t>& offsets = directory.offsets;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto at = placement.place(offsets[i], directory_at);
    if (!at) return ZipError::damaged("an entry's local header lies outside the archive");
    entries[i].local_offset = *at;
  }
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].local_offset < entries[b].local_offset;
  });
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::uint64_t next_at =
        k + 1 < order.size() ? entries[order[k + 1]].local_offset : directory_at;
    ZipEntry& entry = entries[order[k]];
    const Result<ZipError, Span> span = check_local_header(file, entry, directory_at, next_at);
    if (span.failed()) return span.error();
    entry.span_begin = span.value().begin;
    entry.span_end = span.value().end;
  }
  return std::move(directory.entries);
}

ZipResult check_names(const std::vector<ZipEntry>& entries) {
  std::unordered_set<std::string> seen;
  seen.reserve(entries.size());
  for (const ZipEntry& entry : entries) {
    if (!seen.insert(entry_name_key(entry.shown_name)).second) {
      return ZipError::damaged("two entries have the same name (case ignored)");
    }
  }
  return ZipResult::success();
}

}  // namespace

Result<ZipError, ZipArchive> read_zip(ByteSource& file) {
  Result<ZipError, EndRecords> found = find_end_record(file);
  if (found.failed()) return found.error();
  const Result<ZipError, EndRecords> end = read_zip64_records(file, std::move(found).value());
  if (end.failed()) return end.error();
  const Result<ZipError, Placement> placement = place_directory(end.value(), file.size());
  if (placement.failed()) return placement.error();
  Result<ZipError, Directory> directory = read_directory(file, end.value(), placement.value());
  if (directory.failed()) return directory.error();
  Result<ZipError, std::vector<ZipEntry>> entries =
      place_entries(file, placement.value(), std::move(directory).value());
  if (entries.failed()) return entries.error();
  ZipArchive archive;
  archive.entries = std::move(entries).value();
  if (ZipResult result = check_names(archive.entries); result.failed()) return result.error();
  archive.preamble_length = placement.value().directory_at();
  for (const ZipEntry& entry : archive.entries) {
    archive.preamble_length = std::min(archive.preamble_length, entry.span_begin);
  }
  archive.comment = end.value().comment;
  return archive;
}

}  // namespace tolvare

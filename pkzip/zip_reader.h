// A strict reading of an existing archive's structure, for an update that
// keeps some of its entries by raw copy.
//
// The reader does not decompress anything. It promises that every entry it
// gives has a central record that parses, a local header with the same name
// where the record says (allowing for a stub prepended without fixing the
// offsets, which zipfile and unzip allow too), and a local header plus data
// (plus data descriptor, when one is recognised) that lie inside the file
// before the central directory, without overlapping any other entry. Names
// are unique, also with ASCII case ignored, because pkzip matches names so.
//
// Where common readers are lenient it is too: data descriptors with or
// without their signature, gaps between entries, unknown extra fields,
// encrypted entries or unknown methods (kept as they are), a zip64 archive
// whose end record holds placeholders, a zip64 locator counting 0 disks.
//
// It is stricter than Python's zipfile on purpose where an update could
// otherwise carry damage along: the end record must be the last end record
// signature in the file and its comment must end exactly at the end of the
// file (readers take the last signature for the end record), no earlier end
// record's comment may end there too (it would hold this one, and readers
// differ on which of the two is the archive's), the entry counts must match
// the central directory, whose records must fill it exactly, the archive
// must be on one disk, the zip64 locator must point at the zip64 end
// record, local names must match byte for byte, and no name may be there
// twice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zip_format.h"

namespace tolvare {

struct ZipEntry {
  std::string name;  // the bytes of the central record, as they are
  std::uint16_t made_by = 0;
  std::uint16_t needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;  // zip64 values where the record has them
  std::uint64_t uncompressed_size = 0;
  std::uint16_t internal_attributes = 0;
  std::uint32_t external_attributes = 0;
  std::string extra;  // of the central record
  std::string comment;

  // Where the local header is in this file: the record's offset, moved as
  // far as the central directory lies from where the end record puts it
  // (bytes prepended to an archive without fixing its offsets).
  std::uint64_t local_offset = 0;
  // What a raw copy takes: [span_begin, span_end) is the local header, the
  // data and the data descriptor, if one was recognised.
  std::uint64_t span_begin = 0;
  std::uint64_t span_end = 0;
  // The central record as it is in the file, from its signature to the end
  // of its comment.
  std::string central_record;
};

struct ZipArchive {
  std::vector<ZipEntry> entries;  // in central directory order
  // Bytes before the first entry (before the central directory when there
  // is no entry), such as a self-extractor stub.
  std::uint64_t preamble_length = 0;
  std::string comment;
};

// Reads the structure of the archive in `file` into `archive`; on failure
// `archive` may hold some of what was read, and is of no use.
ZipFailure read_zip(ByteSource& file, ZipArchive& archive);

}  // namespace tolvare

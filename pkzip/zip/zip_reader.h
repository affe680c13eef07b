// A strict reading of an existing archive's structure, for an update that
// keeps some of its entries by raw copy.
//
// The reader does not decompress anything. It promises that every entry it
// gives has a central record that parses, a local header of the same name
// where the record says (allowing for a stub prepended without fixing the
// offsets, which zipfile and unzip allow too), and a local header plus data
// that lie inside the file before the central directory, without
// overlapping any other entry. What a raw copy of an entry takes reaches to
// the next entry (or the central directory): its data descriptor, or any
// bytes its local header counts beyond the central record's sizes, stay
// with it as they are. Names are unique as pkzip matches them (their shown
// names, zip_entry_names.h, with ASCII case ignored).
//
// Where common readers are lenient it is too: data descriptors of any
// shape or value, gaps between entries, unknown extra fields, encrypted
// entries or unknown methods (kept as they are), a zip64 archive whose end
// record holds placeholders, a zip64 locator counting 0 disks, bytes after
// the end record's comment, a comment length that runs past the end of the
// file (the comment is what is there), and a local name that differs from
// the central one in its bytes but not in the name it gives (UTF-8 flag,
// Unicode Path field, a backslash for a slash).
//
// It is stricter than Python's zipfile on purpose where an update could
// otherwise carry damage along, or where readers disagree on what the
// archive holds: the end record must be the last end record signature in
// the file (readers take the last signature for the end record), no earlier
// end record's comment may end at the end of the file (it would hold this
// one, and readers differ on which of the two is the archive's), the entry
// counts must match the central directory, whose records must fill it
// exactly, the archive must be on one disk, the zip64 locator must point at
// the zip64 end record, and no name may be there twice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zip_format.h"

namespace tolvare {

struct ZipEntry {
  std::string name;  // the bytes of the central record, as they are
  // The name readers show, in UTF-8 (zip_entry_names.h).
  std::string shown_name;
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
  // data and whatever follows them up to the next entry or the central
  // directory (a data descriptor, padding).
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
  // The end record's comment, as far as the file holds it; bytes after it
  // are not kept.
  std::string comment;
};

// Reads the structure of the archive in `file`.
Result<ZipError, ZipArchive> read_zip(ByteSource& file);

}  // namespace tolvare

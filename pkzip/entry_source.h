// The libzip source of one file to be added to the archive, and the reads
// that decide how it goes in.
//
// Two feeds:
//  - packed: when libzip opens the source, the whole file is read and
//    deflated by deflate_portably, and libzip gets the deflate stream as
//    already-compressed data: the stat names the method, both sizes and the
//    CRC, which libzip writes as they are (it checks none of them);
//  - plain: the file is read in pieces for libzip to store or to deflate
//    itself, so that a large file never sits in memory whole.
// Either way the entry's time is the file's, clamped to DOS dates, and the
// entry is made by MS-DOS, has the archive attribute and needs version 2.0
// to extract. A failure to open or read the file is noted with its path.
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archiver_files.h"
#include "file_failure.h"

namespace tolvare {

enum class EntryFeed { kPacked, kPlain };

struct EntryFile {
  std::string path;
  FileFacts facts;
  // Packed only: what the deciding read found, for libzip's stat before
  // the source has been read.
  std::uint32_t crc = 0;
  std::uint64_t deflated_size = 0;
  // Packed only: the deciding read's deflate stream, when it was kept so
  // that the file need not be read and deflated a second time; else empty.
  std::vector<unsigned char> stream;
};

// A new source, which libzip frees; nullptr with `error` set when there is
// no memory for it.
zip_source_t* make_entry_source(ArchiverFiles& files, FailureNote& failures, EntryFile file,
                                EntryFeed feed, zip_error_t* error);

// The outcome of reading a file: 0, or the errno and what failed.
struct FileRead {
  int error = 0;
  const char* action = "";
};

// Reads the whole file.
FileRead read_whole_file(ArchiverFiles& files, const std::string& path,
                         std::vector<unsigned char>& bytes);

// Reads the file in pieces and gives its size and the size zlib's deflate
// makes of it.
FileRead measure_deflated(ArchiverFiles& files, const std::string& path, std::uint64_t& size,
                          std::uint64_t& deflated);

}  // namespace tolvare

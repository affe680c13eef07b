// The record of a kept archive: what proves that the file under the kept
// name is the one a night kept, and how far that night got.
//
// A night that keeps yesterday's archive writes the record in the state
// directory (state_directory.h) before line 1 runs, and moves it on as the
// night goes: before line 5 it notes the archive as lines 2 to 4 left it,
// and once line 5 has made the new archive it says so before the kept name
// goes. The copy is named by its device and file number, its size, its
// modification time and the XXH3-128 of its bytes (xxHash), so that no
// other file, and no file changed since, passes for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "file_system.h"

namespace tolvare {

enum class KeptPhase {
  kKept,        // the copy is made; lines 1 to 4 may be under way
  kLineFive,    // line 5 may be under way
  kNewArchive,  // line 5 has made the new archive: the copy is not needed
};

struct FileIdentity {
  FileFacts facts;
  std::string hash;  // 32 hex digits

  bool operator==(const FileIdentity& other) const {
    return facts.same_file_as(other.facts) && hash == other.hash;
  }
};

struct KeptRecord {
  std::string archive;  // the archive it belongs to (archive_key)
  std::string copy;     // the kept name's path, for the reader
  KeptPhase phase = KeptPhase::kKept;
  FileIdentity identity;
  // In kLineFive: the archive as line 5 found it; nullopt when there was
  // none.
  std::optional<FileFacts> before_line_five;
};

std::string encode_record(const KeptRecord& record);
// nullopt for bytes that are no record.
std::optional<KeptRecord> decode_record(std::string_view bytes);

// What names one archive, whatever spelling and path led to it: the device
// and number of the directory that holds it, and its name in upper case.
std::string archive_key(const FileFacts& directory, std::string_view leaf);
// The names of the record and the lock of the archive `key` in the state
// directory.
std::string record_name(std::string_view key);
std::string lock_name(std::string_view key);

// The identity of the plain file `path`, read through `system`; nullopt
// when it cannot be read whole, or is not the file `facts` names (a link
// there followed elsewhere, or the file changed while it was read).
std::optional<FileIdentity> identity_of(FileSystem& system, const std::string& path,
                                        const FileFacts& facts);

}  // namespace tolvare

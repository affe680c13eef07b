// The Win32 calls that the seams of tolvare and pkzip share on Windows.
//
// Names cross the seams as bytes, as on POSIX: UTF-8, as the system's own
// names are given back; a name that is not valid UTF-8 is taken to be in
// the OEM code page, the one a DOS-era settings file was written in. Every
// failure is given as an errno-style value (errno_for), so that the tables
// that map errno values to run-time errors and exit statuses serve Windows
// too.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos_names.h"

namespace tolvare::win32 {

std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);

// The errno-style value for a Win32 error code (GetLastError()).
int errno_for(DWORD error);
// errno_for(GetLastError()).
int last_errno();

// The seams' handles are ints: a kernel handle holds only 32 significant
// bits on 64-bit Windows, and INVALID_HANDLE_VALUE becomes -1, the seams'
// "no handle".
inline int to_handle_number(HANDLE handle) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}
inline HANDLE from_handle_number(int number) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(number));
}

// Writes all of `bytes`, going on after a partial write: at `offset` when
// one is given, else at the file position. `written` says how many bytes
// the system took, also when it fails; a write that takes nothing ends the
// loop with 0 and `written` short.
int write_counted(HANDLE handle, std::string_view bytes, std::size_t& written,
                  std::optional<std::uint64_t> offset = std::nullopt);
// All of `bytes` at the file position; a write that takes nothing counts as
// EIO.
int write_all(HANDLE handle, std::string_view bytes);
// All of `bytes` at `offset`; a write that takes nothing counts as ENOSPC,
// as a file on a full disk gives.
int write_all_at(HANDLE handle, std::uint64_t offset, std::string_view bytes);

// The names in directory `path`, without `.` and `..`, in no order.
int list_directory(const std::string& path, std::vector<std::string>& names);

// The absolute current directory ("C:\BBS"), or nullopt.
std::optional<std::string> current_directory();

// Nanoseconds since 1970 for a FILETIME, as far as they reach (1678 to
// 2262).
std::int64_t unix_nanoseconds(const FILETIME& time);

// The standard handle `which`, or nullptr when the process has none.
HANDLE standard_handle(DWORD which);
// Gives the process a handle on the NUL device for each standard handle it
// lacks, so that no file the run opens can stand in for one.
void fill_missing_standard_handles();

// The real file system as name resolution sees it: with drives and network
// shares; letter case is the system's own business, so an entry is found
// as written whatever the case on the disk. For the shared-host rule
// (shared_host.h), a link is a symbolic link or a junction (a reparse
// point of either tag), the operator is the process's user (or the owner
// its token gives new files, Administrators for an elevated one), root is
// SYSTEM and Administrators, and others may write in a folder whose
// owner is another user's, whose DACL is missing, or whose DACL lets a
// trustee other than those (and CREATOR OWNER) add, delete or change
// entries in it. A file system without security (FAT) says every entry is
// the operator's own in a folder only the operator writes in.
class Win32NameLookup : public NameLookup {
 public:
  std::optional<std::string> current_directory() override;
  Kind kind(const std::string& path) override;
  std::vector<std::string> entries(const std::string& path) override;
  bool has_drives() override { return true; }
  EntryFacts entry_facts(const std::string& path) override;
  bool others_may_write(const std::string& path) override;
};

// The process's Win32NameLookup, the one each seam hands out (it holds
// nothing).
NameLookup& name_lookup();

}  // namespace tolvare::win32

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "win32_calls.h"
#include "win32_file_system.h"

namespace tolvare {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Where the lock sits: one byte far past any file's end, so that it locks
// none of the bytes that a reader of the file wants.
constexpr DWORD kLockOffsetHigh = 0x7FFF'FFFF;

// Opens `path`; the handle is never inherited. 0 or an errno value.
int open_file(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
              FileSystem::Handle& handle) {
  const HANDLE opened = CreateFileW(win32::wide(path).c_str(), access, kShareAll, nullptr,
                                    disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  handle = win32::to_handle_number(opened);
  return opened == INVALID_HANDLE_VALUE ? win32::last_errno() : 0;
}

// Whether the open file is a plain file: no directory, no link or other
// reparse point, no device such as NUL or CON.
bool is_plain_file(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool is_directory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win32::wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Win32FileSystem::~Win32FileSystem() {
  if (lock_ >= 0) CloseHandle(win32::from_handle_number(lock_));
}

NameLookup& Win32FileSystem::names() { return win32::name_lookup(); }

int Win32FileSystem::open_for_reading(const std::string& path, Handle& handle) {
  if (is_directory(path)) {
    handle = -1;
    return EISDIR;
  }
  return open_file(path, GENERIC_READ, OPEN_EXISTING, 0, handle);
}

int Win32FileSystem::open_existing_for_writing(const std::string& path, Handle& handle) {
  // The link itself, never where it points: a link there is refused below.
  if (int error =
          open_file(path, GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, handle)) {
    return error == EACCES && is_directory(path) ? EPERM : error;
  }
  if (!is_plain_file(win32::from_handle_number(handle))) {
    CloseHandle(win32::from_handle_number(handle));
    handle = -1;
    return EPERM;
  }
  // A file with other names loses this one; the caller makes a new file.
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(win32::from_handle_number(handle), &info) &&
      info.nNumberOfLinks > 1) {
    CloseHandle(win32::from_handle_number(handle));
    handle = -1;
    return DeleteFileW(win32::wide(path).c_str()) ? ENOENT : win32::last_errno();
  }
  return 0;
}

int Win32FileSystem::create(const std::string& path) {
  Handle handle = -1;
  if (int error =
          open_file(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, handle)) {
    return error;
  }
  const bool plain = is_plain_file(win32::from_handle_number(handle));
  const bool closed = CloseHandle(win32::from_handle_number(handle));
  if (!plain) return EPERM;
  return closed ? 0 : win32::last_errno();
}

int Win32FileSystem::read(Handle handle, char* buffer, std::size_t size, std::size_t& got) {
  DWORD n = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  const bool done = ReadFile(win32::from_handle_number(handle), buffer, wanted, &n, nullptr);
  got = done ? n : 0;
  if (!done && (GetLastError() == ERROR_HANDLE_EOF || GetLastError() == ERROR_BROKEN_PIPE)) {
    return 0;
  }
  return done ? 0 : win32::last_errno();
}

int Win32FileSystem::write(Handle handle, const char* bytes, std::size_t size,
                           std::size_t& written) {
  return win32::write_counted(win32::from_handle_number(handle), std::string_view(bytes, size),
                              written);
}

int Win32FileSystem::truncate(Handle handle) {
  const HANDLE file = win32::from_handle_number(handle);
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
    return win32::last_errno();
  }
  return 0;
}

int Win32FileSystem::close(Handle handle) {
  return CloseHandle(win32::from_handle_number(handle)) ? 0 : win32::last_errno();
}

int Win32FileSystem::lock_until_exit(const std::string& path, bool wait) {
  // A handle's own lock would stand in its way, where POSIX takes it again.
  if (locked_) return 0;
  if (lock_ < 0) {
    if (int error = open_file(path, GENERIC_READ, OPEN_EXISTING, 0, lock_)) {
      lock_ = -1;
      return error;
    }
  }
  OVERLAPPED where = {};
  where.OffsetHigh = kLockOffsetHigh;
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (LockFileEx(win32::from_handle_number(lock_), flags, 0, 1, 0, &where)) {
    locked_ = true;
    return 0;
  }
  const DWORD error = GetLastError();
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK
                                                                    : win32::errno_for(error);
}

}  // namespace tolvare

namespace tolvare {

FileSystem::Entry Win32FileSystem::entry(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win32::wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Entry::kMissing
                                                                          : Entry::kUnknown;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Entry::kLink;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Entry::kOther : Entry::kFile;
}

int Win32FileSystem::keep_copy(const std::string& from, const std::string& to) {
  const std::wstring source = win32::wide(from);
  const std::wstring target = win32::wide(to);
  if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) return EEXIST;
  if (!CreateHardLinkW(target.c_str(), source.c_str(), nullptr) &&
      !CopyFileW(source.c_str(), target.c_str(), TRUE)) {
    return win32::last_errno();
  }
  return 0;
}

int Win32FileSystem::replace(const std::string& from, const std::string& to) {
  return MoveFileExW(win32::wide(from).c_str(), win32::wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : win32::last_errno();
}

// A read-only file is deleted too (as POSIX deletes a name whatever the
// file's mode); its mark belongs to the file, so its other names keep it.
int Win32FileSystem::remove(const std::string& path) {
  const std::wstring name = win32::wide(path);
  if (DeleteFileW(name.c_str())) return 0;
  const DWORD error = GetLastError();
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return win32::errno_for(error);
  }
  const HANDLE file = CreateFileW(name.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  SetFileAttributesW(name.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  const bool deleted = DeleteFileW(name.c_str());
  const int result = deleted ? 0 : win32::last_errno();
  if (file != INVALID_HANDLE_VALUE) {
    FILE_BASIC_INFO info = {};  // times of 0 stay as they are
    info.FileAttributes = attributes;
    SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info);
    CloseHandle(file);
  } else if (!deleted) {
    SetFileAttributesW(name.c_str(), attributes);
  }
  return result;
}

}  // namespace tolvare

namespace tolvare {
namespace {

FileFacts facts_from(const BY_HANDLE_FILE_INFORMATION& info) {
  FileFacts facts;
  facts.device = info.dwVolumeSerialNumber;
  facts.number = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  facts.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  facts.modified_ns = win32::unix_nanoseconds(info.ftLastWriteTime);
  const DWORD attributes = info.dwFileAttributes;
  facts.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.regular = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  facts.mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  facts.owned = true;  // the system's access lists decide who may write
  return facts;
}

}  // namespace

int Win32FileSystem::facts_of(const std::string& path, bool follow, FileFacts& facts) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE file =
      CreateFileW(win32::wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win32::last_errno();
  const int error = facts_of(win32::to_handle_number(file), facts);
  CloseHandle(file);
  return error;
}

int Win32FileSystem::facts_of(Handle handle, FileFacts& facts) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(win32::from_handle_number(handle), &info)) {
    return win32::last_errno();
  }
  facts = facts_from(info);
  return 0;
}

std::optional<std::string> Win32FileSystem::environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The Windows build keeps no state directory: what the kept archive's
// record needs of one is refused, and a run proves its kept copy by what
// it holds in memory.
int Win32FileSystem::make_directories(const std::string&) { return ENOSYS; }

int Win32FileSystem::open_own_directory(const std::string&, const std::string&, Handle& dir) {
  dir = -1;
  return ENOSYS;
}

int Win32FileSystem::close_directory(Handle) { return ENOSYS; }

int Win32FileSystem::read_file_in(Handle, const std::string&, std::size_t, std::string& bytes,
                                  FileFacts&) {
  bytes.clear();
  return ENOSYS;
}

int Win32FileSystem::write_file_in(Handle, const std::string&, std::string_view) { return ENOSYS; }

int Win32FileSystem::remove_in(Handle, const std::string&) { return ENOSYS; }

int Win32FileSystem::lock_in_until_exit(Handle, const std::string&, bool) { return ENOSYS; }

}  // namespace tolvare

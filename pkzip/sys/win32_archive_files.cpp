#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <cwctype>
#include <mutex>

#include "ascii.h"
#include "win32_archive_files.h"
#include "win32_calls.h"

namespace tolvare {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::size_t kTemporaryTail = 6;  // as in .NAME.XXXXXX
// A file that a virus scanner or a download holds open cannot be replaced
// for that while: the replace is tried again this often, this far apart.
constexpr int kReplaceTries = 20;
constexpr DWORD kReplacePause = 100;
constexpr std::wstring_view kLockPrefix = L"Global\\tolvare-pkzip-";

// The temporary file made last and not yet renamed or removed, for the
// console handler, which runs on a thread of its own.
struct Temporary {
  Temporary() { InitializeCriticalSection(&guard); }
  CRITICAL_SECTION guard;
  std::wstring path;
  bool exists = false;
};

Temporary& temporary() {
  static Temporary record;
  return record;
}

BOOL WINAPI remove_temporary_and_end(DWORD) {
  Temporary& record = temporary();
  EnterCriticalSection(&record.guard);
  if (record.exists) DeleteFileW(record.path.c_str());
  record.exists = false;
  LeaveCriticalSection(&record.guard);
  return FALSE;  // the next handler, the system's, ends the process
}

void handle_ending_events() {
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(remove_temporary_and_end, TRUE); });
}

// Runs `change` of a file and of the record with the handler held off, so
// that it never finds the two apart.
template <typename Change>
auto guarded(Change change) {
  Temporary& record = temporary();
  EnterCriticalSection(&record.guard);
  auto result = change(record);
  LeaveCriticalSection(&record.guard);
  return result;
}

HANDLE handle_of(int fd) { return win32::from_handle_number(fd); }

Result<SystemError, FileFacts> facts_of_handle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return SystemError{win32::last_errno()};
  const DWORD type = GetFileType(handle);
  FileFacts facts;
  facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.regular = !facts.directory && type == FILE_TYPE_DISK;
  facts.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  facts.size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  facts.modified_ns = win32::unix_nanoseconds(info.ftLastWriteTime);
  facts.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  facts.device = info.dwVolumeSerialNumber;
  facts.number = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  return facts;
}

// What `path` is, its link followed or (`own`) not.
Result<SystemError, FileFacts> facts_at(const std::string& path, bool own) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (own ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  const HANDLE handle = CreateFileW(win32::wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                                    nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return SystemError{win32::last_errno()};
  Result<SystemError, FileFacts> facts = facts_of_handle(handle);
  CloseHandle(handle);
  if (!own && facts.succeeded()) facts.value().link = false;
  return facts;
}

// The result of a call that gives whether it succeeded, GetLastError
// saying why not.
SystemResult checked(BOOL succeeded) {
  if (!succeeded) return SystemError{win32::last_errno()};
  return SystemResult::success();
}

// The system's own full name of the open file, in the seams' form:
// "C:/..." or "//server/share/...".
std::optional<std::string> final_name(HANDLE handle) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()), 0);
    if (length == 0) return std::nullopt;
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    name.resize(length + 1);
  }
  if (name.starts_with(L"\\\\?\\UNC\\")) {
    name.replace(0, 8, L"\\\\");
  } else if (name.starts_with(L"\\\\?\\")) {
    name.erase(0, 4);
  }
  std::string result = win32::narrow(name);
  std::replace(result.begin(), result.end(), '\\', '/');
  return result;
}

std::uint64_t file_id(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return 0;
  return (static_cast<std::uint64_t>(info.dwVolumeSerialNumber) << 32) ^
         (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow);
}

// The full name of `path` as written, in the same form, for a file whose
// own full name the system will not give.
std::string full_name(const std::string& path) {
  const std::wstring written = win32::wide(path);
  const DWORD length = GetFullPathNameW(written.c_str(), 0, nullptr, nullptr);
  std::wstring full(length, L'\0');
  const DWORD got = GetFullPathNameW(written.c_str(), length, full.data(), nullptr);
  if (length == 0 || got == 0 || got >= length) return path;
  full.resize(got);
  std::string result = win32::narrow(full);
  std::replace(result.begin(), result.end(), '\\', '/');
  return result;
}

// The mutex's name for the open archive `path`: a hash of its full name,
// case ignored as the system ignores it, so that every spelling of one
// archive meets the same lock.
std::wstring lock_name(HANDLE archive, const std::string& path) {
  std::wstring full = win32::wide(final_name(archive).value_or(full_name(path)));
  for (wchar_t& c : full) c = static_cast<wchar_t>(std::towupper(c));
  std::uint64_t hash = 0xcbf2'9ce4'8422'2325;  // FNV-1a
  for (wchar_t c : full) {
    hash = (hash ^ static_cast<std::uint16_t>(c)) * 0x0000'0100'0000'01b3;
  }
  wchar_t hex[17];
  std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return std::wstring(kLockPrefix) + hex;
}

HANDLE open_lock(const std::wstring& name) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  // Made by another user: still there to wait for.
  if (mutex == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
    mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
  }
  return mutex;
}

}  // namespace

Result<SystemError, std::vector<std::string>> Win32ArchiveFiles::list_directory(
    const std::string& path) {
  std::vector<std::string> names;
  if (const int error = win32::list_directory(path, names)) return SystemError{error};
  return names;
}

Result<SystemError, FileFacts> Win32ArchiveFiles::facts(const std::string& path) {
  return facts_at(path, false);
}

Result<SystemError, FileFacts> Win32ArchiveFiles::own_facts(const std::string& path) {
  return facts_at(path, true);
}

Result<SystemError, std::string> Win32ArchiveFiles::final_target(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win32::wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const int error = win32::last_errno();
    if (error == ENOENT) return path;
    return SystemError{error};
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return path;
  const HANDLE handle = CreateFileW(win32::wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // A link that leads nowhere: the archive is made where it stands.
  if (handle == INVALID_HANDLE_VALUE) return path;
  std::string target = final_name(handle).value_or(path);
  CloseHandle(handle);
  return target;
}

Result<SystemError, int> Win32ArchiveFiles::open_for_reading(const std::string& path) {
  const HANDLE handle = CreateFileW(win32::wide(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return SystemError{win32::last_errno()};
  return win32::to_handle_number(handle);
}

Result<SystemError, FileFacts> Win32ArchiveFiles::facts_of(int fd) {
  return facts_of_handle(handle_of(fd));
}

Result<SystemError, std::size_t> Win32ArchiveFiles::read_at(int fd, std::uint64_t offset,
                                                            void* buffer, std::size_t size) {
  OVERLAPPED where = {};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(handle_of(fd), buffer, wanted, &n, &where)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return SystemError{win32::last_errno()};
  }
  return std::size_t{n};
}

Result<SystemError, LockedFile> Win32ArchiveFiles::open_locked(const std::string& path) {
  const std::wstring name = win32::wide(path);
  for (;;) {
    bool created = false;
    // A look at the archive, made empty when there is none, names the lock;
    // it is closed again before the wait, which must hold nothing open.
    HANDLE look = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (look == INVALID_HANDLE_VALUE) {
      if (GetLastError() != ERROR_FILE_NOT_FOUND) return SystemError{win32::last_errno()};
      look = CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
      if (look == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_EXISTS) continue;  // another run made it meanwhile
        return SystemError{win32::last_errno()};
      }
      created = true;
    }
    const std::wstring lock = lock_name(look, path);
    const std::uint64_t looked_at = file_id(look);
    CloseHandle(look);

    const HANDLE mutex = open_lock(lock);
    if (mutex == nullptr) return SystemError{win32::last_errno()};
    const DWORD waited = WaitForSingleObject(mutex, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
      const int error = win32::last_errno();
      CloseHandle(mutex);
      return SystemError{error};
    }
    const HANDLE archive =
        CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (archive == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      ReleaseMutex(mutex);
      CloseHandle(mutex);
      // The run before this one took away the archive it had made.
      if (error == ERROR_FILE_NOT_FOUND) continue;
      return SystemError{win32::errno_for(error)};
    }
    // The run before this one put its new archive in place of the one made here.
    if (file_id(archive) != looked_at) created = false;
    const int fd = win32::to_handle_number(archive);
    locked_fd_ = fd;
    locked_open_ = true;
    locked_path_ = path;
    lock_ = mutex;
    return LockedFile{fd, created};
  }
}

// Names differ only in letter case on Windows as on DOS: one spelling of
// an archive is every spelling, and its own lock is enough.
Result<SystemError, int> Win32ArchiveFiles::lock_directory(const std::string&) { return -1; }

// The read-only attribute is in the facts' mode; the archive is held open
// against writers, so a look through a handle for writing would fail.
SystemResult Win32ArchiveFiles::may_write(const std::string&, int) {
  return SystemResult::success();
}

Result<SystemError, int> Win32ArchiveFiles::create_temporary(const std::string& path) {
  const std::wstring name = win32::wide(path);
  // Deletion shared, so that the console handler can take it away.
  handle_ending_events();
  const HANDLE handle = guarded([&](Temporary& record) {
    const HANDLE made =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (made != INVALID_HANDLE_VALUE) {
      record.path = name;
      record.exists = true;
    }
    return made;
  });
  if (handle == INVALID_HANDLE_VALUE) return SystemError{win32::errno_for(GetLastError())};
  return win32::to_handle_number(handle);
}

bool Win32ArchiveFiles::is_temporary_name(const std::string& archive_leaf,
                                          const std::string& name) {
  const std::string stem = "." + archive_leaf + ".";
  return name.size() == stem.size() + kTemporaryTail &&
         same_ignoring_case(std::string_view(name).substr(0, stem.size()), stem);
}

SystemResult Win32ArchiveFiles::write_at(int fd, std::uint64_t offset, const void* data,
                                         std::size_t size) {
  return system_result(win32::write_all_at(handle_of(fd), offset,
                                           std::string_view(static_cast<const char*>(data), size)));
}

SystemResult Win32ArchiveFiles::truncate(int fd, std::uint64_t size) {
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  return checked(SetFilePointerEx(handle_of(fd), end, nullptr, FILE_BEGIN) &&
                 SetEndOfFile(handle_of(fd)));
}

// The temporary file was hidden while it grew; the new archive is a plain
// file (times of 0 are left as they are).
SystemResult Win32ArchiveFiles::set_mode(int fd, unsigned) {
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = FILE_ATTRIBUTE_ARCHIVE;
  return checked(SetFileInformationByHandle(handle_of(fd), FileBasicInfo, &basic, sizeof basic));
}

SystemResult Win32ArchiveFiles::sync(int fd) { return checked(FlushFileBuffers(handle_of(fd))); }

SystemResult Win32ArchiveFiles::close(int fd) {
  if (fd == locked_fd_ && lock_ != nullptr) {
    // The file goes before the lock, so that the next run finds it closed.
    const SystemResult closed =
        locked_open_ ? checked(CloseHandle(handle_of(fd))) : SystemResult::success();
    ReleaseMutex(lock_);
    CloseHandle(lock_);
    lock_ = nullptr;
    locked_fd_ = -1;
    locked_open_ = false;
    locked_path_.clear();
    return closed;
  }
  return checked(CloseHandle(handle_of(fd)));
}

void Win32ArchiveFiles::let_go_of_locked(const std::string& path) {
  if (lock_ == nullptr || !locked_open_ || path != locked_path_) return;
  CloseHandle(handle_of(locked_fd_));
  locked_open_ = false;
}

SystemResult Win32ArchiveFiles::rename(const std::string& from, const std::string& to) {
  let_go_of_locked(to);
  const std::wstring source = win32::wide(from);
  const std::wstring target = win32::wide(to);
  return guarded([&](Temporary& record) -> SystemResult {
    for (int tries = 1;; ++tries) {
      if (MoveFileExW(source.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        if (record.exists && record.path == source) record.exists = false;
        return SystemResult::success();
      }
      const DWORD error = GetLastError();
      const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
      if (!held || tries == kReplaceTries) return SystemError{win32::errno_for(error)};
      Sleep(kReplacePause);
    }
  });
}

SystemResult Win32ArchiveFiles::remove(const std::string& path) {
  let_go_of_locked(path);
  const std::wstring name = win32::wide(path);
  return guarded([&](Temporary& record) -> SystemResult {
    if (!DeleteFileW(name.c_str())) return SystemError{win32::last_errno()};
    if (record.exists && record.path == name) record.exists = false;
    return SystemResult::success();
  });
}

// MOVEFILE_WRITE_THROUGH has made the rename durable already.
SystemResult Win32ArchiveFiles::sync_directory(const std::string&) {
  return SystemResult::success();
}

}  // namespace tolvare

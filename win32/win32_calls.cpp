/*
 * Wraps Win32 calls so that callers deal in byte strings and errno values. Names go through wide
 * on the way in and narrow on the way out, and failures go through errno_for. The write functions
 * share the loop in write_counted and differ in what they make of a write that stops short.
 * Win32NameLookup is built on the same helpers, so name resolution sees directories as
 * list_directory gives them.
 */
#include "win32_calls.h"

#include <algorithm>
#include <cerrno>

namespace tolvare::win32 {
namespace {

// Not named by mingw-w64's headers.
constexpr DWORD kDiskQuotaExceeded = 1295;

struct ErrorValue {
  DWORD error;
  int value;
};

// Win32 errors and the errno values that name the same failure; anything
// else is a device fault.
constexpr ErrorValue kErrorValues[] = {
    // Not there.
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOTDIR},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
    // A name the system cannot hold.
    {ERROR_INVALID_NAME, ENAMETOOLONG},
    {ERROR_BAD_PATHNAME, ENAMETOOLONG},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    // Refused.
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_PRIVILEGE_NOT_HELD, EPERM},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_NOT_SUPPORTED, ENOTSUP},
    {ERROR_BAD_EXE_FORMAT, ENOEXEC},
    // Held by another program, or write-protected.
    {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_LOCK_VIOLATION, EBUSY},
    {ERROR_WRITE_PROTECT, EROFS},
    // Out of room.
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {kDiskQuotaExceeded, EDQUOT},
    {ERROR_FILE_TOO_LARGE, EFBIG},
    // Out of handles, out of memory.
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_NO_SYSTEM_RESOURCES, ENOMEM},
    {ERROR_COMMITMENT_LIMIT, ENOMEM},
    // A reader that went away.
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_NO_DATA, EPIPE},
    // Devices and drives.
    {ERROR_INVALID_DRIVE, ENODEV},
    {ERROR_DEV_NOT_EXIST, ENODEV},
    {ERROR_BAD_NETPATH, ENODEV},
    {ERROR_BAD_NET_NAME, ENODEV},
    {ERROR_BAD_UNIT, ENODEV},
    {ERROR_NOT_READY, ENOMEDIUM},
    {ERROR_UNRECOGNIZED_MEDIA, EMEDIUMTYPE},
    {ERROR_SEM_TIMEOUT, ETIMEDOUT},
    {ERROR_CRC, EIO},
    {ERROR_SECTOR_NOT_FOUND, EIO},
    {ERROR_READ_FAULT, EIO},
    {ERROR_WRITE_FAULT, EIO},
    {ERROR_GEN_FAILURE, EIO},
    {ERROR_IO_DEVICE, EIO},
};

// MultiByteToWideChar into a string; empty when it fails.
std::wstring convert(UINT code_page, DWORD flags, std::string_view text) {
  // The first call only measures. The text's length is passed explicitly, so the count includes no
  // terminator, and both calls must get the same code page and flags for the size to fit.
  const int length =
      MultiByteToWideChar(code_page, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(code_page, flags, text.data(), static_cast<int>(text.size()), result.data(),
                      length);
  return result;
}

}  // namespace

// The strict flag makes the UTF-8 attempt fail on the first bad sequence, and then the whole name
// is converted again as OEM, never a mix of the two. A lone 0x82 byte, for instance, sends the
// name to the OEM conversion; plain ASCII passes as UTF-8.
std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  std::wstring result = convert(CP_UTF8, MB_ERR_INVALID_CHARS, text);
  if (result.empty()) result = convert(CP_OEMCP, 0, text);
  return result;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string result(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length,
                      nullptr, nullptr);
  return result;
}

// No entry maps to 0 and an unlisted code becomes EIO, so the result never reads as success, not
// even for error 0.
int errno_for(DWORD error) {
  for (const ErrorValue& entry : kErrorValues) {
    if (entry.error == error) return entry.value;
  }
  return EIO;
}

// Must be called straight after the failing call, since another Win32 call in between may replace
// the thread's last error.
int last_errno() { return errno_for(GetLastError()); }

int write_counted(HANDLE handle, std::string_view bytes, std::size_t& written,
                  std::optional<std::uint64_t> offset) {
  written = 0;
  while (written < bytes.size()) {
    // Rebuilt on each pass so that a partial write continues at offset + written. The 64-bit
    // position is split into its low and high 32 bits.
    OVERLAPPED where = {};
    if (offset) {
      where.Offset = static_cast<DWORD>(*offset + written);
      where.OffsetHigh = static_cast<DWORD>((*offset + written) >> 32);
    }
    DWORD n = 0;
    // WriteFile takes a 32-bit size, so large input goes in pieces of at most 1 GiB: 2.5 GiB takes
    // three writes when each is taken whole.
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
    if (!WriteFile(handle, bytes.data() + written, size, &n, offset ? &where : nullptr)) {
      return last_errno();
    }
    // Without this return, a write that succeeds but takes nothing would repeat forever. Callers
    // find the shortfall by comparing written with the size.
    if (n == 0) return 0;
    written += n;
  }
  return 0;
}

int write_all(HANDLE handle, std::string_view bytes) {
  std::size_t written = 0;
  if (int error = write_counted(handle, bytes, written)) return error;
  return written < bytes.size() ? EIO : 0;
}

int write_all_at(HANDLE handle, std::uint64_t offset, std::string_view bytes) {
  std::size_t written = 0;
  if (int error = write_counted(handle, bytes, written, offset)) return error;
  return written < bytes.size() ? ENOSPC : 0;
}

int list_directory(const std::string& path, std::vector<std::string>& names) {
  std::wstring pattern = wide(path);
  // "C:\BBS" becomes "C:\BBS\*", while a path that already ends in a separator gets only the star.
  // An empty path gives "*", which lists the current directory.
  if (!pattern.empty() && pattern.back() != L'/' && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found;
  const HANDLE search =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  // Returns before names is cleared, so the caller's list is untouched when the search cannot
  // start.
  if (search == INVALID_HANDLE_VALUE) return last_errno();
  names.clear();
  DWORD error = 0;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(name));
  } while (FindNextFileW(search, &found) || (error = GetLastError()) == 0);
  FindClose(search);
  // Running out of entries is reported as ERROR_NO_MORE_FILES, the normal end. After another
  // error, names holds the entries read so far.
  return error == ERROR_NO_MORE_FILES ? 0 : errno_for(error);
}

std::optional<std::string> current_directory() {
  // Asked with no buffer, the call counts the terminator; with one that is large enough, it does
  // not. "C:\BBS" gives 7, then 6, so got >= length means the directory changed to a longer one in
  // between.
  const DWORD length = GetCurrentDirectoryW(0, nullptr);
  if (length == 0) return std::nullopt;
  std::wstring buffer(length, L'\0');
  const DWORD got = GetCurrentDirectoryW(length, buffer.data());
  if (got == 0 || got >= length) return std::nullopt;
  buffer.resize(got);
  return narrow(buffer);
}

std::int64_t unix_seconds(const FILETIME& time) {
  // FILETIME counts 100 ns from 1601-01-01, 11,644,473,600 s before 1970.
  constexpr std::int64_t kTicks = 10'000'000;
  constexpr std::int64_t kEpochOffset = 11'644'473'600;
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  std::int64_t seconds = ticks / kTicks;
  // Division truncates toward zero, so a negative remainder needs one second less to round down:
  // -1 tick gives -1 second, not 0.
  if (ticks % kTicks < 0) --seconds;
  return seconds - kEpochOffset;
}

// GetStdHandle returns null when there is no handle and INVALID_HANDLE_VALUE when it fails; both
// become nullptr here.
HANDLE standard_handle(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

void fill_missing_standard_handles() {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (standard_handle(which) != nullptr) continue;
    // TRUE makes the handle inheritable, so child processes can receive it too.
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    const HANDLE null_device =
        CreateFileW(L"NUL", which == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr);
    if (null_device != INVALID_HANDLE_VALUE) SetStdHandle(which, null_device);
  }
}

std::optional<std::string> Win32NameLookup::current_directory() {
  return win32::current_directory();
}

NameLookup::Kind Win32NameLookup::kind(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::kDirectory : Kind::kOther;
  }
  // Only errors that show the name is not there count as missing. Others, such as access denied,
  // give kUnknown, because the entry may well exist.
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
      return Kind::kMissing;
    default:
      return Kind::kUnknown;
  }
}

std::vector<std::string> Win32NameLookup::entries(const std::string& path) {
  std::vector<std::string> names;
  // A listing that breaks off midway is dropped whole, so the caller gets either the full list or
  // an empty one.
  if (list_directory(path, names) != 0) names.clear();
  return names;
}

NameLookup& name_lookup() {
  static Win32NameLookup lookup;
  return lookup;
}

}  // namespace tolvare::win32

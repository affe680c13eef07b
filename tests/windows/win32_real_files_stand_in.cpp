// The tests of tests/tolvare name the real file system by its POSIX class.
// In the Windows test build that class is the Win32 file system: each of
// its members does what Win32FileSystem's does, but for the lock.

#include "posix_file_system.h"
#include "win32_file_system.h"

namespace tolvare {
namespace {

Win32FileSystem& real() {
  static Win32FileSystem system;
  return system;
}

}  // namespace

NameLookup& PosixFileSystem::names() { return real().names(); }
int PosixFileSystem::open_for_reading(const std::string& path, Handle& handle) {
  return real().open_for_reading(path, handle);
}
int PosixFileSystem::open_existing_for_writing(const std::string& path, Handle& handle) {
  return real().open_existing_for_writing(path, handle);
}
int PosixFileSystem::create(const std::string& path) { return real().create(path); }
int PosixFileSystem::read(Handle handle, char* buffer, std::size_t size, std::size_t& got) {
  return real().read(handle, buffer, size, got);
}
int PosixFileSystem::write(Handle handle, const char* bytes, std::size_t size,
                           std::size_t& written) {
  return real().write(handle, bytes, size, written);
}
int PosixFileSystem::truncate(Handle handle) { return real().truncate(handle); }
int PosixFileSystem::close(Handle handle) { return real().close(handle); }
// Not taken: held until the process ends, it would keep every scratch
// board's folder from going. win32_files_test has the lock's own cases.
int PosixFileSystem::lock_until_exit(const std::string&, bool) { return 0; }
FileSystem::Entry PosixFileSystem::entry(const std::string& path) { return real().entry(path); }
int PosixFileSystem::keep_copy(const std::string& from, const std::string& to) {
  return real().keep_copy(from, to);
}
int PosixFileSystem::replace(const std::string& from, const std::string& to) {
  return real().replace(from, to);
}
int PosixFileSystem::remove(const std::string& path) { return real().remove(path); }

}  // namespace tolvare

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

namespace tolvare {

PosixFileSystem::~PosixFileSystem() = default;
int PosixFileSystem::facts_of(const std::string& path, bool follow, FileFacts& facts) {
  return real().facts_of(path, follow, facts);
}
int PosixFileSystem::facts_of(Handle handle, FileFacts& facts) {
  return real().facts_of(handle, facts);
}
std::optional<std::string> PosixFileSystem::environment_variable(const std::string& name) {
  return real().environment_variable(name);
}
int PosixFileSystem::make_directories(const std::string& path) {
  return real().make_directories(path);
}
int PosixFileSystem::open_own_directory(const std::string& parent, const std::string& name,
                                        Handle& dir) {
  return real().open_own_directory(parent, name, dir);
}
int PosixFileSystem::close_directory(Handle dir) { return real().close_directory(dir); }
int PosixFileSystem::read_file_in(Handle dir, const std::string& name, std::size_t limit,
                                  std::string& bytes, FileFacts& facts) {
  return real().read_file_in(dir, name, limit, bytes, facts);
}
int PosixFileSystem::write_file_in(Handle dir, const std::string& name, std::string_view bytes) {
  return real().write_file_in(dir, name, bytes);
}
int PosixFileSystem::remove_in(Handle dir, const std::string& name) {
  return real().remove_in(dir, name);
}
int PosixFileSystem::lock_in_until_exit(Handle dir, const std::string& name, bool wait) {
  return real().lock_in_until_exit(dir, name, wait);
}

}  // namespace tolvare

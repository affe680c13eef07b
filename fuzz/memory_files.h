// One directory of files held in memory, behind the text files' seam, so
// that a fuzz target reads its input as a file without touching a disk.
#pragma once

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "file_system.h"

namespace tolvare::fuzzing {

class MemoryFiles : public FileSystem, public NameLookup {
 public:
  static constexpr const char* kDirectory = "/board";

  // Files of the current directory, by name, and their bytes.
  explicit MemoryFiles(std::map<std::string, std::string> files) : files_(std::move(files)) {}

  NameLookup& names() override { return *this; }
  std::optional<std::string> current_directory() override { return kDirectory; }
  Kind kind(const std::string& path) override {
    if (path == "/" || path == kDirectory) return Kind::kDirectory;
    return file_at(path) ? Kind::kOther : Kind::kMissing;
  }
  std::vector<std::string> entries(const std::string& path) override {
    std::vector<std::string> names;
    if (path == kDirectory) {
      for (const auto& [name, bytes] : files_) names.push_back(name);
    } else if (path == "/") {
      names.push_back(std::string(kDirectory + 1));
    }
    return names;
  }

  int open_for_reading(const std::string& path, Handle& handle) override {
    const std::string* file = file_at(path);
    if (file == nullptr) return ENOENT;
    handle = next_handle_++;
    open_[handle] = {file, 0};
    return 0;
  }
  int open_existing_for_writing(const std::string&, Handle&) override { return EROFS; }
  int create(const std::string&) override { return EROFS; }
  int read(Handle handle, char* buffer, std::size_t size, std::size_t& got) override {
    auto& [file, at] = open_.at(handle);
    got = std::min(size, file->size() - at);
    std::memcpy(buffer, file->data() + at, got);
    at += got;
    return 0;
  }
  int write(Handle, const char*, std::size_t, std::size_t& written) override {
    written = 0;
    return EBADF;
  }
  int truncate(Handle) override { return EBADF; }
  int close(Handle handle) override { return open_.erase(handle) == 1 ? 0 : EBADF; }
  int lock_until_exit(const std::string&, bool) override { return 0; }
  Entry entry(const std::string& path) override {
    return file_at(path) ? Entry::kFile : Entry::kMissing;
  }
  int keep_copy(const std::string&, const std::string&) override { return EROFS; }
  int replace(const std::string&, const std::string&) override { return EROFS; }
  int remove(const std::string&) override { return EROFS; }
  int facts_of(const std::string&, bool, FileFacts&) override { return ENOSYS; }
  int facts_of(Handle, FileFacts&) override { return ENOSYS; }
  std::optional<std::string> environment_variable(const std::string&) override {
    return std::nullopt;
  }
  // No state directory: the text files' targets never keep an archive.
  int make_directories(const std::string&) override { return EROFS; }
  int open_own_directory(const std::string&, const std::string&, Handle&) override { return EROFS; }
  int close_directory(Handle) override { return EBADF; }
  int read_file_in(Handle, const std::string&, std::size_t, std::string&, FileFacts&) override {
    return EBADF;
  }
  int write_file_in(Handle, const std::string&, std::string_view) override { return EBADF; }
  int remove_in(Handle, const std::string&) override { return EBADF; }
  int lock_in_until_exit(Handle, const std::string&, bool) override { return EBADF; }

 private:
  const std::string* file_at(const std::string& path) const {
    const std::string prefix = std::string(kDirectory) + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) return nullptr;
    auto it = files_.find(path.substr(prefix.size()));
    return it == files_.end() ? nullptr : &it->second;
  }

  std::map<std::string, std::string> files_;
  std::map<Handle, std::pair<const std::string*, std::size_t>> open_;
  Handle next_handle_ = 3;
};

}  // namespace tolvare::fuzzing

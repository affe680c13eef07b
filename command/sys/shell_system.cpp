#include "shell_system.h"

#include <cerrno>

namespace tolvare {

std::optional<std::string> ShellSystem::Names::current_directory() {
  return system_.current_directory();
}

NameLookup::Kind ShellSystem::Names::kind(const std::string& path) {
  FileAttributes facts;
  int error = system_.file_attributes(path, Links::kFollow, facts);
  if (error == 0) return facts.directory ? Kind::kDirectory : Kind::kOther;
  if (error != ENOENT && error != ENOTDIR) return Kind::kUnknown;
  // A dangling link is there all the same.
  return system_.file_attributes(path, Links::kItself, facts) == 0 ? Kind::kOther : Kind::kMissing;
}

std::vector<std::string> ShellSystem::Names::entries(const std::string& path) {
  std::vector<std::string> names;
  if (system_.list_directory(path, names) != 0) names.clear();
  return names;
}

}  // namespace tolvare

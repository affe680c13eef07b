#include "shell_system.h"

#include <cerrno>

namespace tolvare {

NameLookup::Kind ShellSystem::kind(const std::string& path) {
  FileAttributes facts;
  int error = file_attributes(path, Links::kFollow, facts);
  if (error == 0) return facts.directory ? Kind::kDirectory : Kind::kOther;
  if (error != ENOENT && error != ENOTDIR) return Kind::kUnknown;
  // A dangling link is there all the same.
  return file_attributes(path, Links::kItself, facts) == 0 ? Kind::kOther : Kind::kMissing;
}

std::vector<std::string> ShellSystem::entries(const std::string& path) {
  std::vector<std::string> names;
  if (list_directory(path, names) != 0) names.clear();
  return names;
}

}  // namespace tolvare

#include "program_search.h"

#include "dos_names.h"

namespace tolvare {
namespace {

constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

bool has_directory_part(std::string_view word) {
  return word.find_first_of("/\\") != std::string_view::npos;
}

bool is_executable_file(ShellSystem& system, const std::string& path) {
  FileAttributes facts;
  return system.file_attributes(path, Links::kFollow, facts) == 0 && facts.regular &&
         system.may_execute(path) == 0;
}

// The name as written first, so that names DOS would refuse (`g++`) are
// still found; then case-insensitively. A backslash is never part of a
// POSIX name here.
std::optional<std::string> program_at(ShellSystem& system, std::string_view name,
                                      Refusal& refusal) {
  std::string written(name);
  if (name.find('\\') == std::string_view::npos && is_executable_file(system, written)) {
    return written;
  }
  ResolvedName resolved =
      resolve_dos_name(name, LastComponent::kFile, system.names(), NameUse::kRun);
  if (resolved.refusal.refused()) {
    refusal = std::move(resolved.refusal);
    return std::nullopt;
  }
  if (resolved.status != NameStatus::kOk || !is_executable_file(system, resolved.path)) {
    return std::nullopt;
  }
  return resolved.path;
}

}  // namespace

std::optional<std::string> find_program(ShellSystem& system, std::string_view word,
                                        std::optional<std::string_view> path_variable,
                                        Refusal& refusal) {
  if (word.empty()) return std::nullopt;
  if (has_directory_part(word)) return program_at(system, word, refusal);
  std::string_view directories = path_variable.value_or(kDefaultPath);
  while (!directories.empty()) {
    std::size_t colon = directories.find(':');
    std::string_view directory = directories.substr(0, colon);
    directories.remove_prefix(colon == std::string_view::npos ? directories.size() : colon + 1);
    if (directory.empty()) continue;
    std::optional<std::string> found = program_at(system, path_in(directory, word), refusal);
    if (found || refusal.refused()) return found;
  }
  return std::nullopt;
}

}  // namespace tolvare

#include "erase.h"

#include <cerrno>
#include <string>
#include <vector>

#include "ascii.h"
#include "command_line.h"
#include "dos_names.h"
#include "interpreter_messages.h"
#include "standard_streams.h"

namespace tolvare {
namespace {

using namespace messages;

// `*`, `**`, `*.*` and the like: patterns that every name matches.
bool matches_every_name(std::string_view pattern) {
  std::size_t dot = pattern.find('.');
  std::string_view stem = pattern.substr(0, dot);
  std::string_view extension =
      dot == std::string_view::npos ? std::string_view("*") : pattern.substr(dot + 1);
  auto all_stars = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of('*') == std::string_view::npos;
  };
  return all_stars(stem) && all_stars(extension);
}

class Eraser {
 public:
  Eraser(ShellSystem& system, const Streams& streams) : system_(system), streams_(streams) {}

  int erase_name(std::string_view name) {
    ResolvedName resolved = resolve_dos_name(name, LastComponent::kPattern, system_);
    if (resolved.status == NameStatus::kOk && !has_wildcard(resolved.leaf)) {
      resolved = resolve_dos_name(name, LastComponent::kFile, system_);
    }
    if (resolved.status != NameStatus::kOk) {
      write_line(system_, streams_.error, name_failure(resolved.status));
      return 1;
    }
    if (has_wildcard(resolved.leaf)) {
      if (matches_every_name(resolved.leaf) && !user_agrees()) return 0;
      return erase_matching(resolved.directory, resolved.leaf);
    }
    if (is_directory_itself(resolved.path)) {
      if (!user_agrees()) return 0;
      return erase_matching(resolved.path, "*");
    }
    int error = system_.remove_file(resolved.path);
    if (error == 0) return 0;
    if (error == ENOENT) {
      write_line(system_, streams_.error, kFileNotFound);
    } else {
      report(system_, streams_.error, {name, error});
    }
    return 1;
  }

 private:
  // Asks until the answer is Y or N; the end of input is N.
  bool user_agrees() {
    write_line(system_, streams_.output, kAllFilesWarning);
    for (;;) {
      system_.write(streams_.output, kAreYouSure);
      std::optional<std::string> answer = read_line(system_, streams_.input);
      if (!answer) {
        system_.write(streams_.output, kLineEnd);
        return false;
      }
      std::size_t first = answer->find_first_not_of(" \t");
      char c = first == std::string::npos ? '\0' : ascii_upper((*answer)[first]);
      if (c == 'Y') return true;
      if (c == 'N') return false;
    }
  }

  bool is_directory_itself(const std::string& path) {
    FileFacts facts;
    return system_.file_facts(path, Links::kItself, facts) == 0 && facts.directory;
  }

  // Deletes every file of `directory` that `pattern` matches. A directory
  // that matches is passed over; a symbolic link is deleted itself.
  int erase_matching(const std::string& directory, std::string_view pattern) {
    std::vector<std::string> names;
    if (int error = system_.list_directory(directory, names)) {
      report(system_, streams_.error, {directory, error});
      return 1;
    }
    std::vector<std::string> matches;
    for (const std::string& name : names) {
      if (!dos_match(pattern, name)) continue;
      std::string path = path_in(directory, name);
      if (!is_directory_itself(path)) matches.push_back(std::move(path));
    }
    if (matches.empty()) {
      write_line(system_, streams_.error, kFileNotFound);
      return 1;
    }
    int status = 0;
    for (const std::string& path : matches) {
      if (int error = system_.remove_file(path)) {
        report(system_, streams_.error, {path, error});
        status = 1;
      }
    }
    return status;
  }

  ShellSystem& system_;
  const Streams& streams_;
};

}  // namespace

int erase_files(ShellSystem& system, std::string_view arguments, const Streams& streams) {
  std::vector<std::string> names = split_words(arguments);
  if (names.empty()) {
    write_line(system, streams.error, kParameterMissing);
    return 1;
  }
  if (names.size() > 1) {
    write_line(system, streams.error, kTooManyParameters);
    return 1;
  }
  return Eraser(system, streams).erase_name(names.front());
}

}  // namespace tolvare

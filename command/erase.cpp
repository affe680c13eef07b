#include "erase.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ascii.h"
#include "command_line.h"
#include "dos_names.h"
#include "interpreter_messages.h"
#include "posix_calls.h"

namespace tolvare {
namespace {

posix::PosixNameLookup names;  // FIXME seam

using namespace messages;

bool has_wildcard(std::string_view name) {
  return name.find_first_of("*?") != std::string_view::npos;
}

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

// Asks until the answer is Y or N; the end of input is N.
bool user_agrees(const Streams& streams) {
  write_line(streams.output, kAllFilesWarning);
  for (;;) {
    write_all(streams.output, kAreYouSure);
    std::optional<std::string> answer = read_line(streams.input);
    if (!answer) {
      write_all(streams.output, kLineEnd);
      return false;
    }
    std::size_t first = answer->find_first_not_of(" \t");
    char c = first == std::string::npos ? '\0' : ascii_upper((*answer)[first]);
    if (c == 'Y') return true;
    if (c == 'N') return false;
  }
}

bool is_directory_itself(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Deletes every file of `directory` that `pattern` matches. A directory
// that matches is passed over; a symbolic link is deleted itself.
int erase_matching(const std::string& directory, std::string_view pattern, const Streams& streams) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) {
    report_failure(streams.error, directory, errno);
    return 1;
  }
  std::vector<std::string> matches;
  while (const dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || !dos_match(pattern, name)) continue;
    std::string path = path_in(directory, name);
    if (!is_directory_itself(path)) matches.push_back(std::move(path));
  }
  closedir(listing);
  if (matches.empty()) {
    write_line(streams.error, kFileNotFound);
    return 1;
  }
  int status = 0;
  for (const std::string& path : matches) {
    if (unlink(path.c_str()) != 0) {
      report_failure(streams.error, path, errno);
      status = 1;
    }
  }
  return status;
}

int erase_name(std::string_view name, const Streams& streams) {
  ResolvedName resolved = resolve_dos_name(name, LastComponent::kPattern, names);
  if (resolved.status == NameStatus::kOk && !has_wildcard(resolved.leaf)) {
    resolved = resolve_dos_name(name, LastComponent::kFile, names);
  }
  if (resolved.status != NameStatus::kOk) {
    write_line(streams.error, name_failure(resolved.status));
    return 1;
  }
  if (has_wildcard(resolved.leaf)) {
    if (matches_every_name(resolved.leaf) && !user_agrees(streams)) return 0;
    return erase_matching(resolved.directory, resolved.leaf, streams);
  }
  if (is_directory_itself(resolved.path)) {
    if (!user_agrees(streams)) return 0;
    return erase_matching(resolved.path, "*", streams);
  }
  if (unlink(resolved.path.c_str()) == 0) return 0;
  if (errno == ENOENT) {
    write_line(streams.error, kFileNotFound);
  } else {
    report_failure(streams.error, std::string(name), errno);
  }
  return 1;
}

}  // namespace

int erase_files(std::string_view arguments, const Streams& streams) {
  std::vector<std::string> names = split_words(arguments);
  if (names.empty()) {
    write_line(streams.error, kParameterMissing);
    return 1;
  }
  if (names.size() > 1) {
    write_line(streams.error, kTooManyParameters);
    return 1;
  }
  return erase_name(names.front(), streams);
}

}  // namespace tolvare

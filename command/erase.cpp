#include "erase.h"

#include <algorithm>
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
    ResolvedName resolved = resolve_dos_name(name, LastComponent::kPattern, system_.names());
    if (resolved.status == NameStatus::kOk && !has_wildcard(resolved.leaf)) {
      resolved = resolve_dos_name(name, LastComponent::kFile, system_.names(), NameUse::kWrite);
    }
    if (resolved.refusal.refused()) {
      write_line(system_, streams_.error, refusal_cause(resolved.refusal));
      return 1;
    }
    if (resolved.status != NameStatus::kOk) {
      write_line(system_, streams_.error, name_failure(resolved.status));
      return 1;
    }
    if (has_wildcard(resolved.leaf)) {
      if (matches_every_name(resolved.leaf) && !user_agrees()) return 0;
      return erase_matching(resolved.directory, resolved.leaf);
    }
    FileAttributes facts = entry_attributes(resolved.path);
    if (facts.directory) {
      if (!user_agrees()) return 0;
      return erase_matching(resolved.path, "*");
    }
    if (facts.read_only) {
      write_line(system_, streams_.error, kAccessDenied);
      return 1;
    }
    int error = system_.remove_file(resolved.path);
    if (error == 0) return 0;
    if (error == ENOENT) return found_none();
    report(system_, streams_.error, {name, error});
    return 1;
  }

 private:
  struct Match {
    std::string path;
    bool read_only;
  };

  // No file to erase is what was asked for: said on the output stream, as
  // the DOS interpreter does, so that `>NUL` hides it; status 0.
  int found_none() {
    write_line(system_, streams_.output, kFileNotFound);
    return 0;
  }

  // Asks on the console, the error stream, which the output's redirection
  // does not hide, until the answer is Y or N; the end of input is N. Only
  // a terminal is asked: other input, such as a nightly job's, gets the
  // question shown with the answer N, and nothing of it is read.
  bool user_agrees() {
    write_line(system_, streams_.error, kAllFilesWarning);
    if (!system_.is_terminal(streams_.input)) {
      write_line(system_, streams_.error, std::string(kAreYouSure) + std::string(kUnaskedAnswer));
      return false;
    }
    for (;;) {
      system_.write(streams_.error, kAreYouSure);
      std::optional<std::string> answer = read_line(system_, streams_.input);
      if (!answer) {
        system_.write(streams_.error, kLineEnd);
        return false;
      }
      std::size_t first = answer->find_first_not_of(" \t");
      char c = first == std::string::npos ? '\0' : ascii_upper((*answer)[first]);
      if (c == 'Y') return true;
      if (c == 'N') return false;
    }
  }

  // The entry itself, a symbolic link not followed; nothing known of one
  // the system won't describe, which its deletion then meets.
  FileAttributes entry_attributes(const std::string& path) {
    FileAttributes facts;
    if (system_.file_attributes(path, Links::kItself, facts) != 0) facts = FileAttributes{};
    return facts;
  }

  // Deletes every file of `directory` that `pattern` matches. A directory
  // that matches is passed over; a symbolic link is deleted itself; a
  // read-only file is kept and named.
  int erase_matching(const std::string& directory, std::string_view pattern) {
    std::vector<std::string> names;
    if (int error = system_.list_directory(directory, names)) {
      report(system_, streams_.error, {directory, error});
      return 1;
    }
    std::vector<std::string> chosen;
    for (const std::string& name : names) {
      if (dos_match(pattern, name)) chosen.push_back(name);
    }
    // Another user's entry in a directory others may write in, or a twin,
    // is kept and named.
    int status = 0;
    std::vector<std::string> refused;
    for (const Refusal& refusal :
         refuse_chosen(system_.names(), directory, chosen, NameUse::kWrite)) {
      write_line(system_, streams_.error, refusal_cause(refusal));
      refused.push_back(refusal.entry);
      status = 1;
    }
    std::vector<Match> matches;
    for (const std::string& name : chosen) {
      std::string path = path_in(directory, name);
      if (std::find(refused.begin(), refused.end(), path) != refused.end()) continue;
      FileAttributes facts = entry_attributes(path);
      if (!facts.directory) matches.push_back({std::move(path), facts.read_only});
    }
    if (matches.empty()) return status != 0 ? status : found_none();
    for (const Match& match : matches) {
      if (match.read_only) {
        report(system_, streams_.error, {match.path, kAccessDenied});
        status = 1;
      } else if (int error = system_.remove_file(match.path)) {
        report(system_, streams_.error, {match.path, error});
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

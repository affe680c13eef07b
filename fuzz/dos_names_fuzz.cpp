// DOS-style names against a small fixed tree. The first byte picks what is
// fuzzed: resolving a file name, resolving a pattern, or matching a wildcard
// (pattern and name split at the first NUL); with its high bit set, names
// resolve against a tree with drives and a network share, matched whatever
// the case as Windows matches them. A resolved name must be a clean
// absolute path to an existing directory and the leaf in it; flipping the
// case of the name's letters must not change whether it resolves; and
// dos_match must agree with a plain dynamic-programming matcher.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "dos_names.h"

using namespace tolvare;

namespace {

// Case variants of one name are always of one kind, so that the case of a
// name cannot decide whether it resolves.
class TreeLookup : public NameLookup {
 public:
  std::optional<std::string> current_directory() override { return "/home/bbs"; }
  Kind kind(const std::string& path) override {
    auto it = tree_.find(path);
    return it == tree_.end() ? Kind::kMissing : it->second;
  }
  std::vector<std::string> entries(const std::string& path) override {
    std::vector<std::string> names;
    const std::string prefix = path == "/" ? "/" : path + "/";
    for (const auto& [entry, kind] : tree_) {
      if (entry.size() > prefix.size() && entry.compare(0, prefix.size(), prefix) == 0 &&
          entry.find('/', prefix.size()) == std::string::npos) {
        names.push_back(entry.substr(prefix.size()));
      }
    }
    return names;
  }

 private:
  std::map<std::string, Kind> tree_ = {
      {"/", Kind::kDirectory},
      {"/home", Kind::kDirectory},
      {"/home/bbs", Kind::kDirectory},
      {"/home/bbs/TEXT", Kind::kDirectory},
      {"/home/bbs/Text", Kind::kDirectory},
      {"/home/bbs/TEXT/BULLETIN.BBS", Kind::kOther},
      {"/home/bbs/TEXT/BULLET1.CLR", Kind::kOther},
      {"/home/bbs/Text/bulletin.bbs", Kind::kOther},
      {"/home/bbs/files", Kind::kDirectory},
      {"/home/bbs/files/README.NOW", Kind::kOther},
      {"/home/bbs/tolvare.cfg", Kind::kOther},
  };
};

char upper(char c);

// Drives C: and D: and the share \\SERVER\SHARE, the current directory
// on C:; every spelling of a name is the same entry.
class DriveTreeLookup : public NameLookup {
 public:
  std::optional<std::string> current_directory() override { return "C:\\BBS"; }
  Kind kind(const std::string& path) override {
    std::string key = path;
    std::transform(key.begin(), key.end(), key.begin(), upper);
    auto it = tree_.find(key);
    return it == tree_.end() ? Kind::kMissing : it->second;
  }
  std::vector<std::string> entries(const std::string&) override { return {}; }
  bool has_drives() override { return true; }

 private:
  std::map<std::string, Kind> tree_ = {
      {"C:/", Kind::kDirectory},
      {"C:/BBS", Kind::kDirectory},
      {"C:/BBS/TEXT", Kind::kDirectory},
      {"C:/BBS/TEXT/BULLETIN.BBS", Kind::kOther},
      {"C:/BBS/TOLVARE.CFG", Kind::kOther},
      {"D:/", Kind::kDirectory},
      {"D:/FILES", Kind::kDirectory},
      {"//SERVER/SHARE/", Kind::kDirectory},
      {"//SERVER/SHARE/BBS", Kind::kDirectory},
  };
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The root a directory of the drive tree begins with, or 0 when it has none.
std::size_t root_length(const std::string& directory) {
  if (directory.size() >= 3 && directory[1] == ':' && directory[2] == '/') return 3;
  if (!directory.starts_with("//")) return 0;
  const std::size_t server_end = directory.find('/', 2);
  if (server_end == std::string::npos || server_end == 2) return 0;
  const std::size_t share_end = directory.find('/', server_end + 1);
  if (share_end == std::string::npos || share_end == server_end + 1) return 0;
  return share_end + 1;
}

bool clean_directory(const std::string& directory, bool drives) {
  if (drives) {
    const std::size_t root = root_length(directory);
    if (root == 0) return false;
    return root == directory.size() || clean_directory(directory.substr(root - 1), false);
  }
  if (directory.empty() || directory[0] != '/') return false;
  if (directory == "/") return true;
  if (directory.back() == '/' || directory.find("//") != std::string::npos) return false;
  return directory.find("/./") == std::string::npos &&
         directory.find("/../") == std::string::npos && !directory.ends_with("/.") &&
         !directory.ends_with("/..");
}

void check_resolved(std::string_view name, LastComponent last, NameLookup& lookup, bool drives) {
  ResolvedName resolved = resolve_dos_name(name, last, lookup);
  ResolvedName again = resolve_dos_name(name, last, lookup);
  if (again.status != resolved.status || again.path != resolved.path) std::abort();

  std::string flipped(name);
  std::transform(flipped.begin(), flipped.end(), flipped.begin(),
                 [](char c) { return c == lower(c) ? upper(c) : lower(c); });
  if (resolve_dos_name(flipped, last, lookup).status != resolved.status) std::abort();

  if (resolved.status != NameStatus::kOk) return;
  if (!clean_directory(resolved.directory, drives)) std::abort();
  if (lookup.kind(resolved.directory) != NameLookup::Kind::kDirectory) std::abort();
  if (resolved.leaf.find_first_of("/\\") != std::string::npos) std::abort();
  if (resolved.leaf == "." || resolved.leaf == "..") std::abort();
  const bool root = resolved.directory.ends_with('/');
  const std::string joined = resolved.leaf.empty() ? resolved.directory
                             : root                ? resolved.directory + resolved.leaf
                                                   : resolved.directory + "/" + resolved.leaf;
  if (resolved.path != joined) std::abort();
  if (last == LastComponent::kFile && resolved.leaf.find_first_of("*?") != std::string::npos) {
    std::abort();
  }
}

// `*` any run, `?` any one character, ASCII case ignored.
bool plain_match(std::string_view pattern, std::string_view name) {
  std::vector<std::vector<char>> can(pattern.size() + 1, std::vector<char>(name.size() + 1, 0));
  can[pattern.size()][name.size()] = 1;
  for (std::size_t p = pattern.size(); p-- > 0;) {
    for (std::size_t n = name.size() + 1; n-- > 0;) {
      if (pattern[p] == '*') {
        can[p][n] = static_cast<char>(can[p + 1][n] || (n < name.size() && can[p][n + 1]));
      } else if (n < name.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
        can[p][n] = can[p + 1][n + 1];
      }
    }
  }
  return can[0][0];
}

void check_match(std::string_view input) {
  std::size_t split = input.find('\0');
  if (split == std::string_view::npos) split = input.size();
  std::string_view pattern = input.substr(0, split);
  std::string_view name = input.substr(std::min(split + 1, input.size()));
  if (pattern.size() > 300 || name.size() > 300) return;
  bool expected = plain_match(pattern, name) || (name.find('.') == std::string_view::npos &&
                                                 plain_match(pattern, std::string(name) + "."));
  if (dos_match(pattern, name) != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  TreeLookup tree;
  DriveTreeLookup drive_tree;
  const bool drives = (data[0] & 0x80) != 0;
  NameLookup& lookup = drives ? static_cast<NameLookup&>(drive_tree) : tree;
  switch ((data[0] & 0x7F) % 3) {
    case 0:
      check_resolved(input, LastComponent::kFile, lookup, drives);
      break;
    case 1:
      check_resolved(input, LastComponent::kPattern, lookup, drives);
      break;
    default:
      check_match(input);
  }
  return 0;
}

#include "dos_names.h"

#include <limits.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "ascii.h"

namespace tolvare {
namespace {

// Characters that no DOS name may hold; control characters are refused too.
constexpr std::string_view kRefused = "\"+,:;<=>[]|";

// Names of this shape, followed by a colon, are DOS devices.
constexpr std::array<std::string_view, 9> kDevices = {"KYBD", "SCRN", "CONS", "COM1", "COM2",
                                                      "LPT1", "LPT2", "LPT3", "PIPE"};

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool names_drive_or_device(std::string_view name) {
  if (name.size() >= 2 && is_letter(name[0]) && name[1] == ':') return true;
  if (name.size() < 5 || name[4] != ':') return false;
  return std::any_of(kDevices.begin(), kDevices.end(), [&](std::string_view device) {
    return same_ignoring_case(device, name.substr(0, 4));
  });
}

bool has_refused_character(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || kRefused.find(c) != std::string_view::npos;
  });
}

}  // namespace

bool has_wildcard(std::string_view name) {
  return name.find_first_of("*?") != std::string_view::npos;
}

namespace {

bool is_dot_component(std::string_view component) { return component == "." || component == ".."; }

std::vector<std::string> split(std::string_view name) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    if (end > start) components.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

// The spelling under which `wanted` exists in `directory`: itself when an
// entry of exactly that name exists, else the first case-insensitive match
// in byte order; nullopt when there is none.
std::optional<std::string> find_entry(NameLookup& lookup, const std::string& directory,
                                      const std::string& wanted) {
  if (lookup.kind(path_in(directory, wanted)) != NameLookup::Kind::kMissing) return wanted;
  std::optional<std::string> best;
  for (std::string& entry : lookup.entries(directory)) {
    if (same_ignoring_case(entry, wanted) && (!best || entry < *best)) best = std::move(entry);
  }
  return best;
}

ResolvedName failed(NameStatus status) {
  ResolvedName resolved;
  resolved.status = status;
  return resolved;
}

// The components of the full name, with `.` and `..` taken out by name.
// `leaf` receives the last written component unless it is `.` or `..`.
NameStatus full_components(std::string_view name, NameLookup& lookup,
                           std::vector<std::string>& parts, std::optional<std::string>& leaf) {
  std::vector<std::string> written = split(name);
  if (!written.empty() && !is_dot_component(written.back())) {
    leaf = std::move(written.back());
    written.pop_back();
  }
  if (!is_separator(name.front())) {
    std::optional<std::string> current = lookup.current_directory();
    if (!current) return NameStatus::kNoDrive;
    parts = split(*current);
  }
  for (std::string& component : written) {
    if (component == ".") continue;
    if (component == "..") {
      if (parts.empty()) return NameStatus::kBadName;
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(component));
  }
  return NameStatus::kOk;
}

std::size_t full_length(const std::vector<std::string>& parts, const std::string& leaf) {
  std::size_t length = leaf.size() + 1;
  for (const std::string& part : parts) length += part.size() + 1;
  return length;
}

}  // namespace

std::string path_in(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

ResolvedName resolve_dos_name(std::string_view name, LastComponent last, NameLookup& lookup) {
  if (name.empty()) return failed(NameStatus::kEmpty);
  if (names_drive_or_device(name)) return failed(NameStatus::kNoDrive);
  if (has_refused_character(name)) return failed(NameStatus::kBadName);

  std::vector<std::string> parts;
  std::optional<std::string> written_leaf;
  if (NameStatus status = full_components(name, lookup, parts, written_leaf);
      status != NameStatus::kOk) {
    return failed(status);
  }
  const bool pattern = last == LastComponent::kPattern && written_leaf.has_value();

  // Without a written leaf (`..` last, or a bare root) the last directory
  // named is the leaf.
  std::string leaf;
  if (written_leaf) {
    leaf = std::move(*written_leaf);
  } else if (!parts.empty()) {
    leaf = std::move(parts.back());
    parts.pop_back();
  }
  // The leaf is what gets opened, also when a trailing `.` made a directory
  // component the leaf: a wildcard there is refused all the same.
  if (!pattern && has_wildcard(leaf)) return failed(NameStatus::kBadName);
  // PATH_MAX counts the terminating NUL, so the longest path is one shorter.
  if (full_length(parts, leaf) >= PATH_MAX) return failed(NameStatus::kBadName);

  ResolvedName resolved;
  resolved.directory = "/";
  for (const std::string& part : parts) {
    std::optional<std::string> found = find_entry(lookup, resolved.directory, part);
    if (!found) return failed(NameStatus::kPathNotFound);
    std::string next = path_in(resolved.directory, *found);
    NameLookup::Kind kind = lookup.kind(next);
    // Where the system won't say what a component is, the open that follows
    // meets the system's own refusal.
    if (kind != NameLookup::Kind::kDirectory && kind != NameLookup::Kind::kUnknown) {
      return failed(NameStatus::kPathNotFound);
    }
    resolved.directory = std::move(next);
  }
  if (!leaf.empty() && !pattern) leaf = find_entry(lookup, resolved.directory, leaf).value_or(leaf);
  resolved.leaf = leaf;
  resolved.path = leaf.empty() ? resolved.directory : path_in(resolved.directory, leaf);
  return resolved;
}

namespace {

bool glob(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || ascii_upper(pattern[p]) == ascii_upper(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::string directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

bool dos_match(std::string_view pattern, std::string_view name) {
  if (glob(pattern, name)) return true;
  return name.find('.') == std::string_view::npos && glob(pattern, std::string(name) + ".");
}

}  // namespace tolvare

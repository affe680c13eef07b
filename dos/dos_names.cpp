#include "dos_names.h"

#include <limits.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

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

bool starts_with_drive(std::string_view name) {
  return name.size() >= 2 && is_letter(name[0]) && name[1] == ':';
}

bool names_device(std::string_view name) {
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

// The spelling under which a component of the current directory exists:
// itself when an entry of exactly that name exists, else the first
// case-insensitive match in byte order; nullopt when there is none.
std::optional<std::string> find_entry(NameLookup& lookup, const std::string& directory,
                                      const std::string& wanted) {
  if (lookup.kind(path_in(directory, wanted)) != NameLookup::Kind::kMissing) return wanted;
  std::optional<std::string> best;
  for (std::string& entry : lookup.entries(directory)) {
    if (same_ignoring_case(entry, wanted) && (!best || entry < *best)) best = std::move(entry);
  }
  return best;
}

// The entries of `directory` that answer to `wanted`, in byte order.
std::vector<std::string> answering(NameLookup& lookup, const std::string& directory,
                                   const std::string& wanted) {
  std::vector<std::string> found;
  for (std::string& entry : lookup.entries(directory)) {
    if (same_ignoring_case(entry, wanted)) found.push_back(std::move(entry));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A component found under the shared-host rule: its spelling, or the
// refusal of the entries that answer to it.
struct Found {
  std::optional<std::string> spelling;
  Refusal refusal;
};

Found find_trusted_entry(NameLookup& lookup, const std::string& directory,
                         const std::string& wanted, NameUse use) {
  Found found;
  std::vector<std::string> entries = answering(lookup, directory, wanted);
  if (entries.size() > 1) {
    const std::string first = path_in(directory, entries[0]);
    const std::string second = path_in(directory, entries[1]);
    found.refusal = twins(first, lookup.entry_facts(first), second, lookup.entry_facts(second));
    return found;
  }
  // An entry that the system finds as written keeps that spelling: where
  // it ignores letter case itself, the name as written is the one used;
  // a directory that cannot be listed still has it.
  if (lookup.kind(path_in(directory, wanted)) != NameLookup::Kind::kMissing) {
    entries.assign(1, wanted);
  } else if (entries.empty()) {
    return found;
  }
  const std::string path = path_in(directory, entries.front());
  const EntryFacts facts = lookup.entry_facts(path);
  const bool judged = facts.link || use != NameUse::kRead;
  if (judged) found.refusal = judge_entry(path, facts, lookup.others_may_write(directory), use);
  if (!found.refusal.refused()) found.spelling = entries.front();
  return found;
}

ResolvedName failed(NameStatus status) {
  ResolvedName resolved;
  resolved.status = status;
  return resolved;
}

// Where a full name begins, and the components that follow from there.
struct Start {
  std::string root = "/";  // "/", or with drives "X:/" or "//server/share/"
  std::vector<std::string> parts;
  // How many of the first parts are the current directory's, as the system
  // gives it: real directories, not held to the shared-host rule.
  std::size_t from_current = 0;
};

bool starts_with_share(std::string_view name) {
  return name.size() >= 2 && is_separator(name[0]) && is_separator(name[1]);
}

// An absolute name taken apart (the current directory, as the system gives
// it); nullopt for a network name that lacks its share.
std::optional<Start> absolute_start(std::string_view name, bool drives) {
  Start start;
  if (drives && starts_with_drive(name)) {
    start.root = std::string(name.substr(0, 2)) + "/";
    name.remove_prefix(2);
  } else if (drives && starts_with_share(name)) {
    std::vector<std::string> components = split(name);
    if (components.size() < 2) return std::nullopt;
    start.root = "//" + components[0] + "/" + components[1] + "/";
    start.parts.assign(components.begin() + 2, components.end());
    return start;
  }
  start.parts = split(name);
  return start;
}

// The start of a name written from the current directory, or from the root
// of its drive or share (`only_root`).
NameStatus current_start(NameLookup& lookup, bool only_root, Start& start) {
  const std::optional<std::string> current = lookup.current_directory();
  if (!current) return NameStatus::kNoDrive;
  std::optional<Start> here = absolute_start(*current, lookup.has_drives());
  if (!here) return NameStatus::kNoDrive;
  if (only_root) here->parts.clear();
  here->from_current = here->parts.size();
  start = std::move(*here);
  return NameStatus::kOk;
}

// The start of `name` and the components written after its own root, if
// it has one.
NameStatus written_start(std::string_view name, NameLookup& lookup, Start& start,
                         std::vector<std::string>& written) {
  const bool drives = lookup.has_drives();
  if (drives && starts_with_drive(name)) {
    const std::string drive(name.substr(0, 2));
    written = split(name.substr(2));
    if (name.size() > 2 && is_separator(name[2])) {
      start.root = drive + "/";
      return NameStatus::kOk;
    }
    // `X:NAME`: the current directory is the drive's own only when it is on X:.
    if (current_start(lookup, false, start) != NameStatus::kOk ||
        !same_ignoring_case(start.root.substr(0, 2), drive)) {
      start = Start{drive + "/", {}};
    }
    return NameStatus::kOk;
  }
  if (drives && starts_with_share(name)) {
    std::optional<Start> share = absolute_start(name, true);
    if (!share) return NameStatus::kBadName;
    start.root = std::move(share->root);
    written = std::move(share->parts);
    return NameStatus::kOk;
  }
  written = split(name);
  if (is_separator(name.front())) {
    return drives ? current_start(lookup, true, start) : NameStatus::kOk;
  }
  return current_start(lookup, false, start);
}

// The root and components of the full name, with `.` and `..` taken out by
// name. `leaf` receives the last written component unless it is `.` or `..`.
NameStatus full_components(std::string_view name, NameLookup& lookup, Start& start,
                           std::optional<std::string>& leaf) {
  std::vector<std::string> written;
  if (NameStatus status = written_start(name, lookup, start, written); status != NameStatus::kOk) {
    return status;
  }
  if (!written.empty() && !is_dot_component(written.back())) {
    leaf = std::move(written.back());
    written.pop_back();
  }
  std::vector<std::string>& parts = start.parts;
  for (std::string& component : written) {
    if (component == ".") continue;
    if (component == "..") {
      if (parts.empty()) return NameStatus::kBadName;
      parts.pop_back();
      start.from_current = std::min(start.from_current, parts.size());
      continue;
    }
    parts.push_back(std::move(component));
  }
  return NameStatus::kOk;
}

std::size_t full_length(const Start& start, const std::string& leaf) {
  std::size_t length = start.root.size() + leaf.size();
  for (const std::string& part : start.parts) length += part.size() + 1;
  return length;
}

}  // namespace

std::string leaf_of(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

std::string path_in(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

ResolvedName resolve_dos_name(std::string_view name, LastComponent last, NameLookup& lookup,
                              NameUse use) {
  if (name.empty()) return failed(NameStatus::kEmpty);
  const bool drive = starts_with_drive(name);
  if (names_device(name) || (drive && !lookup.has_drives())) return failed(NameStatus::kNoDrive);
  if (has_refused_character(drive ? name.substr(2) : name)) return failed(NameStatus::kBadName);

  Start start;
  std::optional<std::string> written_leaf;
  if (NameStatus status = full_components(name, lookup, start, written_leaf);
      status != NameStatus::kOk) {
    return failed(status);
  }
  std::vector<std::string>& parts = start.parts;
  const bool pattern = last == LastComponent::kPattern && written_leaf.has_value();

  // Without a written leaf (`..` last, or a bare root) the last directory
  // named is the leaf.
  std::string leaf;
  bool leaf_from_current = false;
  if (written_leaf) {
    leaf = std::move(*written_leaf);
  } else if (!parts.empty()) {
    leaf_from_current = parts.size() <= start.from_current;
    leaf = std::move(parts.back());
    parts.pop_back();
  }
  // The leaf is what gets opened, also when a trailing `.` made a directory
  // component the leaf: a wildcard there is refused all the same.
  if (!pattern && has_wildcard(leaf)) return failed(NameStatus::kBadName);
  // PATH_MAX counts the terminating NUL, so the longest path is one shorter.
  if (full_length(start, leaf) >= PATH_MAX) return failed(NameStatus::kBadName);

  ResolvedName resolved;
  resolved.directory = start.root;
  // A drive or share that is not there is a directory that does not exist.
  if (start.root != "/") {
    const NameLookup::Kind kind = lookup.kind(start.root);
    if (kind != NameLookup::Kind::kDirectory && kind != NameLookup::Kind::kUnknown) {
      return failed(NameStatus::kPathNotFound);
    }
  }
  const auto refused = [&](Refusal refusal) {
    ResolvedName failure = failed(status_of(refusal));
    failure.refusal = std::move(refusal);
    return failure;
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::optional<std::string> found;
    if (i < start.from_current) {
      found = find_entry(lookup, resolved.directory, parts[i]);
    } else {
      Found trusted = find_trusted_entry(lookup, resolved.directory, parts[i], NameUse::kRead);
      if (trusted.refusal.refused()) return refused(std::move(trusted.refusal));
      found = std::move(trusted.spelling);
    }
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
  if (!leaf.empty() && !pattern) {
    if (leaf_from_current) {
      leaf = find_entry(lookup, resolved.directory, leaf).value_or(leaf);
    } else {
      Found trusted = find_trusted_entry(lookup, resolved.directory, leaf, use);
      if (trusted.refusal.refused()) return refused(std::move(trusted.refusal));
      leaf = trusted.spelling.value_or(leaf);
    }
  }
  resolved.leaf = leaf;
  resolved.path = leaf.empty() ? resolved.directory : path_in(resolved.directory, leaf);
  return resolved;
}

NameStatus status_of(const Refusal& refusal) {
  switch (refusal.kind) {
    case Refusal::Kind::kNone:
      return NameStatus::kOk;
    case Refusal::Kind::kTwin:
      return NameStatus::kTwin;
    case Refusal::Kind::kDanglingLink:
      return NameStatus::kPathNotFound;
    default:
      return NameStatus::kNotOurs;
  }
}

std::vector<Refusal> refuse_chosen(NameLookup& lookup, const std::string& directory,
                                   const std::vector<std::string>& names, NameUse use) {
  std::vector<Refusal> refusals;
  // In DOS order, twins side by side: each name's upper case made once, not
  // at every comparison.
  std::vector<std::pair<std::string, const std::string*>> keyed;
  keyed.reserve(names.size());
  for (const std::string& name : names) keyed.emplace_back(ascii_upper(name), &name);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (a.first == b.first && *a.second < *b.second);
  });
  std::vector<std::string> sorted;
  sorted.reserve(keyed.size());
  for (const auto& key : keyed) sorted.push_back(*key.second);
  // Where only the operator writes, only twins are looked at more closely.
  const bool shared = lookup.others_may_write(directory);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::string path = path_in(directory, sorted[i]);
    const bool twin_before = i > 0 && same_ignoring_case(sorted[i - 1], sorted[i]);
    const bool twin_after = i + 1 < sorted.size() && same_ignoring_case(sorted[i], sorted[i + 1]);
    if (twin_before || twin_after) {
      const std::string other = path_in(directory, sorted[twin_after ? i + 1 : i - 1]);
      refusals.push_back(twins(path, lookup.entry_facts(path), other, lookup.entry_facts(other)));
      continue;
    }
    if (!shared) continue;
    const EntryFacts facts = lookup.entry_facts(path);
    if (facts.link || use != NameUse::kRead) {
      Refusal refusal = judge_entry(path, facts, shared, use);
      if (refusal.refused()) refusals.push_back(std::move(refusal));
    }
  }
  return refusals;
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
  // The slash of a root stays: "/", and "X:/" (where "X:" alone would be
  // the current directory of drive X).
  const bool root = slash == 0 || (slash == 2 && starts_with_drive(path));
  return std::string(path.substr(0, root ? slash + 1 : slash));
}

bool dos_match(std::string_view pattern, std::string_view name) {
  if (glob(pattern, name)) return true;
  return name.find('.') == std::string_view::npos && glob(pattern, std::string(name) + ".");
}

}  // namespace tolvare

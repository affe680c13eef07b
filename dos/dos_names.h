// DOS-style names on the host's file system.
//
// The settings hold directory names such as `bbs\text` or `/srv/bbs/files`,
// and the program joins them with pieces that carry a backslash. This module
// turns such a name into a path of the host, its components joined by `/`:
//   - `\` and `/` both separate components; empty components are skipped;
//   - every existing component is found case-insensitively (ASCII letters):
//     where the directory cannot be listed, an entry of exactly that
//     spelling is still found; a last component that does not exist keeps
//     the spelling written (a file about to be created);
//   - relative names are taken against the current directory; `.` and `..`
//     are resolved by name, before anything is looked up (`..` above `/` is
//     refused);
//   - every component other than those of the current directory is held to
//     the shared-host rule (shared_host.h): two entries that answer to it
//     are refused (kTwin), and so is another user's link in a directory
//     that others may write in, or, for a name written, another user's
//     entry there (kNotOurs); ResolvedName::refusal says which;
//   - the DOS device names (`COM1:` ...) are refused, and so is a drive
//     letter `X:` unless the lookup has drives (NameLookup::has_drives).
//     With drives, a name starts at a drive (`C:\BBS`; `C:BBS` is taken
//     in the current directory when that is on C:, else at C:'s root), at a
//     network share (`\\server\share\BBS`), or with one separator at the
//     root of the current directory's drive or share; full names then begin
//     with `X:/` or `//server/share/` where they begin with `/` elsewhere.
// Nothing is upper-cased or shaped to 8.3: the names are the host's names.
// The statuses carry the numbers of the matching run-time errors, so the
// text files can raise them directly; the interpreter and the archiver turn
// them into messages of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_host.h"

namespace tolvare {

enum class NameStatus {
  kOk = 0,
  kEmpty = 52,         // an empty name
  kTwin = 58,          // two entries answer to one component (File already exists)
  kBadName = 64,       // refused character, wildcard, `..` above root, too long
  kNoDrive = 68,       // a drive letter or a device name; no current directory
  kNotOurs = 70,       // another user's link or entry that the rule refuses
  kPathNotFound = 76,  // a directory component that does not exist
};

enum class LastComponent {
  kFile,     // a plain file name: `*` and `?` are refused
  kPattern,  // may hold `*` and `?`; kept as written, not looked up
};

struct ResolvedName {
  NameStatus status = NameStatus::kOk;
  std::string directory;  // the host's directory that holds the last component
  std::string leaf;       // the last component: the existing entry's spelling, or as written
  std::string path;       // directory + "/" + leaf (or the directory alone for a bare root)
  Refusal refusal;        // kTwin, kNotOurs: what the shared-host rule refused
};

// What resolving a name needs of the file system, so that tests can put a
// fake in its place.
class NameLookup {
 public:
  // kUnknown: the system won't say (no search permission on the way).
  enum class Kind { kMissing, kDirectory, kOther, kUnknown };

  virtual ~NameLookup() = default;
  // The absolute current directory, or nullopt when the system cannot give it.
  virtual std::optional<std::string> current_directory() = 0;
  // What `path` names, following symbolic links; a dangling link is kOther.
  virtual Kind kind(const std::string& path) = 0;
  // The names in directory `path` (without `.` and `..`); empty when it
  // cannot be read.
  virtual std::vector<std::string> entries(const std::string& path) = 0;
  // Whether the system names drives and network shares (Windows): names
  // may then begin with `X:` or `\\server\share`.
  virtual bool has_drives() { return false; }
  // What the entry `path` itself is and whose (shared_host.h). A lookup
  // that cannot tell says every entry is the operator's own, which the
  // rule never refuses.
  virtual EntryFacts entry_facts(const std::string& /*path*/) { return {}; }
  // Whether someone other than the operator and root may write in the
  // directory `path`: its group or others have write permission, or it is
  // another user's.
  virtual bool others_may_write(const std::string& /*path*/) { return false; }
};

// Resolves `name`. Directory components must exist and be directories.
// `use` says what becomes of the last component (shared_host.h).
ResolvedName resolve_dos_name(std::string_view name, LastComponent last, NameLookup& lookup,
                              NameUse use = NameUse::kRead);

// The entries `names` of `directory` that a pattern chose, held to the
// shared-host rule: a refusal for each one refused, both of a twin among
// them. Only twins cost a look at the entries themselves in a directory
// that only the operator may write in.
std::vector<Refusal> refuse_chosen(NameLookup& lookup, const std::string& directory,
                                   const std::vector<std::string>& names, NameUse use);

// The status that a refusal gives a name: kTwin or kNotOurs (kOk for none).
NameStatus status_of(const Refusal& refusal);

// Whether `name` holds a DOS wildcard, `*` or `?`.
bool has_wildcard(std::string_view name);

// The directory part of a host path: "." for a bare name, "/" (or "X:/")
// for a name straight under the root (or a drive's root).
std::string directory_of(std::string_view path);
// The last component of a host path: what follows its last slash, or the
// whole of a name without one.
std::string leaf_of(std::string_view path);

// `name` in `directory`: the two joined by one slash (none is added when
// the directory already ends in one).
std::string path_in(std::string_view directory, std::string_view name);

// Whether `name` matches the DOS wildcard `pattern`, ignoring ASCII case:
// `?` is any one character, `*` any run of characters. A name without a dot
// also matches as if it ended in one, so `*.*` matches every name.
bool dos_match(std::string_view pattern, std::string_view name);

}  // namespace tolvare

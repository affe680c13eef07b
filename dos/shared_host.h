// Only the operator's own files steer a night: the rule that every name a
// night resolves is held to, so that on a shared host another account that
// may write in the board's directories never decides what the night reads,
// writes or erases.
//   - Links: in a directory that someone other than the operator and root
//     may write in, a symbolic link is followed only if the operator or
//     root owns it, as the kernel's protected_symlinks does (which applies
//     it to sticky, world-writable directories only).
//   - Writes: in such a directory, an entry the night writes, replaces or
//     erases must be the operator's own, or a new one the night makes.
//   - Programs and settings: in such a directory, a program the night runs
//     and the settings it reads must be the operator's or root's: another
//     user's program would run as the operator, with all the operator may
//     do, and another user's settings would name what the night erases.
//   - Twins: two entries that answer to one DOS name (`BULLET2.BBS` and
//     `bullet2.bbs`) are refused, in every directory: neither is chosen.
// "The operator" is the process's effective user. A refusal is one failure
// with its cause in words: the entry, its owner and what to do. The facts
// it is judged on come from the seam's name lookup (dos_names.h); nothing
// here calls the system.
#pragma once

#include <functional>
#include <string>

namespace tolvare {

// Whose an entry is, as the rule tells users apart.
enum class Owner { kOperator, kRoot, kOther };

// The name of an entry's owner, "user NAME" or "user NUMBER", as a
// refusal's message gives it: asked of the system only when a message is
// made, since a first look in the user database costs a process some
// 0.1 ms, and a night's processes mostly refuse nothing. Empty: no name.
using OwnerName = std::function<std::string()>;

// What an entry is, a link not followed. An entry the system won't describe
// counts as missing: what opens it meets the system's own refusal.
struct EntryFacts {
  bool exists = false;
  bool link = false;
  bool dangling = false;  // a link whose target does not exist
  Owner owner = Owner::kOperator;
  OwnerName owner_name;
};

// What the night does with the last component of a name.
enum class NameUse {
  kRead,      // reads it or lists it
  kWrite,     // writes, replaces or erases it
  kRun,       // runs it as a program
  kSettings,  // reads the night's settings from it
};

// What the rule refused, and why.
struct Refusal {
  enum class Kind {
    kNone,
    kOthersLink,      // another user's link in a directory others may write in
    kOthersEntry,     // another user's entry that the night would write or erase
    kOthersProgram,   // another user's program that the night would run
    kOthersSettings,  // another user's settings that the night would read
    kTwin,            // two entries answer to one DOS name
    kDanglingLink,    // a link that leads nowhere, where a file is to be read
  };
  Kind kind = Kind::kNone;
  std::string entry;  // the host's path of the entry refused
  std::string owner;  // its owner
  std::string twin;   // kTwin: the other entry, and its owner
  std::string twin_owner;

  bool refused() const { return kind != Kind::kNone; }
};

// Whether the entry at `path` may be used as `use` asks, in a directory
// that others may write in (`shared`) or not.
Refusal judge_entry(const std::string& path, const EntryFacts& facts, bool shared, NameUse use);

// The refusal of two entries that answer to one name.
Refusal twins(const std::string& path, const EntryFacts& facts, const std::string& other,
              const EntryFacts& other_facts);

// The refusal of a link of the operator's own that leads nowhere.
Refusal dangling_link(const std::string& path, const EntryFacts& facts);

// The cause in words: "ENTRY: what it is, whose: what to do". Empty for no
// refusal.
std::string refusal_cause(const Refusal& refusal);

}  // namespace tolvare

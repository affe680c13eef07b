#include "shared_host.h"

#include <string_view>

namespace tolvare {
namespace {

struct RefusalText {
  Refusal::Kind kind;
  std::string_view what;   // follows the entry and its owner
  std::string_view to_do;  // the last part of the cause
};

// The message of each refusal, written once: the tool's cause line, the
// interpreter's and the archiver's messages all say it so.
constexpr RefusalText kRefusalTexts[] = {
    {Refusal::Kind::kOthersLink,
     "is a symbolic link in a directory that others may write in, and is not followed",
     "remove it, or let the operator make it"},
    {Refusal::Kind::kOthersEntry,
     "is not the operator's, in a directory that others may write in, and is not written, "
     "replaced or erased",
     "remove it, or let its owner remove it"},
    {Refusal::Kind::kOthersProgram,
     "is not the operator's or root's, in a directory that others may write in, and is not run",
     "remove it, or keep the program where only the operator may write"},
    {Refusal::Kind::kOthersSettings,
     "is not the operator's or root's, in a directory that others may write in, and is not "
     "read for the night's settings",
     "remove it, and let the operator write it"},
    {Refusal::Kind::kTwin, "answer to one DOS name, and neither is chosen",
     "remove or rename one of them"},
    {Refusal::Kind::kDanglingLink, "is a symbolic link that leads nowhere",
     "mend the link or remove it"},
};

std::string owned_by(const std::string& path, const std::string& owner) {
  return path + " (" + owner + "'s)";
}

std::string name_of(const OwnerName& owner) { return owner ? owner() : std::string(); }

}  // namespace

Refusal judge_entry(const std::string& path, const EntryFacts& facts, bool shared, NameUse use) {
  Refusal refusal;
  if (!facts.exists || !shared) return refusal;
  if (facts.link && facts.owner == Owner::kOther) {
    refusal.kind = Refusal::Kind::kOthersLink;
  } else if (use == NameUse::kWrite && facts.owner != Owner::kOperator) {
    refusal.kind = Refusal::Kind::kOthersEntry;
  } else if (use == NameUse::kRun && facts.owner == Owner::kOther) {
    refusal.kind = Refusal::Kind::kOthersProgram;
  } else if (use == NameUse::kSettings && facts.owner == Owner::kOther) {
    refusal.kind = Refusal::Kind::kOthersSettings;
  } else {
    return refusal;
  }
  refusal.entry = path;
  refusal.owner = name_of(facts.owner_name);
  return refusal;
}

Refusal twins(const std::string& path, const EntryFacts& facts, const std::string& other,
              const EntryFacts& other_facts) {
  Refusal refusal;
  refusal.kind = Refusal::Kind::kTwin;
  refusal.entry = path;
  refusal.owner = name_of(facts.owner_name);
  refusal.twin = other;
  refusal.twin_owner = name_of(other_facts.owner_name);
  return refusal;
}

Refusal dangling_link(const std::string& path, const EntryFacts& facts) {
  Refusal refusal;
  refusal.kind = Refusal::Kind::kDanglingLink;
  refusal.entry = path;
  refusal.owner = name_of(facts.owner_name);
  return refusal;
}

std::string refusal_cause(const Refusal& refusal) {
  for (const RefusalText& text : kRefusalTexts) {
    if (text.kind != refusal.kind) continue;
    std::string cause = owned_by(refusal.entry, refusal.owner);
    if (refusal.kind == Refusal::Kind::kTwin) {
      cause += " and " + owned_by(refusal.twin, refusal.twin_owner);
    }
    return cause + " " + std::string(text.what) + ": " + std::string(text.to_do);
  }
  return {};
}

}  // namespace tolvare

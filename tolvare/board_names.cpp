#include "board_names.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call_site.h"
#include "dos_names.h"
#include "run_error.h"

namespace tolvare {
namespace {

struct BoardName {
  std::string_view file;  // after the directory setting and a backslash
  NameUse use;
};

// The files of the bulletin directory that the command lines add.
constexpr BoardName kBulletinNames[] = {
    {"BULLETIN.CLR", NameUse::kRead},
    {"BULLETIN.BBS", NameUse::kRead},
    {"BULLET*.BBS", NameUse::kRead},
    {"BULLET*.CLR", NameUse::kRead},
};

// The lookup of the check: each directory listed once, however many of
// the names it holds. The check reads the board as it is at one moment;
// a bulletin directory of thousands of files was otherwise read again for
// every name.
class ListedOnce : public NameLookup {
 public:
  explicit ListedOnce(NameLookup& lookup) : lookup_(lookup) {}
  std::optional<std::string> current_directory() override { return lookup_.current_directory(); }
  Kind kind(const std::string& path) override { return lookup_.kind(path); }
  std::vector<std::string> entries(const std::string& path) override {
    auto found = listed_.find(path);
    if (found == listed_.end()) found = listed_.emplace(path, lookup_.entries(path)).first;
    return found->second;
  }
  bool has_drives() override { return lookup_.has_drives(); }
  EntryFacts entry_facts(const std::string& path) override { return lookup_.entry_facts(path); }
  bool others_may_write(const std::string& path) override { return lookup_.others_may_write(path); }

 private:
  NameLookup& lookup_;
  std::map<std::string, std::vector<std::string>> listed_;
};

void check_name(NameLookup& lookup, std::string_view directory, const BoardName& board_name) {
  const std::string name = std::string(directory) + "\\" + std::string(board_name.file);
  const bool pattern = has_wildcard(board_name.file);
  const ResolvedName resolved = resolve_dos_name(
      name, pattern ? LastComponent::kPattern : LastComponent::kFile, lookup, board_name.use);
  if (resolved.refusal.refused()) raise_refusal(resolved.refusal);
  if (resolved.status != NameStatus::kOk || !pattern) return;
  std::vector<std::string> chosen;
  for (const std::string& entry : lookup.entries(resolved.directory)) {
    if (dos_match(resolved.leaf, entry)) chosen.push_back(entry);
  }
  const std::vector<Refusal> refusals =
      refuse_chosen(lookup, resolved.directory, chosen, board_name.use);
  if (!refusals.empty()) raise_refusal(refusals.front());
}

}  // namespace

void check_board_names(FileSystem& system, const Settings& settings) {
  at(Site::kCheckBoardNames);
  ListedOnce lookup(system.names());
  for (const BoardName& name : kBulletinNames) check_name(lookup, settings.bulletin_dir, name);
  check_name(lookup, settings.archiver_dir, {"PKZIP", NameUse::kRun});
  const std::string archive = std::string(settings.archive_base) + ".ZIP";
  check_name(lookup, settings.output_dir, {archive, NameUse::kWrite});
  check_name(lookup, settings.output_dir, {"README.NOW", NameUse::kWrite});
}

}  // namespace tolvare

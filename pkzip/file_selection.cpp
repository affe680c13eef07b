#include "file_selection.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include "ascii.h"
#include "cp437.h"
#include "dos_names.h"
#include "pkzip_messages.h"

namespace tolvare {
namespace {

namespace messages = pkzip_messages;

struct NameRefusal {
  NameStatus status;
  const char* text;
};

// Name statuses that end the run; a missing directory is only "no match".
constexpr NameRefusal kNameRefusals[] = {
    {NameStatus::kEmpty, messages::kEmptyFileName},
    {NameStatus::kBadName, messages::kBadFileName},
    {NameStatus::kNoDrive, messages::kNoDrive},
};

bool is_pattern(std::string_view name) {
  const std::size_t separator = name.find_last_of("\\/");
  const std::string_view last =
      separator == std::string_view::npos ? name : name.substr(separator + 1);
  return last.find_first_of("*?") != std::string_view::npos;
}

PkzipFailure refusal(const std::string& argument, NameStatus status) {
  for (const NameRefusal& r : kNameRefusals) {
    if (r.status == status) return {PkzipExit::kBadArguments, argument + ": " + r.text};
  }
  return {PkzipExit::kBadArguments, argument + ": " + messages::kBadFileName};
}

class Chooser {
 public:
  Chooser(const PkzipRequest& request, const std::optional<FileFacts>& archive,
          const ArchiverSystem& system)
      : request_(request), archive_(archive), files_(system.files), dos_names_(system.names) {}

  Selection run() {
    for (const std::string& argument : request_.files) {
      if (PkzipResult result = take_argument(argument); result.failed()) {
        selection_.result = std::move(result);
        break;
      }
    }
    return std::move(selection_);
  }

 private:
  // Fails when the run ends.
  PkzipResult take_argument(const std::string& argument) {
    const bool pattern = is_pattern(argument);
    const ResolvedName resolved = resolve_dos_name(
        argument, pattern ? LastComponent::kPattern : LastComponent::kFile, dos_names_);
    if (resolved.refusal.refused()) {
      refuse(resolved.refusal);
      return PkzipResult::success();
    }
    if (resolved.status == NameStatus::kPathNotFound) {
      if (pattern) {
        warn(argument + ": " + messages::kNoMatch);
        return PkzipResult::success();
      }
      leave_out(argument, messages::kCannotOpen, ENOENT);
      return PkzipResult::success();
    }
    if (resolved.status != NameStatus::kOk) return refusal(argument, resolved.status);
    const std::size_t warnings = selection_.warnings.size();
    std::vector<ChosenFile> found =
        pattern ? match_pattern(resolved) : find_file(argument, resolved);
    if (found.empty() && selection_.warnings.size() == warnings) {
      warn(argument + ": " + messages::kNoMatch);
    }
    for (ChosenFile& file : found) keep(std::move(file));
    return PkzipResult::success();
  }

  std::vector<ChosenFile> match_pattern(const ResolvedName& resolved) {
    std::vector<ChosenFile> found;
    Result<SystemError, std::vector<std::string>> listed =
        files_.list_directory(resolved.directory);
    if (listed.failed()) {
      leave_out(resolved.directory, messages::kCannotList, listed.error().number);
      return found;
    }
    std::vector<std::string>& names = listed.value();
    std::sort(names.begin(), names.end());
    std::vector<std::string> chosen;
    for (const std::string& name : names) {
      if (dos_match(resolved.leaf, name)) chosen.push_back(name);
    }
    const bool shared = dos_names_.others_may_write(resolved.directory);
    std::vector<std::string> refused;
    for (const Refusal& refusal :
         refuse_chosen(dos_names_, resolved.directory, chosen, NameUse::kRead)) {
      refuse(refusal);
      refused.push_back(refusal.entry);
    }
    for (const std::string& name : chosen) {
      if (std::find(refused.begin(), refused.end(), path_in(resolved.directory, name)) !=
          refused.end()) {
        continue;
      }
      ChosenFile file{path_in(resolved.directory, name), name, {}, shared};
      const Result<SystemError, FileFacts> facts = files_.facts(file.path);
      if (facts.failed() && facts.error().number == ENOENT) {
        // Gone since the listing; or a link that leads nowhere, which is
        // left out, named.
        const EntryFacts entry = dos_names_.entry_facts(file.path);
        if (entry.exists && entry.link) refuse(dangling_link(file.path, entry));
        continue;
      }
      if (facts.failed()) {
        leave_out(file.path, messages::kCannotOpen, facts.error().number);
        continue;
      }
      file.facts = facts.value();
      if (file.facts.regular) found.push_back(std::move(file));
    }
    return found;
  }

  std::vector<ChosenFile> find_file(const std::string& argument, const ResolvedName& resolved) {
    std::vector<ChosenFile> found;
    ChosenFile file{
        resolved.path, resolved.leaf, {}, dos_names_.others_may_write(resolved.directory)};
    const Result<SystemError, FileFacts> facts = files_.facts(file.path);
    if (facts.failed()) {
      const int error = facts.error().number;
      if (error == ENOENT || error == ENOTDIR) {
        leave_out(argument, messages::kCannotOpen, ENOENT);
      } else {
        leave_out(file.path, messages::kCannotOpen, error);
      }
      return found;
    }
    file.facts = facts.value();
    if (!file.facts.regular) {
      warn(argument + ": " + messages::kNotAFile);
      selection_.some_left_out = true;
      return found;
    }
    found.push_back(std::move(file));
    return found;
  }

  void keep(ChosenFile file) {
    for (const std::string& left_out : request_.left_out) {
      if (dos_match(left_out, file.name)) return;
    }
    if (archive_ && archive_->device == file.facts.device &&
        archive_->number == file.facts.number) {
      return;
    }
    // Two Linux names can make one entry name (characters CP437 lacks all
    // become underscores), so the stored names are what must differ.
    const std::string key = ascii_upper(to_entry_name(file.name).cp437);
    const auto [kept, added] = names_.emplace(key, file.name);
    if (!added) {
      warn(file.path + messages::kSameEntryName + kept->second + messages::kSameEntryNameWhy);
      return;
    }
    selection_.files.push_back(std::move(file));
  }

  // An entry that the shared-host rule refuses (shared_host.h) is left out
  // with the rule's words, and the run goes on with the others.
  void refuse(const Refusal& refusal) {
    warn(refusal_cause(refusal));
    selection_.some_left_out = true;
  }

  // A file or directory that cannot be looked at is left out, and the run
  // goes on with the others.
  void leave_out(const std::string& path, const char* action, int error) {
    warn(file_message(path, action, error));
    selection_.some_left_out = true;
  }

  void warn(std::string message) { selection_.warnings.push_back(std::move(message)); }

  const PkzipRequest& request_;
  const std::optional<FileFacts>& archive_;
  ArchiveFiles& files_;
  NameLookup& dos_names_;
  Selection selection_;
  std::map<std::string, std::string> names_;  // entry name (upper case): the file kept
};

}  // namespace

Selection choose_files(const PkzipRequest& request, const std::optional<FileFacts>& archive,
                       const ArchiverSystem& system) {
  return Chooser(request, archive, system).run();
}

}  // namespace tolvare

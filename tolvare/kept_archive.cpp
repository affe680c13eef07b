#include "kept_archive.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "ascii.h"
#include "call_site.h"
#include "run_error.h"
#include "text_files.h"
#include "text_value.h"

namespace tolvare {
namespace {

constexpr std::string_view kProgram = "tolvare: ";
constexpr std::string_view kKeptSuffix = ".kept";
constexpr std::string_view kWaitingForArchive =
    "Another run of TOLVARE is making this archive: waiting for it to end...";

std::string cause_of(const std::string& path, int code) {
  return path + ": " + std::strerror(code);
}

// The hidden name beside the archive `leaf`.
std::string kept_leaf(std::string_view leaf) {
  return "." + std::string(leaf) + std::string(kKeptSuffix);
}

}  // namespace

void KeptArchive::lock(const Settings& settings) {
  at(Site::kWaitForArchive);
  // Not charged to the text space: the name is the command lines' business,
  // and keep() makes it there.
  resolve(std::string(settings.output_dir) + "\\" + std::string(settings.archive_base) + ".ZIP");
  if (key_.empty() || !state_) return;
  const std::string name = lock_name(key_);
  if (state_->lock(name, false) != EWOULDBLOCK) return;
  console_.show_line(kWaitingForArchive);
  state_->lock(name, true);
}

void KeptArchive::keep(const Settings& settings) {
  at(Site::kKeepOldArchive);
  const ResolvedName resolved =
      resolve(text_.join({settings.output_dir, "\\", settings.archive_base, ".ZIP"}));
  if (resolved.status != NameStatus::kOk) {
    const int number = static_cast<int>(resolved.status);
    raise_error(number, archive_name_ + ": " + std::string(error_text(number)));
  }
  settle_interrupted_run();
  kept_ = path_in(directory_, kept_leaf(leaf_of(archive_)));
  switch (system_.entry(archive_)) {
    case FileSystem::Entry::kMissing:
      had_archive_ = false;
      break;
    case FileSystem::Entry::kFile:
      keep_copy();
      break;
    case FileSystem::Entry::kLink:
      raise_error(kPathFileAccessError,
                  archive_ +
                      ": the archive is a symbolic link; name the file it points to in "
                      "TOLVARE.CFG");
    default:
      raise_error(kPathFileAccessError,
                  archive_ + ": the archive's name is taken by no plain file");
  }
  armed_ = true;
}

void KeptArchive::before_line_five() {
  if (!armed_ || !had_archive_) return;
  record_.phase = KeptPhase::kLineFive;
  record_.before_line_five = archive_now();
  store(record_);
}

void KeptArchive::release() {
  if (!armed_) return;
  armed_ = false;
  at(Site::kReleaseOldArchive);
  if (!had_archive_) return;
  // Said first: from here on nothing may put the copy back. A record that
  // cannot say so goes, so that a run killed now leaves an unproven copy,
  // never one that the next run would put over the new archive.
  record_.phase = KeptPhase::kNewArchive;
  if (!store(record_)) forget_record();
  if (int code = system_.remove(kept_)) {
    if (code != ENOENT) raise_error(file_error_number(code), cause_of(kept_, code));
  }
  forget_record();
}

void KeptArchive::put_back() noexcept {
  if (!armed_) return;
  armed_ = false;
  try {
    if (had_archive_) {
      put_back_kept_copy();
      return;
    }
    const ResolvedName now =
        resolve_dos_name(archive_name_, LastComponent::kFile, system_.names(), NameUse::kWrite);
    if (now.status == NameStatus::kOk && system_.entry(now.path) == FileSystem::Entry::kFile &&
        system_.remove(now.path) == 0) {
      console_.show_cause(std::string(kProgram) + "removed the incomplete archive " + now.path +
                          " (there was none before this run)");
    }
  } catch (const std::bad_alloc&) {
    console_.show_cause("tolvare: out of memory while putting back the old archive");
  } catch (...) {
    console_.show_cause("tolvare: could not put back the old archive; the next run puts it back");
  }
}

// The archive's path and directory, its key, and the state directory.
ResolvedName KeptArchive::resolve(std::string archive_name) {
  archive_name_ = std::move(archive_name);
  ResolvedName resolved =
      resolve_dos_name(archive_name_, LastComponent::kFile, system_.names(), NameUse::kWrite);
  if (resolved.refusal.refused()) raise_refusal(resolved.refusal);
  if (resolved.status != NameStatus::kOk) return resolved;
  archive_ = resolved.path;
  directory_ = resolved.directory;
  FileFacts directory;
  key_ = system_.facts_of(directory_, true, directory) == 0 && directory.directory
             ? archive_key(directory, resolved.leaf)
             : std::string();
  if (!state_looked_for_) {
    state_looked_for_ = true;
    state_ = StateDirectory::open(system_);
  }
  return resolved;
}

// Every file at the kept name, in any letter case.
std::vector<std::string> KeptArchive::kept_names() {
  const std::string wanted = kept_leaf(leaf_of(archive_));
  std::vector<std::string> paths;
  for (const std::string& entry : system_.names().entries(directory_)) {
    if (same_ignoring_case(entry, wanted)) paths.push_back(path_in(directory_, entry));
  }
  return paths;
}

std::optional<KeptRecord> KeptArchive::stored_record() {
  if (!state_ || key_.empty()) return std::nullopt;
  const std::optional<std::string> bytes = state_->read(record_name(key_));
  if (!bytes) return std::nullopt;
  std::optional<KeptRecord> record = decode_record(*bytes);
  if (!record || record->archive != key_) return std::nullopt;
  return record;
}

// Whether the file at `path` is the very copy `record` names, unchanged.
bool KeptArchive::proven(const std::string& path, const KeptRecord& record) {
  FileFacts facts;
  if (system_.facts_of(path, false, facts) != 0 || !facts.regular ||
      !facts.same_file_as(record.identity.facts)) {
    return false;
  }
  const std::optional<FileIdentity> identity = identity_of(system_, path, facts);
  return identity && *identity == record.identity;
}

// The archive under whatever spelling it has now, as the system says it is.
std::optional<FileFacts> KeptArchive::archive_now() {
  const ResolvedName now =
      resolve_dos_name(archive_name_, LastComponent::kFile, system_.names(), NameUse::kWrite);
  FileFacts facts;
  if (now.status != NameStatus::kOk || system_.facts_of(now.path, false, facts) != 0) {
    return std::nullopt;
  }
  return facts;
}

// What a killed run left: its copy goes back when its night had not made
// the new archive, and goes when it had. Any other file at the kept name
// stops the run, and stays.
void KeptArchive::settle_interrupted_run() {
  const std::optional<KeptRecord> stored = stored_record();
  std::optional<std::string> foreign;
  bool settled = false;
  for (const std::string& path : kept_names()) {
    if (!stored || settled || !proven(path, *stored)) {
      if (!foreign) foreign = path;
      continue;
    }
    settled = true;
    kept_ = path;
    const std::optional<FileFacts> now = archive_now();
    const bool line_five_made_it =
        stored->phase == KeptPhase::kNewArchive ||
        (stored->phase == KeptPhase::kLineFive && now &&
         !(stored->before_line_five && now->same_file_as(*stored->before_line_five)));
    if (now && now->same_file_as(stored->identity.facts)) {
      // Killed before line 1 erased it: the archive is the copy itself.
      system_.remove(kept_);
    } else if (line_five_made_it) {
      system_.remove(kept_);
      console_.show_cause(std::string(kProgram) +
                          "removed the archive of the night before that a run ended after line 5 "
                          "had kept; the new archive it made stays: " +
                          archive_);
    } else if (int code = restore(stored->identity)) {
      raise_error(file_error_number(code),
                  "could not put back the archive that an interrupted run had kept: " +
                      cause_of(kept_, code));
    } else {
      console_.show_cause(std::string(kProgram) +
                          "put back the archive that an interrupted run had kept: " + archive_);
    }
  }
  if (stored) forget_record();
  kept_.clear();
  if (foreign) {
    raise_error(kPathFileAccessError,
                *foreign +
                    ": a file at the kept archive's name that no record of this user's runs "
                    "shows to be a copy a run kept; it is neither put in place nor removed: "
                    "move it away, or put it back by hand if it is yours");
  }
}

// Records the archive, then gives it the kept name; a copy, where the
// system makes no link, is recorded again as itself.
void KeptArchive::keep_copy() {
  if (int code = system_.facts_of(archive_, false, archive_facts_)) {
    raise_error(file_error_number(code), cause_of(archive_, code));
  }
  std::optional<FileIdentity> identity = identity_of(system_, archive_, archive_facts_);
  if (!identity) {
    raise_error(kPathFileAccessError,
                archive_ + ": the archive could not be read whole to record the copy kept of it");
  }
  record_ = KeptRecord{key_, kept_, KeptPhase::kKept, *identity, std::nullopt};
  store(record_);
  if (int code = system_.keep_copy(archive_, kept_)) {
    forget_record();
    raise_error(file_error_number(code), cause_of(kept_, code));
  }
  // From here on any end, memory running out among them, leaves nothing
  // beside the archive.
  had_archive_ = true;
  armed_ = true;
  FileFacts copy;
  const bool copy_seen = system_.facts_of(kept_, false, copy) == 0;
  if (copy_seen && copy.same_file_as(archive_facts_)) return;
  identity = copy_seen ? identity_of(system_, kept_, copy) : std::nullopt;
  if (!identity || identity->hash != record_.identity.hash) {
    system_.remove(kept_);
    forget_record();
    raise_error(kPathFileAccessError, kept_ + ": the copy kept of the archive is not its bytes");
  }
  record_.identity = *identity;
  store(record_);
}

bool KeptArchive::store(const KeptRecord& record) {
  return state_ && !key_.empty() && state_->write(record_name(key_), encode_record(record));
}

void KeptArchive::forget_record() {
  if (state_ && !key_.empty()) state_->remove(record_name(key_));
}

// The end of a run that did not make the new archive.
void KeptArchive::put_back_kept_copy() {
  const std::optional<FileFacts> now = archive_now();
  if (now && now->same_file_as(archive_facts_)) {
    // Line 1 never erased it: there is nothing to put back.
    system_.remove(kept_);
    forget_record();
    return;
  }
  FileFacts facts;
  const bool ours = system_.facts_of(kept_, false, facts) == 0 &&
                    identity_of(system_, kept_, facts) == std::optional(record_.identity);
  if (!ours) {
    console_.show_cause(std::string(kProgram) + "did not put back " + kept_ +
                        ": it is no longer the copy this run kept");
    forget_record();
    return;
  }
  if (int code = restore(record_.identity)) {
    record_.phase = KeptPhase::kKept;
    store(record_);
    console_.show_cause(std::string(kProgram) + "could not put back the old archive: " +
                        cause_of(kept_, code) + "; the next run puts it back");
    return;
  }
  forget_record();
  console_.show_cause(std::string(kProgram) +
                      "put back the archive of the night before: " + archive_);
}

// The kept file goes back under the archive's name, replacing whatever the
// run made there. Gives 0, or the system's error, the kept name then left.
// What arrives under the archive's name must still be the proven copy: a
// file swapped in at the kept name since the proof is taken away again.
int KeptArchive::restore(const FileIdentity& proven) {
  remove_other_spelling();
  if (int code = system_.replace(kept_, archive_)) return code;
  FileFacts arrived;
  if (system_.facts_of(archive_, false, arrived) != 0 || !arrived.same_file_as(proven.facts)) {
    system_.remove(archive_);
    return EPERM;
  }
  // Renaming one name of a file onto another name of it leaves both.
  system_.remove(kept_);
  return 0;
}

// The archiver may have made the new archive under another letter case of
// the same name, which the old one's return would leave beside it.
void KeptArchive::remove_other_spelling() {
  const ResolvedName now =
      resolve_dos_name(archive_name_, LastComponent::kFile, system_.names(), NameUse::kWrite);
  if (now.status == NameStatus::kOk && now.path != archive_ &&
      system_.entry(now.path) == FileSystem::Entry::kFile) {
    system_.remove(now.path);
  }
}

}  // namespace tolvare

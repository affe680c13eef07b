#include "kept_archive.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "call_site.h"
#include "run_error.h"
#include "text_files.h"
#include "text_value.h"

namespace tolvare {
namespace {

constexpr std::string_view kProgram = "tolvare: ";
constexpr std::string_view kKeptSuffix = ".kept";

std::string cause_of(const std::string& path, int code) {
  return path + ": " + std::strerror(code);
}

// Another user's link or entry, or a twin, under the archive's names: the
// shared-host rule's refusal (shared_host.h).
void refuse_for_shared_host(const ResolvedName& resolved) {
  if (resolved.refusal.refused()) {
    raise_error(static_cast<int>(resolved.status), refusal_cause(resolved.refusal));
  }
}

}  // namespace

void KeptArchive::keep(const Settings& settings) {
  at(Site::kKeepOldArchive);
  archive_name_ = text_.join({settings.output_dir, "\\", settings.archive_base, ".ZIP"});
  const ResolvedName resolved =
      resolve_dos_name(archive_name_, LastComponent::kFile, system_.names(), NameUse::kWrite);
  refuse_for_shared_host(resolved);
  if (resolved.status != NameStatus::kOk) {
    const int number = static_cast<int>(resolved.status);
    raise_error(number, archive_name_ + ": " + std::string(error_text(number)));
  }
  archive_ = resolved.path;
  // Found whatever its letter case, as the archive is: a killed run may have
  // kept news.zip where TOLVARE.CFG says NEWS.
  const Text kept_name =
      text_.join({settings.output_dir, "\\.", settings.archive_base, ".ZIP", kKeptSuffix});
  const ResolvedName kept =
      resolve_dos_name(kept_name, LastComponent::kFile, system_.names(), NameUse::kWrite);
  refuse_for_shared_host(kept);
  kept_ = kept.status == NameStatus::kOk
              ? kept.path
              : path_in(resolved.directory, "." + resolved.leaf + std::string(kKeptSuffix));

  switch (system_.entry(kept_)) {
    case FileSystem::Entry::kMissing:
      break;
    case FileSystem::Entry::kFile:
      had_archive_ = true;
      restore("put back the archive that an interrupted run had kept");
      break;
    default:
      raise_error(kPathFileAccessError,
                  kept_ + ": is in the way of keeping the old archive and is no plain file");
  }
  switch (system_.entry(archive_)) {
    case FileSystem::Entry::kMissing:
      had_archive_ = false;
      break;
    case FileSystem::Entry::kFile:
      if (int code = system_.keep_copy(archive_, kept_)) {
        raise_error(file_error_number(code), cause_of(kept_, code));
      }
      had_archive_ = true;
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

void KeptArchive::release() {
  if (!armed_) return;
  armed_ = false;
  at(Site::kReleaseOldArchive);
  if (!had_archive_) return;
  if (int code = system_.remove(kept_)) {
    if (code != ENOENT) raise_error(file_error_number(code), cause_of(kept_, code));
  }
}

void KeptArchive::put_back() noexcept {
  if (!armed_) return;
  armed_ = false;
  try {
    if (had_archive_) {
      restore("put back the archive of the night before");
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

// The kept file goes back under the archive's name, replacing whatever the
// run made there. Raises nothing; a failure is said and the kept name left.
void KeptArchive::restore(const char* what) {
  remove_other_spelling();
  if (int code = system_.replace(kept_, archive_)) {
    console_.show_cause(std::string(kProgram) + "could not put back the old archive: " +
                        cause_of(kept_, code) + "; the next run puts it back");
    return;
  }
  // Renaming one name of a file onto another name of it leaves both.
  system_.remove(kept_);
  console_.show_cause(std::string(kProgram) + what + ": " + archive_);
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

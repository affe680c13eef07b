#include "pkzip_run.h"

#include <cerrno>
#include <new>
#include <optional>

#include "archive_comment_input.h"
#include "dos_names.h"
#include "file_failure.h"
#include "file_selection.h"
#include "pkzip_options.h"
#include "pkzip_status.h"

namespace tolvare {
namespace {

constexpr std::string_view kProgram = "pkzip: ";
constexpr std::string_view kUsage = "usage: pkzip ARCHIVE [-A] [-X<name>]... [-Z] FILE...";
constexpr std::string_view kKept = " (archive left unchanged)";
constexpr std::string_view kNotMade = " (no archive made)";

struct ArchiveRefusal {
  NameStatus status;
  PkzipExit exit;
  const char* text;
};

constexpr ArchiveRefusal kArchiveRefusals[] = {
    {NameStatus::kEmpty, PkzipExit::kBadArguments, "an empty archive name"},
    {NameStatus::kBadName, PkzipExit::kBadArguments, "not a valid archive name"},
    {NameStatus::kNoDrive, PkzipExit::kBadArguments,
     "drive letters and device names are not supported"},
    {NameStatus::kPathNotFound, PkzipExit::kCannotOpen, "no such directory"},
};

int finish(ArchiverConsole& console, const PkzipFailure& failure, std::string_view suffix = {}) {
  console.err_line(std::string(kProgram) + failure.message + std::string(suffix));
  return static_cast<int>(failure.status);
}

class Run {
 public:
  Run(ArchiverFiles& files, ArchiverConsole& console, std::uint64_t whole_file_limit,
      std::uint64_t kept_stream_budget, unsigned deflate_workers)
      : files_(files),
        console_(console),
        whole_file_limit_(whole_file_limit),
        kept_stream_budget_(kept_stream_budget),
        deflate_workers_(deflate_workers) {}

  int operator()(const std::vector<std::string>& arguments) {
    const ParsedArguments parsed = parse_pkzip_arguments(arguments);
    if (!parsed.request) {
      console_.err_line(std::string(kProgram) + parsed.error);
      console_.err_line(kUsage);
      return static_cast<int>(PkzipExit::kBadArguments);
    }
    const PkzipRequest& request = *parsed.request;

    const std::string name = archive_file_name(request.archive);
    const ResolvedName archive = resolve_dos_name(name, LastComponent::kFile, files_);
    if (archive.status != NameStatus::kOk) return refuse_archive(name, archive.status);
    path_ = archive.path;
    if (std::optional<PkzipFailure> failure = look_at_archive()) return finish(console_, *failure);

    const Selection selection = choose_files(request, existing_, files_);
    for (const std::string& warning : selection.warnings) {
      console_.err_line(std::string(kProgram) + warning);
    }
    if (selection.failure) return fail(*selection.failure);
    if (selection.files.empty()) {
      return fail({PkzipExit::kNothingToDo, "nothing to do: no file to add"});
    }
    return update(request, selection.files);
  }

 private:
  int refuse_archive(const std::string& name, NameStatus status) {
    for (const ArchiveRefusal& r : kArchiveRefusals) {
      if (r.status == status) return finish(console_, {r.exit, name + ": " + r.text});
    }
    return finish(console_, {PkzipExit::kBadArguments, name + ": not a valid archive name"});
  }

  std::optional<PkzipFailure> look_at_archive() {
    FileFacts facts;
    const int error = files_.facts(path_, facts);
    if (error == ENOENT) return std::nullopt;
    if (error != 0) {
      return PkzipFailure{status_for_errno(error), file_message(path_, kCannotOpen, error)};
    }
    if (!facts.regular) return PkzipFailure{PkzipExit::kCannotOpen, path_ + ": not a regular file"};
    existing_ = facts;
    return std::nullopt;
  }

  int update(const PkzipRequest& request, const std::vector<ChosenFile>& chosen) {
    ArchiveUpdate update(files_, path_, existing_, whole_file_limit_, kept_stream_budget_,
                         deflate_workers_);
    if (std::optional<PkzipFailure> failure = update.open()) return fail(*failure);
    if (request.comment_from_input) {
      const CommentInput input = read_archive_comment(console_);
      if (input.error != 0) {
        return fail({status_for_errno(input.error),
                     file_message("standard input", kCannotRead, input.error)});
      }
      if (input.too_long) {
        return fail({PkzipExit::kBadArguments, "the comment is longer than 65535 bytes"});
      }
      if (std::optional<PkzipFailure> failure = update.set_comment(input.comment)) {
        return fail(*failure);
      }
    }
    const auto added = [this](const std::string& report, const std::string& warning) {
      if (!warning.empty()) console_.err_line(std::string(kProgram) + warning);
      console_.out_line(report);
    };
    if (std::optional<PkzipFailure> failure = update.add(chosen, added)) return fail(*failure);
    if (std::optional<PkzipFailure> failure = update.commit()) return fail(*failure);
    return static_cast<int>(PkzipExit::kDone);
  }

  // A failure once the archive is known: the message says what became of it.
  int fail(const PkzipFailure& failure) {
    return finish(console_, failure, existing_ ? kKept : kNotMade);
  }

  ArchiverFiles& files_;
  ArchiverConsole& console_;
  std::uint64_t whole_file_limit_;
  std::uint64_t kept_stream_budget_;
  unsigned deflate_workers_;
  std::string path_;
  std::optional<FileFacts> existing_;
};

}  // namespace

int run_pkzip(const std::vector<std::string>& arguments, ArchiverFiles& files,
              ArchiverConsole& console, std::uint64_t whole_file_limit,
              std::uint64_t kept_stream_budget, unsigned deflate_workers) {
  try {
    return Run(files, console, whole_file_limit, kept_stream_budget, deflate_workers)(arguments);
  } catch (const std::bad_alloc&) {
    return finish(console, {PkzipExit::kFailed, "out of memory"});
  }
}

}  // namespace tolvare

#include "pkzip_run.h"

#include <new>
#include <optional>

#include "archive_comment_input.h"
#include "deflate_pool.h"
#include "dos_names.h"
#include "file_selection.h"
#include "memory_reserve.h"
#include "pkzip_options.h"
#include "pkzip_status.h"

namespace tolvare {
namespace {

constexpr std::string_view kProgram = "pkzip: ";
constexpr std::string_view kUsage = "usage: pkzip ARCHIVE [-A] [-X<name>]... [-Z] FILE...";
constexpr std::string_view kKept = " (archive left unchanged)";
constexpr std::string_view kNotMade = " (no archive made)";
constexpr std::string_view kOutOfMemory = "pkzip: out of memory";
constexpr std::string_view kSomeLeftOut = "some files were left out: see above";
// What readers take for the end of an archive: a comment that held one
// would hide the entries from them.
constexpr std::string_view kEndSignatures[] = {
    {"PK\x05\x06", 4}, {"PK\x06\x06", 4}, {"PK\x06\x07", 4}};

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

// Said without the heap, which has run out.
int out_of_memory(ArchiverConsole& console) {
  console.err_line(kOutOfMemory);
  return static_cast<int>(PkzipExit::kFailed);
}

bool holds_end_signature(const std::string& comment) {
  for (std::string_view signature : kEndSignatures) {
    if (comment.find(signature) != std::string::npos) return true;
  }
  return false;
}

std::string leaf_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Starts the console and runs `body` with the memory reserve held, so
// that running out of memory anywhere in it is reported, not an abort.
template <typename Body>
int guarded(ArchiverConsole& console, Body body) {
  console.start();
  if (!hold_memory_reserve()) return out_of_memory(console);
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return out_of_memory(console);
  }
}

class Run {
 public:
  Run(ArchiverFiles& files, ArchiverConsole& console, std::uint64_t whole_file_limit,
      unsigned deflate_workers)
      : files_(files),
        console_(console),
        whole_file_limit_(whole_file_limit),
        deflate_workers_(deflate_workers != 0 ? deflate_workers
                                              : deflate_workers_for(files.usable_cores())) {}

  ~Run() { release(); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  int operator()(const std::vector<std::string>& arguments) {
    const ParsedArguments parsed = parse_pkzip_arguments(arguments);
    if (!parsed.request) {
      console_.err_line(std::string(kProgram) + parsed.error);
      console_.err_line(kUsage);
      return static_cast<int>(PkzipExit::kBadArguments);
    }
    const PkzipRequest& request = *parsed.request;

    const std::string name = archive_file_name(request.archive);
    const ResolvedName resolved = resolve_dos_name(name, LastComponent::kFile, files_);
    if (resolved.status != NameStatus::kOk) return refuse_archive(name, resolved.status);
    if (std::optional<PkzipFailure> failure = lock(resolved.path)) {
      return finish(console_, *failure);
    }
    try {
      return update(request);
    } catch (const std::bad_alloc&) {
      return fail({PkzipExit::kFailed, "out of memory"});
    }
  }

 private:
  int refuse_archive(const std::string& name, NameStatus status) {
    for (const ArchiveRefusal& r : kArchiveRefusals) {
      if (r.status == status) return finish(console_, {r.exit, name + ": " + r.text});
    }
    return finish(console_, {PkzipExit::kBadArguments, name + ": not a valid archive name"});
  }

  // Opens and locks the archive where a link there leads, then removes what
  // a killed run left beside it.
  std::optional<PkzipFailure> lock(const std::string& path) {
    if (int error = files_.final_target(path, archive_.path)) {
      return file_failure(path, kCannotOpen, error);
    }
    if (int error = files_.open_locked(archive_.path, archive_.fd, created_)) {
      archive_.fd = -1;
      return file_failure(archive_.path, kCannotOpen, error);
    }
    if (int error = files_.facts_of(archive_.fd, archive_.facts)) {
      return file_failure(archive_.path, kCannotOpen, error);
    }
    if (!archive_.facts.regular) {
      return PkzipFailure{PkzipExit::kCannotOpen, archive_.path + ": not a regular file"};
    }
    remove_leftovers();
    return std::nullopt;
  }

  void remove_leftovers() {
    const std::string directory = directory_of(archive_.path);
    const std::string leaf = leaf_of(archive_.path);
    std::vector<std::string> names;
    if (files_.list_directory(directory, names) != 0) return;
    for (const std::string& name : names) {
      if (!files_.is_temporary_name(leaf, name)) continue;
      const std::string path = path_in(directory, name);
      FileFacts facts;
      if (files_.own_facts(path, facts) == 0 && facts.regular) files_.remove(path);
    }
  }

  int update(const PkzipRequest& request) {
    const Selection selection = choose_files(request, archive_.facts, files_);
    for (const std::string& warning : selection.warnings) warn(warning);
    if (selection.failure) return fail(*selection.failure);
    if (selection.files.empty()) {
      if (selection.some_left_out) return fail({PkzipExit::kCannotOpen, kSomeLeftOut.data()});
      return fail({PkzipExit::kNothingToDo, "nothing to do: no file to add"});
    }

    ArchiveUpdate update(files_, archive_, whole_file_limit_, deflate_workers_);
    if (std::optional<PkzipFailure> failure = update.read_old()) return fail(*failure);
    if (request.comment_from_input) {
      if (std::optional<PkzipFailure> failure = read_comment(update)) return fail(*failure);
    }
    const auto report = [this](const std::string& line) { console_.out_line(line); };
    const auto warning = [this](const std::string& message) { warn(message); };
    if (std::optional<PkzipFailure> failure = update.write(selection.files, report, warning)) {
      return fail(*failure);
    }
    if (update.added() == 0) return fail({PkzipExit::kCannotOpen, kSomeLeftOut.data()});
    if (std::optional<PkzipFailure> failure = update.commit()) return fail(*failure);
    committed_ = true;
    update.perfect_streams();
    if (update.left_out() > 0 || selection.some_left_out) {
      return finish(console_, {PkzipExit::kCannotOpen, kSomeLeftOut.data()});
    }
    return static_cast<int>(PkzipExit::kDone);
  }

  std::optional<PkzipFailure> read_comment(ArchiveUpdate& update) {
    const CommentInput input = read_archive_comment(console_);
    if (input.error != 0) return file_failure("standard input", kCannotRead, input.error);
    if (input.too_long) {
      return PkzipFailure{PkzipExit::kBadArguments, "the comment is longer than 65535 bytes"};
    }
    if (holds_end_signature(input.comment)) {
      return PkzipFailure{PkzipExit::kBadArguments,
                          "the comment holds the signature of a ZIP end record"};
    }
    update.set_comment(input.comment);
    return std::nullopt;
  }

  void warn(const std::string& message) { console_.err_line(std::string(kProgram) + message); }

  // A failure once the archive is known: the message says what became of it.
  int fail(const PkzipFailure& failure) {
    return finish(console_, failure, created_ ? kNotMade : kKept);
  }

  // An archive this run made empty, to lock it, goes again unless the new
  // one took its place; the lock goes with the descriptor.
  void release() {
    if (archive_.fd < 0) return;
    if (created_ && !committed_) files_.remove(archive_.path);
    files_.close(archive_.fd);
    archive_.fd = -1;
  }

  ArchiverFiles& files_;
  ArchiverConsole& console_;
  std::uint64_t whole_file_limit_;
  unsigned deflate_workers_;
  LockedArchive archive_;
  bool created_ = false;
  bool committed_ = false;
};

}  // namespace

int run_pkzip(const std::vector<std::string>& arguments, ArchiverFiles& files,
              ArchiverConsole& console, std::uint64_t whole_file_limit, unsigned deflate_workers) {
  return guarded(console,
                 [&] { return Run(files, console, whole_file_limit, deflate_workers)(arguments); });
}

int pkzip_main(int argc, char** argv, ArchiverFiles& files, ArchiverConsole& console) {
  return guarded(console, [&] {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return Run(files, console, kWholeFileLimit, 0)(arguments);
  });
}

}  // namespace tolvare

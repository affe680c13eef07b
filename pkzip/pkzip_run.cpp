#include "pkzip_run.h"

#include <cerrno>
#include <new>
#include <optional>

#include "archive_comment_input.h"
#include "dos_names.h"
#include "file_selection.h"
#include "heap_tuning.h"
#include "memory_reserve.h"
#include "pkzip_messages.h"
#include "pkzip_options.h"
#include "pkzip_status.h"
#include "printable.h"

namespace tolvare {
namespace {

namespace messages = pkzip_messages;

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
    {NameStatus::kEmpty, PkzipExit::kBadArguments, messages::kEmptyArchiveName},
    {NameStatus::kBadName, PkzipExit::kBadArguments, messages::kBadArchiveName},
    {NameStatus::kNoDrive, PkzipExit::kBadArguments, messages::kNoDrive},
    {NameStatus::kPathNotFound, PkzipExit::kFileUnavailable, messages::kNoDirectory},
};

// Nothing to do is what the run found, not a fault: its line goes with the
// others on standard output, so that a board with a menu and no numbered
// bulletins shows no error.
int finish(ArchiverConsole& console, const PkzipFailure& failure, std::string_view suffix = {}) {
  const std::string line =
      printable(std::string(messages::kProgram) + failure.message + std::string(suffix));
  if (failure.status == PkzipExit::kNothingToDo) {
    console.out_line(line);
  } else {
    console.err_line(line);
  }
  return static_cast<int>(failure.status);
}

// Said without the heap, which has run out.
int out_of_memory(ArchiverConsole& console) {
  console.err_line(messages::kOutOfMemoryLine);
  return static_cast<int>(PkzipExit::kFailed);
}

bool holds_end_signature(const std::string& comment) {
  for (std::string_view signature : kEndSignatures) {
    if (comment.find(signature) != std::string::npos) return true;
  }
  return false;
}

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
  Run(ArchiverSystem system, ArchiverConsole& console, CpuClock& clock,
      std::uint64_t whole_file_limit, unsigned deflate_workers)
      : tuning_(system),
        system_(tuning_.tuned(system)),
        files_(system.files),
        console_(console),
        clock_(clock),
        whole_file_limit_(whole_file_limit),
        deflate_workers_(deflate_workers) {}

  ~Run() { release(); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  int operator()(const std::vector<std::string>& arguments) {
    try {
      return run(arguments);
    } catch (const std::bad_alloc&) {
      return fail({PkzipExit::kFailed, messages::kOutOfMemory});
    }
  }

 private:
  int run(const std::vector<std::string>& arguments) {
    const ParsedArguments parsed = parse_pkzip_arguments(arguments);
    if (parsed.request.failed()) {
      had_archive_ = is_an_archive(parsed.archive);
      fail(parsed.request.error());
      console_.err_line(messages::kUsage);
      return static_cast<int>(PkzipExit::kBadArguments);
    }
    const PkzipRequest& request = parsed.request.value();
    const std::string name = archive_file_name(request.archive);
    if (PkzipResult result = lock(name); result.failed()) return fail(result.error());
    return update(request);
  }

  // Whether the archive as written names a regular file now: what a
  // message about a run that ended before the lock says of it.
  bool is_an_archive(const std::string& written) {
    if (written.empty()) return false;
    const ResolvedName resolved =
        resolve_dos_name(archive_file_name(written), LastComponent::kFile, system_.names);
    if (resolved.status != NameStatus::kOk) return false;
    const Result<SystemError, FileFacts> facts = files_.facts(resolved.path);
    return facts.succeeded() && facts.value().regular;
  }

  PkzipFailure refusal(const std::string& name, NameStatus status) {
    for (const ArchiveRefusal& r : kArchiveRefusals) {
      if (r.status == status) return PkzipFailure{r.exit, name + ": " + r.text};
    }
    return PkzipFailure{PkzipExit::kBadArguments, name + ": " + messages::kBadArchiveName};
  }

  // Finds the archive `name` in DOS terms, and the file a link there leads
  // to, into archive_.path: whether there is none there yet. had_archive_
  // says whether there is one, found or not.
  Result<PkzipFailure, bool> find(const std::string& name) {
    had_archive_ = false;
    const ResolvedName resolved =
        resolve_dos_name(name, LastComponent::kFile, system_.names, NameUse::kWrite);
    if (resolved.refusal.refused()) {
      had_archive_ = true;  // what the rule refused is there, and stays as it is
      // Another user's archive may not be written, as a read-only one; a
      // twin is a file the archiver cannot choose.
      const PkzipExit exit = resolved.status == NameStatus::kNotOurs ? PkzipExit::kReadOnlyArchive
                                                                     : PkzipExit::kFileUnavailable;
      return PkzipFailure{exit, refusal_cause(resolved.refusal)};
    }
    if (resolved.status != NameStatus::kOk) return refusal(name, resolved.status);
    Result<SystemError, std::string> target = files_.final_target(resolved.path);
    if (target.failed()) {
      return file_failure(resolved.path, messages::kCannotOpen, target.error().number);
    }
    archive_.path = std::move(target).value();
    const Result<SystemError, FileFacts> facts = files_.own_facts(archive_.path);
    const bool missing = facts.failed() && facts.error().number == ENOENT;
    had_archive_ = !missing;
    return missing;
  }

  // Opens and locks the archive where a link there leads, then removes what
  // a killed run left beside it. A new archive is looked for again and made
  // under the lock of its directory, so that two runs that spell one new
  // name in two ways (NEWS and news) make one archive between them; an
  // archive that went away between the look and the open is given up and
  // looked for again so.
  PkzipResult lock(const std::string& name) {
    bool looked_under_lock = false;
    int directory = -1;
    const auto release_directory = [&] {
      if (directory >= 0) static_cast<void>(files_.close(directory));
      directory = -1;
    };
    for (;;) {
      Result<PkzipFailure, bool> found = find(name);
      if (found.succeeded() && found.value() && !looked_under_lock) {
        looked_under_lock = true;
        // Without the lock (a directory that cannot be opened), as before it.
        const Result<SystemError, int> locked = files_.lock_directory(directory_of(archive_.path));
        if (locked.succeeded()) {
          directory = locked.value();
          found = find(name);
        }
      }
      PkzipResult result = found.failed() ? PkzipResult(found.error()) : open_locked();
      if (result.succeeded() && created_ && !looked_under_lock) {
        release();  // the empty file this run made, outside the lock
        continue;
      }
      release_directory();
      if (result.failed()) return result;
      break;
    }
    had_archive_ = !created_;
    const Result<SystemError, FileFacts> facts = files_.facts_of(archive_.fd);
    if (facts.failed()) {
      return file_failure(archive_.path, messages::kCannotOpen, facts.error().number);
    }
    archive_.facts = facts.value();
    if (!archive_.facts.regular) {
      had_archive_ = false;
      return PkzipFailure{PkzipExit::kFileUnavailable, archive_.path + messages::kNotRegular};
    }
    if (PkzipResult result = refuse_read_only(); result.failed()) return result;
    remove_leftovers();
    return PkzipResult::success();
  }

  PkzipResult open_locked() {
    const Result<SystemError, LockedFile> locked = files_.open_locked(archive_.path);
    if (locked.failed()) {
      return file_failure(archive_.path, messages::kCannotOpen, locked.error().number);
    }
    archive_.fd = locked.value().fd;
    created_ = locked.value().created;
    return PkzipResult::success();
  }

  // An archive that may not be written is refused, as DOS refused one with
  // the read-only attribute, rather than replaced by a rename beside it: a
  // mode without any write permission (root's runs too), or one this user
  // may not write, an immutable file, a read-only file system.
  PkzipResult refuse_read_only() {
    if (created_) return PkzipResult::success();
    if ((archive_.facts.mode & 0222) == 0) {
      return PkzipFailure{PkzipExit::kReadOnlyArchive, archive_.path + messages::kReadOnly};
    }
    if (SystemResult may = files_.may_write(archive_.path, archive_.fd); may.failed()) {
      return PkzipFailure{PkzipExit::kReadOnlyArchive,
                          file_message(archive_.path, messages::kMayNotWrite, may.error().number)};
    }
    return PkzipResult::success();
  }

  void remove_leftovers() {
    const std::string directory = directory_of(archive_.path);
    const std::string leaf = leaf_of(archive_.path);
    const Result<SystemError, std::vector<std::string>> names = files_.list_directory(directory);
    if (names.failed()) return;
    for (const std::string& name : names.value()) {
      if (!files_.is_temporary_name(leaf, name)) continue;
      const std::string path = path_in(directory, name);
      const Result<SystemError, FileFacts> facts = files_.own_facts(path);
      // Only the archiver's own: another user's file of that name stays.
      if (facts.succeeded() && facts.value().regular &&
          system_.names.entry_facts(path).owner == Owner::kOperator) {
        static_cast<void>(files_.remove(path));
      }
    }
  }

  int update(const PkzipRequest& request) {
    const Selection selection = choose_files(request, archive_.facts, system_);
    for (const std::string& warning : selection.warnings) warn(warning);
    if (selection.result.failed()) return fail(selection.result.error());
    if (selection.files.empty()) {
      if (selection.some_left_out)
        return fail({PkzipExit::kFileUnavailable, messages::kSomeLeftOut});
      return fail({PkzipExit::kNothingToDo, messages::kNothingToDo});
    }

    ArchiveUpdate update(system_, clock_, archive_, whole_file_limit_, deflate_workers_);
    if (PkzipResult result = update.read_old(); result.failed()) return fail(result.error());
    if (request.comment_from_input) {
      if (PkzipResult result = read_comment(update); result.failed()) return fail(result.error());
    }
    const auto report = [this](const std::string& line) { console_.out_line(printable(line)); };
    const auto warning = [this](const std::string& message) { warn(message); };
    if (PkzipResult result = update.write(selection.files, report, warning); result.failed()) {
      return fail(result.error());
    }
    if (update.added() == 0) return fail({PkzipExit::kFileUnavailable, messages::kSomeLeftOut});
    if (PkzipResult result = update.commit(); result.failed()) {
      committed_ = update.committed();
      return committed_ ? finish(console_, result.error(), messages::kNotDurable)
                        : fail(result.error());
    }
    committed_ = true;
    update.perfect_streams();
    if (update.left_out() > 0 || selection.some_left_out) {
      return finish(console_, {PkzipExit::kFileUnavailable, messages::kSomeLeftOut});
    }
    return static_cast<int>(PkzipExit::kDone);
  }

  PkzipResult read_comment(ArchiveUpdate& update) {
    const Result<SystemError, CommentInput> read = read_archive_comment(console_);
    if (read.failed()) {
      return file_failure(messages::kStandardInput, messages::kCannotRead, read.error().number);
    }
    const CommentInput& input = read.value();
    if (input.too_long) {
      return PkzipFailure{PkzipExit::kBadArguments, messages::kCommentTooLong};
    }
    if (holds_end_signature(input.comment)) {
      return PkzipFailure{PkzipExit::kBadArguments, messages::kCommentHoldsEnd};
    }
    update.set_comment(input.comment);
    return PkzipResult::success();
  }

  void warn(const std::string& message) {
    console_.err_line(printable(std::string(messages::kProgram) + message));
  }

  // A failure: the message says what became of the archive.
  int fail(const PkzipFailure& failure) {
    return finish(console_, failure, had_archive_ ? messages::kKept : messages::kNotMade);
  }

  // An archive this run made empty, to lock it, goes again unless the new
  // one took its place; the lock goes with the descriptor.
  void release() {
    if (archive_.fd < 0) return;
    if (created_ && !committed_) static_cast<void>(files_.remove(archive_.path));
    static_cast<void>(files_.close(archive_.fd));
    archive_.fd = -1;
    created_ = false;
  }

  HeapTuning tuning_;
  ArchiverSystem system_;
  ArchiveFiles& files_;
  ArchiverConsole& console_;
  CpuClock& clock_;
  std::uint64_t whole_file_limit_;
  unsigned deflate_workers_;
  LockedArchive archive_;
  bool created_ = false;
  bool committed_ = false;
  // Whether there was an archive before the run: until the run knows, it
  // says it left the archive unchanged, which is true of anything there.
  bool had_archive_ = true;
};

}  // namespace

int run_pkzip(const std::vector<std::string>& arguments, ArchiverSystem system,
              ArchiverConsole& console, CpuClock& clock, std::uint64_t whole_file_limit,
              unsigned deflate_workers) {
  return guarded(console, [&] {
    return Run(system, console, clock, whole_file_limit, deflate_workers)(arguments);
  });
}

int pkzip_main(int argc, char** argv, ArchiverSystem system, ArchiverConsole& console,
               CpuClock& clock) {
  return guarded(console, [&] {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return Run(system, console, clock, kWholeFileLimit, 0)(arguments);
  });
}

}  // namespace tolvare

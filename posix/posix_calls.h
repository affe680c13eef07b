// The POSIX calls that the three programs' seams share: writing all of a
// buffer, what stat(2) says of a file, opening a file, listing a
// directory, the stop signals, a child's end with its parent, and the name
// lookup that DOS-style names resolve through. Each gives 0 or the errno
// of its failure, so that every seam applies one rule to them; what a
// failure means is the caller's policy.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos_names.h"
#include "file_facts.h"

namespace tolvare::posix {

// Writes all of `bytes` to `fd`, going on after an interrupted or a partial
// write: at `offset` when one is given (the file position stays where it
// is), else at the file position. `written` says how many bytes the system
// took, also when it fails; a write that takes nothing ends the loop with 0
// and `written` short.
int write_counted(int fd, std::string_view bytes, std::size_t& written,
                  std::optional<std::uint64_t> offset = std::nullopt);
// All of `bytes` at the file position; a write that takes nothing counts as
// EIO.
int write_all(int fd, std::string_view bytes);
// All of `bytes` at `offset`; a write that takes nothing counts as ENOSPC,
// as a file on a full disk gives.
int write_all_at(int fd, std::uint64_t offset, std::string_view bytes);

// The names in directory `path`, without `.` and `..`, in no order. A
// failure while reading it is reported as well as one to open it.
int list_directory(const std::string& path, std::vector<std::string>& names);
// The same of the open directory `dir`, which stays open.
int list_directory(int dir, std::vector<std::string>& names);

// Nanoseconds since the epoch of a time that stat(2) gives, as far as they
// reach (1678 to 2262): beyond, the nearer end, so that a file dated 2300
// stays later than every other.
std::int64_t nanoseconds_of(const struct timespec& time);

// What `info`, as stat(2), fstat(2) or lstat(2) gave it, says of a file;
// owned: by the process's effective user.
FileFacts facts_of(const struct stat& info);

// open(2) of `name` in the open directory `dir` (AT_FDCWD: `name` is a
// path from the current directory), with O_CLOEXEC added, made again when
// a signal interrupts it; `fd` is -1 when it fails.
int open_retrying(int dir, const std::string& name, int flags, mode_t mode, int& fd);

// Makes the new file `path` and opens it with `flags` (O_WRONLY, O_RDONLY
// ...) and `mode`: created with O_EXCL | O_NOFOLLOW relative to its
// directory, opened once, so that no link or file already at the name, nor
// a directory swapped in on the way, takes the new file's place (EEXIST).
int create_new_file(const std::string& path, int flags, unsigned mode, int& fd);

// Opens the null device on standard descriptor `fd` (0, 1 or 2) when it is
// closed, so that no file a program opens later takes its place.
int open_null_if_closed(int fd);

// The signals that ask a run to stop: every one whose default action ends
// the process and that a handler can take (TERM, HUP, INT, QUIT, USR1,
// USR2, ALRM, VTALRM, PROF, XCPU, IO, PWR, STKFLT, SYS, the faults, ABRT,
// PIPE, XFSZ and the real-time signals), all but KILL. The tool passes them
// on to its command, the interpreter to its children.
sigset_t stop_signals();

// Of the stop signals, those the system raises for a fault of the thread
// that runs (SEGV, BUS, ILL, FPE, TRAP, SYS) and ABRT: blocked, they would
// not be held off, but end the process without its handler.
sigset_t fault_signals();

// Handles each stop signal with `handler`, the others held off while it
// runs and interrupted calls restarted. One that the process was started
// to ignore (as nohup ignores SIGHUP), or has set to be ignored (PIPE and
// XFSZ, whose writes fail and say why), or that has a handler already (a
// sanitizer's), stays as it is. A fault (SEGV, BUS, ILL, FPE, TRAP, SYS)
// or an ABRT that the process brought on itself never reaches `handler`:
// it takes its default action, since nothing after a fault of its own can
// be trusted; sent by another process, it asks to stop like the others.
void handle_stop_signals(void (*handler)(int));

// Ends the process by `signal_number` at its default action, without a
// core dump (the process is sound: it was asked to stop). For a signal
// handler: async-signal-safe.
[[noreturn]] void end_by_signal(int signal_number);

// Makes this process receive SIGKILL once its parent `parent` (the
// process that forked it, which is to go on waiting for it) ends: called
// in a new child before it executes its program, which keeps the setting.
// False when `parent` has ended already, so that the child must not go on.
// Async-signal-safe. Where the system has no such setting, true.
bool die_with_parent(pid_t parent);

// The absolute current directory, or nullopt when the system cannot give it.
std::optional<std::string> current_directory();

// The effective user, asked of the system once: none of the three programs
// changes its user, and the owner of each file a night looks at is held
// against it.
uid_t effective_user();

// The real file system as name resolution sees it. It holds nothing, so
// one serves every seam: name_lookup() is the one each seam hands out.
class PosixNameLookup : public NameLookup {
 public:
  std::optional<std::string> current_directory() override;
  Kind kind(const std::string& path) override;
  std::vector<std::string> entries(const std::string& path) override;
  EntryFacts entry_facts(const std::string& path) override;
  bool others_may_write(const std::string& path) override;
};

// The process's PosixNameLookup.
NameLookup& name_lookup();

}  // namespace tolvare::posix

// The command interpreter, tolvare-command: carries out command lines in the
// DOS interpreter's syntax (command_line.h). All it asks of the system, the
// names it resolves included, goes through one ShellSystem (shell_system.h).
//
// A built-in on its own runs in the interpreter itself, on the streams its
// redirections name. A program alone on the line of "/C", with no
// redirection, runs in the interpreter's place, in its process, as it would
// run in a child; every other program, and every command of a pipeline,
// runs in a child process of its own; the commands of a pipeline run at the same
// time, joined by pipes, and every one of them is waited for. The
// interpreter opens a command's redirections and finds its program before
// the child starts, so their failures are reported, in order, by the
// interpreter itself. A program is executed directly, with the words of its
// command as its arguments: no line is handed to a shell and nothing is
// expanded. NUL names the null device
// and CON the terminal; other redirections are DOS-style names.
//
// The status of a line is that of its last command:
//   0 or 1  a built-in that did, or did not, do its work;
//   N       a program that exited with N; 128 + S one that signal S ended;
//   1       a redirection that can't be opened, a process or a pipe that
//           the system won't give, memory that runs out (see below);
//   2       a syntax error ("Syntax error");
//   126     a program found that the system refuses to execute;
//   127     "Bad command or file name".
// Memory that runs out, in the interpreter or in a built-in's child, ends
// that process with "tolvare-command: out of memory" on standard error and
// status 1, never by an abort.
//
// A pipeline's status is that of its last command, unless one of its
// commands could not start (a pipe, a process, a redirection the system
// won't give, a program not found or refused): the line then has that
// command's status (1, 126 or 127), the commands after it are not started,
// and those before it are waited for.
//
// At its start the interpreter opens the null device on any of the
// descriptors 0, 1 and 2 that is closed, so that no file or pipe of its own
// takes a standard stream's number, and it ignores SIGXFSZ and SIGPIPE, so
// that a write past the file-size limit or into a pipe nobody reads is
// reported as a failure ("File too large", "Broken pipe") rather than
// ending it; its children get the signals' defaults back. A signal that
// would end it (TERM, HUP, INT, QUIT, USR1, ALRM and every other one whose
// default action ends a process) is passed on to the programs it runs, and
// it ends by that signal once they have ended, so that none of them runs
// on alone; on Linux its children are killed when it ends in any other
// way, SIGKILL included.
#pragma once

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builtin_commands.h"
#include "command_line.h"
#include "memory_reserve.h"
#include "shell_system.h"

namespace tolvare {

class Interpreter {
 public:
  explicit Interpreter(ShellSystem& system) : system_(system) {}

  // Carries out `line` and returns its status.
  int run_line(std::string_view line);
  // The same for the interpreter's last line: a program alone on it, with
  // no redirection, may take the interpreter's place (replace_with_program
  // in shell_system.h), which then gives no status of its own.
  int run_last_line(std::string_view line);

  bool exit_requested() const { return session_.exit_requested; }
  bool echo_on() const { return session_.echo_on; }
  int last_status() const { return session_.last_status; }

 private:
  // A command once started: the child to wait for, or the status it
  // already has when none could start.
  struct Child {
    std::optional<ProcessId> process;
    int status = 0;
  };

  int run_alone(const Command& command);
  int run_pipeline(const Pipeline& pipeline);
  // Starts the pipeline's commands, joined by pipes, into `children`, up to
  // the first that could not start; false then, that one's status last.
  bool start_pipeline(const Pipeline& pipeline, std::vector<Child>& children);
  // Starts `command` in a child on `streams`, its redirections in place.
  Child start_command(const Command& command, const Streams& streams);
  Child start_program(const Command& command, const Streams& streams);
  Child start_found(const std::string& program, const std::vector<std::string>& words,
                    const Streams& streams);
  // Runs `command`'s program in the interpreter's place, or, where the
  // system does not replace the interpreter, in a child waited for; returns
  // the line's status when it is not replaced.
  int run_in_place(const Command& command);
  // The program that `words` name, found on PATH; nullopt after reporting
  // why not, with `status` the line's.
  std::optional<std::string> program_of(const std::vector<std::string>& words, int& status);
  // The status of a program the system refused to start.
  int refused(const std::vector<std::string>& words, const Started& started);
  int finish(const Child& child);

  ShellSystem& system_;
  Session session_;
  bool last_line_ = false;
};

// All of tolvare-command; `arguments` are those after the program's name.
// "/C" and a line (the words after /C, joined by blanks) carries out that
// line; no arguments reads lines from standard input, with a prompt when it
// is a terminal, until EXIT or the end of input. Returns the exit status:
// that of the last command. Everything it does to the system goes through
// `system`.
int run_interpreter(const std::vector<std::string>& arguments, ShellSystem& system);

// Reports that memory ran out; gives the status for it, 1.
int out_of_memory(ShellSystem& system);

// Runs `body` and gives its status, or out_of_memory's when it throws
// std::bad_alloc, or when memory is short before it begins (see
// memory_reserve.h).
template <typename Body>
int with_memory_guard(ShellSystem& system, Body&& body) {
  try {
    if (!hold_memory_reserve()) return out_of_memory(system);
    return body();
  } catch (const std::bad_alloc&) {
    return out_of_memory(system);
  }
}

}  // namespace tolvare

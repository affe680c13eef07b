// ERASE (and DEL): deleting the files that one DOS-style name names.
//
// The name's directories are found case-insensitively. A last component with
// `*` or `?` deletes every file of its directory that matches, ignoring
// case; one without deletes that file. Directories are never deleted: a
// name of a directory stands for every file in it. Before a pattern of every
// file (`*`, `*.*`) or a directory is acted on, the user is asked on the
// error stream, the console, and answers on the input stream; only a
// terminal is asked, any other input and the end of input are a no. A
// read-only file (its owner may not write it, as DOS's attribute) is kept:
// "Access denied". These messages go to the error stream, which stays
// visible when the output is sent to NUL; "File not found" for a name that
// matches no file goes to the output stream, as with the DOS interpreter,
// so that `>NUL` hides it.
#pragma once

#include <string_view>

#include "shell_system.h"

namespace tolvare {

// Carries out ERASE with `arguments`, the text after the command word.
// Returns 0 when it did what was asked (a "no" included) or found no file to
// erase, 1 when a file is left that it was to erase (read-only, or the
// system refused), also when only some of a pattern's files were kept, and
// for a name it cannot resolve or wrong arguments.
int erase_files(ShellSystem& system, std::string_view arguments, const Streams& streams);

}  // namespace tolvare

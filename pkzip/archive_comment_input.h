// The archive comment from standard input, for -Z.
//
// Piped or redirected, the comment is every byte up to the end of the input
// or the first Ctrl-Z (DOS's end of a text file; nothing after it is read),
// less one trailing line end (CR LF or LF), so that `ECHO text|pkzip ... -Z`
// gives exactly "text"; other line ends stay. From a terminal, a prompt
// goes to standard error and lines are read until an empty one (or the
// end, or Ctrl-Z); they are joined with CR LF, the DOS line end.
//
// The comment is stored in CP437, as the names are and as DOS readers show
// it: UTF-8 text becomes CP437, each character CP437 lacks an underscore;
// text that is not UTF-8 is CP437 already and kept byte for byte. Control
// characters stay (an ANSI comment's escape sequences, its line ends).
#pragma once

#include <string>
#include <string_view>

#include "archiver_console.h"

namespace tolvare {

// The longest comment a ZIP archive holds.
inline constexpr std::size_t kLongestComment = 65535;

struct CommentInput {
  bool too_long = false;  // longer than kLongestComment, as given
  std::string comment;    // as it is stored
};

// Fails when standard input cannot be read.
Result<SystemError, CommentInput> read_archive_comment(ArchiverConsole& console);

// The comment that piped bytes carry, as above (the bytes hold no Ctrl-Z).
std::string comment_from_piped(std::string_view bytes);

}  // namespace tolvare

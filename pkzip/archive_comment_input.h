// The archive comment from standard input, for -Z.
//
// Piped or redirected, the comment is every byte up to the end of the input
// or the first Ctrl-Z, less one trailing line end (CR LF or LF), so that
// `ECHO text|pkzip ... -Z` gives exactly "text". From a terminal, a prompt
// goes to standard error and lines are read until an empty one (or the
// end, or Ctrl-Z); they are joined with CR LF, the DOS line end.
#pragma once

#include <string>
#include <string_view>

#include "archiver_console.h"

namespace tolvare {

// The longest comment a ZIP archive holds.
inline constexpr std::size_t kLongestComment = 65535;

struct CommentInput {
  int error = 0;          // the errno when standard input cannot be read
  bool too_long = false;  // longer than kLongestComment
  std::string comment;
};

CommentInput read_archive_comment(ArchiverConsole& console);

// The comment that piped bytes carry, as above (the bytes hold no Ctrl-Z).
std::string comment_from_piped(std::string_view bytes);

}  // namespace tolvare

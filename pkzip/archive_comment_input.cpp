#include "archive_comment_input.h"

#include <array>

#include "cp437.h"
#include "pkzip_messages.h"

namespace tolvare {
namespace {

constexpr char kCtrlZ = '\x1a';
// A piped comment may carry its line end beyond the longest comment.
constexpr std::size_t kLongestPiped = kLongestComment + 2;

// Feeds standard input to `take` a byte at a time until the end, a Ctrl-Z
// or `take` returning false.
template <typename Take>
SystemResult read_until_done(ArchiverConsole& console, Take take) {
  std::array<char, 4096> buffer;
  for (;;) {
    const Result<SystemError, std::size_t> read = console.read_input(buffer.data(), buffer.size());
    if (read.failed()) return read.error();
    const std::size_t got = read.value();
    if (got == 0) return SystemResult::success();
    for (std::size_t i = 0; i < got; ++i) {
      if (buffer[i] == kCtrlZ || !take(buffer[i])) return SystemResult::success();
    }
  }
}

Result<SystemError, CommentInput> read_piped(ArchiverConsole& console) {
  CommentInput input;
  std::string bytes;
  const SystemResult read = read_until_done(console, [&](char c) {
    bytes += c;
    return bytes.size() <= kLongestPiped;
  });
  if (read.failed()) return read.error();
  input.comment = comment_from_piped(bytes);
  input.too_long = input.comment.size() > kLongestComment;
  return input;
}

Result<SystemError, CommentInput> read_typed(ArchiverConsole& console) {
  console.err_line(pkzip_messages::kCommentPrompt);
  CommentInput input;
  std::string line;
  bool stopped = false;  // by an empty line, or by a comment grown too long
  // Takes the line into the comment; false when it ends the comment.
  auto take_line = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return false;
    if (!input.comment.empty()) input.comment += "\r\n";
    input.comment += line;
    line.clear();
    return input.comment.size() <= kLongestComment;
  };
  const SystemResult read = read_until_done(console, [&](char c) {
    if (c != '\n') {
      line += c;
      return line.size() <= kLongestComment;
    }
    stopped = !take_line();
    return !stopped;
  });
  if (read.failed()) return read.error();
  if (!stopped) take_line();  // the line the input (or Ctrl-Z) ended without a line end
  input.too_long = input.comment.size() > kLongestComment;
  return input;
}

}  // namespace

std::string comment_from_piped(std::string_view bytes) {
  if (bytes.ends_with("\r\n"))
    bytes.remove_suffix(2);
  else if (bytes.ends_with('\n'))
    bytes.remove_suffix(1);
  return std::string(bytes);
}

Result<SystemError, CommentInput> read_archive_comment(ArchiverConsole& console) {
  Result<SystemError, CommentInput> input =
      console.input_is_terminal() ? read_typed(console) : read_piped(console);
  if (input.succeeded()) input.value().comment = to_cp437(input.value().comment);
  return input;
}

}  // namespace tolvare

// The archive comment from standard input. The first byte says whether the
// input is a terminal and in what pieces the input arrives; the rest is the
// input. Piped, the comment is the bytes up to the first Ctrl-Z less one
// trailing line end; typed, the lines up to the first empty one, each less
// a trailing CR, joined with CR LF. Either is stored in CP437 (cp437.h). A
// comment longer than a ZIP archive holds, as given, is marked too long,
// and only then.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "archive_comment_input.h"
#include "cp437.h"

using namespace tolvare;

namespace {

class ScriptedConsole : public ArchiverConsole {
 public:
  ScriptedConsole(std::string_view input, bool terminal, std::size_t piece)
      : input_(input), terminal_(terminal), piece_(piece) {}

  void out_line(std::string_view) override {}
  void err_line(std::string_view) override {}
  bool input_is_terminal() override { return terminal_; }
  Result<SystemError, std::size_t> read_input(char* buffer, std::size_t size) override {
    const std::size_t got = std::min({size, piece_, input_.size() - at_});
    std::copy_n(input_.data() + at_, got, buffer);
    at_ += got;
    return got;
  }

 private:
  std::string_view input_;
  bool terminal_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

std::string piped(std::string_view bytes) {
  if (bytes.ends_with("\r\n")) return std::string(bytes.substr(0, bytes.size() - 2));
  if (bytes.ends_with('\n')) return std::string(bytes.substr(0, bytes.size() - 1));
  return std::string(bytes);
}

// The comment, and whether some line alone is already too long.
std::pair<std::string, bool> typed(std::string_view bytes) {
  std::string comment;
  bool long_line = false;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find('\n', at);
    std::string_view line = bytes.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? bytes.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    long_line = long_line || line.size() > kLongestComment;
    if (!comment.empty()) comment += "\r\n";
    comment += line;
  }
  return {comment, long_line};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool terminal = data[0] & 1;
  const std::size_t piece = 1 + (data[0] >> 1) * 37;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  ScriptedConsole console(input, terminal, piece);
  const Result<SystemError, CommentInput> read = read_archive_comment(console);
  // The console never fails.
  if (read.failed()) std::abort();
  const CommentInput& got = read.value();

  std::string_view until_ctrl_z = input.substr(0, input.find('\x1a'));
  std::string expected;
  bool too_long;
  if (terminal) {
    auto [comment, long_line] = typed(until_ctrl_z);
    expected = comment;
    too_long = long_line || comment.size() > kLongestComment;
  } else {
    expected = piped(until_ctrl_z);
    too_long = expected.size() > kLongestComment;
  }
  if (got.too_long != too_long) std::abort();
  if (!too_long && got.comment != to_cp437(expected)) std::abort();
  return 0;
}

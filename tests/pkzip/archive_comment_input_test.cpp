// The archive comment from standard input: piped up to the end or Ctrl-Z
// less one line end; typed at a terminal up to an empty line.

#include "archive_comment_input.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tolvare {
namespace {

// Standard input in pieces of at most `piece` bytes, as a pipe may give it.
class ScriptedConsole : public ArchiverConsole {
 public:
  std::string input;
  bool terminal = false;
  std::size_t piece = 3;
  int error = 0;  // given once the input has run out
  std::vector<std::string> err;

  void out_line(std::string_view) override {}
  void err_line(std::string_view line) override { err.emplace_back(line); }
  bool input_is_terminal() override { return terminal; }
  Result<SystemError, std::size_t> read_input(char* buffer, std::size_t size) override {
    if (offset_ == input.size() && error != 0) return SystemError{error};
    const std::size_t got = std::min({size, piece, input.size() - offset_});
    std::copy_n(input.data() + offset_, got, buffer);
    offset_ += got;
    return got;
  }
  std::size_t consumed() const { return offset_; }

 private:
  std::size_t offset_ = 0;
};

TEST(ArchiveCommentInput, PipedInputLosesOneLineEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"*** Made using TOLVARE V1.0 ***\r\n", "*** Made using TOLVARE V1.0 ***"},
      {"text\n", "text"},
      {"text", "text"},
      {"text\r\n\r\n", "text\r\n"},
      {"text\n\n", "text\n"},
      {"two\r\nlines\r\n", "two\r\nlines"},
      {"text\r", "text\r"},
      {"\r\n", ""},
      {"", ""},
      {"before\x1a"
       "after\r\n",
       "before"},
      {"line\r\n\x1a", "line"},
      {"\x1b[1;31mANSI\x1b[0m \xb0\xb1\xb2\r\n", "\x1b[1;31mANSI\x1b[0m \xb0\xb1\xb2"},
  };
  for (const auto& [input, comment] : cases) {
    ScriptedConsole console;
    console.input = input;
    const Result<SystemError, CommentInput> result = read_archive_comment(console);
    ASSERT_TRUE(result.succeeded()) << input;
    const CommentInput& read = result.value();
    EXPECT_FALSE(read.too_long) << input;
    EXPECT_EQ(read.comment, comment) << ::testing::PrintToString(input);
    EXPECT_TRUE(console.err.empty()) << "no prompt for a pipe";
  }
}

TEST(ArchiveCommentInput, TypedLinesEndAtAnEmptyLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"one line\n\n", "one line"},
      {"first\nsecond\n\nnot this\n", "first\r\nsecond"},
      {"first\r\nsecond\r\n\r\n", "first\r\nsecond"},
      {"\n", ""},
      {"ended by the input\n", "ended by the input"},
      {"no line end", "no line end"},
      {"a\nb\x1a"
       "c\n\n",
       "a\r\nb"},
      {"", ""},
  };
  for (const auto& [input, comment] : cases) {
    ScriptedConsole console;
    console.terminal = true;
    console.input = input;
    const Result<SystemError, CommentInput> read = read_archive_comment(console);
    ASSERT_TRUE(read.succeeded()) << ::testing::PrintToString(input);
    EXPECT_EQ(read.value().comment, comment) << ::testing::PrintToString(input);
    EXPECT_EQ(console.err,
              std::vector<std::string>{"Type the archive comment; an empty line ends it:"});
  }
}

TEST(ArchiveCommentInput, LongestCommentIsTheFormatsLimit) {
  struct Case {
    std::string input;
    bool terminal;
    bool too_long;
  };
  const std::string longest(kLongestComment, 'c');
  const Case cases[] = {
      {longest + "\r\n", false, false},
      {longest + "c", false, true},
      {longest + "c\r\n", false, true},
      {longest + "\n\n", true, false},
      {longest.substr(2) + "\nx\n\n", true, true},
  };
  for (const Case& c : cases) {
    ScriptedConsole console;
    console.input = c.input;
    console.terminal = c.terminal;
    console.piece = 4096;
    EXPECT_EQ(read_archive_comment(console).value().too_long, c.too_long)
        << c.input.size() << " bytes, terminal " << c.terminal;
  }
  // Reading stops soon after the limit: endless input is not held.
  ScriptedConsole endless;
  endless.input = std::string(10 * kLongestComment, 'c');
  endless.piece = 4096;
  EXPECT_TRUE(read_archive_comment(endless).value().too_long);
  EXPECT_LT(endless.consumed(), 2 * kLongestComment);
}

TEST(ArchiveCommentInput, ReadFailureIsReported) {
  ScriptedConsole console;
  console.input = "part";
  console.error = EIO;
  const Result<SystemError, CommentInput> read = read_archive_comment(console);
  ASSERT_TRUE(read.failed());
  EXPECT_EQ(read.error().number, EIO);
}

}  // namespace
}  // namespace tolvare

// End to end: the real tolvare executable in a scratch board directory.
// Each case is a row of data: the files the board starts with, the
// arguments, what standard output must hold and the exit status.

#include <gtest/gtest.h>

#include "tests/process.h"

namespace tolvare {
namespace {

using testing::ProcessOptions;
using testing::TempDir;

const std::string kBanner = "\r\nTOLVARE  v1.0\r\nBy:Karvith Software\r\n\r\n";

struct E2eCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path in the board, bytes
  std::vector<std::string> arguments;
  std::string out;
  int status;
};

void PrintTo(const E2eCase& c, std::ostream* os) { *os << c.name; }

class E2e : public ::testing::TestWithParam<E2eCase> {};

TEST_P(E2e, Run) {
  const E2eCase& c = GetParam();
  TempDir board;
  for (const auto& [path, bytes] : c.files) testing::write_file(board / path, bytes);
  std::vector<std::string> argv = {TOLVARE_BINARY};
  argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
  ProcessOptions options;
  options.cwd = board.path();
  options.env = testing::environment_without({"COMSPEC"});
  testing::ProcessResult result = testing::run_process(argv, options);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.status, c.status);
}

const std::string kFrame = kBanner +
                           "\r\nHousekeeping...\r\n"
                           "\r\nZIPping bulletins menu...\r\n"
                           "\r\nAdding ASCII bulletins...\r\n"
                           "\r\nAdding comment, and adding ANSI bulletins...\r\n"
                           "\r\nAdding README.NOW...\r\n"
                           "\r\nDONE!!!\r\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, E2e,
    ::testing::Values(E2eCase{"frame", {}, {}, kFrame, 0},
                      E2eCase{"arguments_are_never_read", {}, {"-h", "--version", "x"}, kFrame, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvare

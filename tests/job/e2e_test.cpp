// End to end: the real tolvare executable in a scratch board directory.
// Each case is a row of data: the files the board starts with, the
// arguments, what standard output must hold, the exit status and the files
// the board holds afterwards.

#include <time.h>

#include <optional>

#include <gtest/gtest.h>

#include "expected_output.h"
#include "replace_all.h"
#include "subprocess.h"

namespace tolvare {
namespace {

using testing::kBanner;
using testing::ProcessOptions;
using testing::report;
using testing::TempDir;

// A file the board must hold after the run, or, with no bytes, must not.
// "{date}" in the bytes stands for today's date stamp.
struct ExpectedFile {
  std::string path;
  std::optional<std::string> bytes;
};

struct E2eCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path in the board, bytes
  std::vector<std::string> arguments;
  std::string out;
  int status;
  std::vector<ExpectedFile> expected_files;
  // The interpreter COMSPEC names; empty: none, so the run uses ours.
  std::string comspec = "";
};

void PrintTo(const E2eCase& c, std::ostream* os) { *os << c.name; }

std::string date_stamp_now() {
  time_t now = time(nullptr);
  struct tm local = {};
  localtime_r(&now, &local);
  char stamp[16];
  strftime(stamp, sizeof stamp, "%m-%d-%Y", &local);
  return stamp;
}

std::string with_date(const std::string& bytes, const std::string& date) {
  return testing::replace_all(bytes, "{date}", date);
}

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
  if (!c.comspec.empty()) options.env->push_back("COMSPEC=" + c.comspec);
  const std::string date_before = date_stamp_now();
  testing::ProcessResult result = testing::run_process(argv, options);
  const std::string date_after = date_stamp_now();
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.status, c.status);
  for (const ExpectedFile& expected : c.expected_files) {
    std::optional<std::string> found = testing::read_file(board / expected.path);
    if (!expected.bytes) {
      EXPECT_FALSE(found.has_value()) << expected.path << " should not exist";
      continue;
    }
    ASSERT_TRUE(found.has_value()) << expected.path << " is missing";
    // A run that passes midnight has the date it started or the one after.
    if (*found != with_date(*expected.bytes, date_before)) {
      EXPECT_EQ(*found, with_date(*expected.bytes, date_after)) << expected.path;
    }
  }
}

const std::string kFrame = kBanner +
                           "\r\nHousekeeping...\r\n"
                           "\r\nZIPping bulletins menu...\r\n"
                           "\r\nAdding ASCII bulletins...\r\n"
                           "\r\nAdding comment, and adding ANSI bulletins...\r\n"
                           "\r\nAdding README.NOW...\r\n"
                           "\r\nDONE!!!\r\n";

// Mixed case and backslashes in the directory names, as an operator who
// knew the board from MS-DOS would write them.
const std::string kSettings = "The Lantern BBS\r\nBulletins\r\nBOARD\\Files\r\nutil\r\nNEWS\r\n";

const std::string kNotice =
    "\r\n"
    "  NEWS.ZIP is a ZIP archive that contains all bulletins that are viewable\r\n"
    "from the bulletins menu on The Lantern BBS.  Files with the extension of .CLR\r\n"
    "are ANSI files, and those with the extension of .BBS are ASCII files.  The file\r\n"
    "BULLETIN.CLR/BBS is a list of the bulletins.  The file(s) BULLETxx.CLR/BBS are\r\n"
    "the actual bulletins.  xx is the bulletin number.  It corresponds with the\r\n"
    "number on the BULLETIN.CLR/BBS file.  This file was created {date}!\r\n"
    "*** Made using TOLVARE V1.0 ***\r\n"
    "By: Karvith Software\r\n"
    "\r\n"
    "Karvith BBS\r\n"
    "(555) 555-0142\r\n"
    "300-2400 baud\r\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, E2e,
    ::testing::Values(E2eCase{"no_settings_file",
                              {},
                              {},
                              kBanner + report("File not found", "0001:0001"),
                              53,
                              {{"README.NOW", std::nullopt}}},
                      // An interpreter that does nothing leaves the notice in place.
                      E2eCase{"valid_settings",
                              {{"TOLVARE.CFG", kSettings}, {"board/files/.keep", ""}},
                              {},
                              kFrame,
                              0,
                              {{"board/files/README.NOW", kNotice}},
                              TRUE_PATH},
                      E2eCase{"arguments_are_never_read",
                              {{"TOLVARE.CFG", kSettings}, {"board/files/.keep", ""}},
                              {"-h", "--version", "x"},
                              kFrame,
                              0,
                              {{"board/files/README.NOW", kNotice}},
                              TRUE_PATH},
                      E2eCase{"fewer_than_five_lines",
                              {{"TOLVARE.CFG", "The Lantern BBS\r\nBulletins\r\nfiles\r\nutil\r\n"},
                               {"files/.keep", ""}},
                              {},
                              kBanner + report("Input past end of file", "0001:0006"),
                              62,
                              {{"files/README.NOW", std::nullopt}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvare

// End to end: the real tolvare in a scratch board directory, with our
// interpreter and archiver (the board's archiver directory is a link to the
// build folder), and the archive read back by Python's zipfile and unzip.
// Each case is a row of data: the files the board starts with, the
// arguments, what standard output must hold, the exit status, the files
// the board holds afterwards and the archive's entries. A row may name
// another interpreter in COMSPEC, to show what the tool itself does around
// the command lines.

#include <time.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "expected_output.h"
#include "python_zip.h"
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

// The archive the board must hold after the run: its entries in archive
// order, with the tool's comment; with no entries, no archive at all.
// "{date}" in an entry's bytes stands for today's date stamp.
struct ExpectedArchive {
  std::string path;
  std::optional<testing::Entries> entries;
};

struct E2eCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path in the board, bytes
  std::vector<std::string> arguments;
  std::string out;
  int status;
  std::vector<ExpectedFile> expected_files;
  ExpectedArchive archive;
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

testing::Entries with_date(testing::Entries entries, const std::string& date) {
  for (auto& [name, bytes] : entries) bytes = with_date(bytes, date);
  return entries;
}

// The archiver's "deflated NN%" with the figure as "{n}": how well the
// notice deflates follows the date in it.
std::string without_deflate_figures(std::string out) {
  const std::string word = "deflated ";
  for (std::size_t at = out.find(word); at != std::string::npos; at = out.find(word, at)) {
    at += word.size();
    const std::size_t end = out.find('%', at);
    if (end == std::string::npos) break;
    out.replace(at, end - at, "{n}");
  }
  return out;
}

const std::string kComment = "*** Made using TOLVARE V1.0 ***";

class E2e : public ::testing::TestWithParam<E2eCase> {};

TEST_P(E2e, Run) {
  const E2eCase& c = GetParam();
  TempDir board;
  for (const auto& [path, bytes] : c.files) testing::write_file(board / path, bytes);
  // The archiver's directory: the build folder, where pkzip is.
  ASSERT_EQ(symlink(TOLVARE_BUILD_DIR, (board / "util").c_str()), 0);
  std::vector<std::string> argv = {TOLVARE_BINARY};
  argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
  ProcessOptions options;
  options.cwd = board.path();
  options.env = testing::environment_without({"COMSPEC"});
  if (!c.comspec.empty()) options.env->push_back("COMSPEC=" + c.comspec);
  const std::string date_before = date_stamp_now();
  testing::ProcessResult result = testing::run_process(argv, options);
  const std::string date_after = date_stamp_now();
  EXPECT_EQ(without_deflate_figures(result.out), c.out);
  EXPECT_EQ(result.status, c.status) << result.err;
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
  const std::string archive = board / c.archive.path;
  if (!c.archive.entries) {
    EXPECT_FALSE(testing::file_exists(archive)) << c.archive.path << " should not exist";
    return;
  }
  const std::string listing = testing::zip_listing(archive);
  EXPECT_TRUE(testing::unzip_accepts(archive));
  if (listing != testing::listing_of(kComment, with_date(*c.archive.entries, date_before))) {
    EXPECT_EQ(listing, testing::listing_of(kComment, with_date(*c.archive.entries, date_after)));
  }
}

// The tool's own lines around the six command lines, and what the
// archiver says between them.
const std::string kFrame = kBanner +
                           "\r\nHousekeeping...\r\n"
                           "\r\nZIPping bulletins menu...\r\n"
                           "\r\nAdding ASCII bulletins...\r\n"
                           "\r\nAdding comment, and adding ANSI bulletins...\r\n"
                           "\r\nAdding README.NOW...\r\n"
                           "\r\nDONE!!!\r\n";
const std::string kPacked = kBanner +
                            "\r\nHousekeeping...\r\n"
                            "\r\nZIPping bulletins menu...\r\n"
                            "Adding BULLETIN.CLR  stored 0%\r\n"
                            "Adding BULLETIN.BBS  stored 0%\r\n"
                            "\r\nAdding ASCII bulletins...\r\n"
                            "Adding BULLET1.BBS  stored 0%\r\n"
                            "\r\nAdding comment, and adding ANSI bulletins...\r\n"
                            "Adding BULLET1.CLR  stored 0%\r\n"
                            "\r\nAdding README.NOW...\r\n"
                            "Adding README.NOW  deflated {n}%\r\n"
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

// The board's bulletins, in the directory the settings name "Bulletins",
// and files the archive must not take.
const std::vector<std::pair<std::string, std::string>> kBulletins = {
    {"bulletins/BULLETIN.CLR", "\x1b[1;33mBulletins\x1b[0m\r\n 1 Rules\r\n"},
    {"bulletins/BULLETIN.BBS", "Bulletins\r\n 1 Rules\r\n"},
    {"bulletins/BULLET1.CLR", "\x1b[1;31mRules\x1b[0m\r\nBe kind.\r\n"},
    {"bulletins/BULLET1.BBS", "Rules\r\nBe kind.\r\n"},
    {"bulletins/BULLETIN.TXT", "the sysop's own notes, never packed\r\n"},
    {"bulletins/NOTES.BBS", "not a bulletin\r\n"},
};

// The board's files: the settings, the bulletins, and more.
std::vector<std::pair<std::string, std::string>> board_with(
    std::vector<std::pair<std::string, std::string>> files) {
  files.insert(files.end(), kBulletins.begin(), kBulletins.end());
  return files;
}

// The archive of that board, in the order the six command lines add to it.
const testing::Entries kArchived = {
    {"BULLETIN.CLR", kBulletins[0].second},
    {"BULLETIN.BBS", kBulletins[1].second},
    {"BULLET1.BBS", kBulletins[3].second},
    {"BULLET1.CLR", kBulletins[2].second},
    {"README.NOW", kNotice},
};

INSTANTIATE_TEST_SUITE_P(
    Runs, E2e,
    ::testing::Values(E2eCase{"no_settings_file",
                              board_with({}),
                              {},
                              kBanner + report("File not found", "0001:0001"),
                              53,
                              {{"README.NOW", std::nullopt}},
                              {"NEWS.ZIP", std::nullopt}},
                      // The notice goes into the archive, and from the board.
                      E2eCase{"valid_settings",
                              board_with({{"TOLVARE.CFG", kSettings}, {"board/files/.keep", ""}}),
                              {},
                              kPacked,
                              0,
                              {{"board/files/README.NOW", std::nullopt}},
                              {"board/files/NEWS.ZIP", kArchived}},
                      E2eCase{"arguments_are_never_read",
                              board_with({{"TOLVARE.CFG", kSettings}, {"board/files/.keep", ""}}),
                              {"-h", "--version", "x"},
                              kPacked,
                              0,
                              {{"board/files/README.NOW", std::nullopt}},
                              {"board/files/NEWS.ZIP", kArchived}},
                      // An interpreter that does nothing: the tool's own lines, and the
                      // notice left in place, with no archive.
                      E2eCase{"interpreter_that_does_nothing",
                              board_with({{"TOLVARE.CFG", kSettings}, {"board/files/.keep", ""}}),
                              {},
                              kFrame,
                              0,
                              {{"board/files/README.NOW", kNotice}},
                              {"board/files/NEWS.ZIP", std::nullopt},
                              TRUE_PATH},
                      E2eCase{"fewer_than_five_lines",
                              board_with({{"TOLVARE.CFG",
                                           "The Lantern BBS\r\nBulletins\r\nfiles\r\nutil\r\n"},
                                          {"files/.keep", ""}}),
                              {},
                              kBanner + report("Input past end of file", "0001:0006"),
                              62,
                              {{"files/README.NOW", std::nullopt}},
                              {"files/NEWS.ZIP", std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvare

// The whole job, end to end: a board directory with its bulletins, the real
// tolvare with our interpreter and archiver, and the archive checked with
// real ZIP clients (unzip and Python's zipfile).

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "expected_output.h"
#include "subprocess.h"

namespace tolvare {
namespace {

using testing::kBanner;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::report;
using testing::TempDir;

const std::string kComment = "*** Made using TOLVARE V1.0 ***";
const std::string kAllEntries =
    "BULLET1.BBS BULLET1.CLR BULLET2.BBS BULLET2.CLR BULLETIN.BBS BULLETIN.CLR README.NOW";

std::string crlf_lines(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes;
}

// A board as an operator keeps it: bulletins in both forms, the menu, and
// files that must stay out of the archive. The archiver's directory is a
// link to the build folder, so the command lines stay short.
void make_board(const TempDir& board, const std::string& bulletins, const std::string& util) {
  const std::pair<const char*, const char*> files[] = {
      {"BULLETIN.CLR", "\x1b[1;33mBulletins\x1b[0m\r\n 1 Rules\r\n 2 New files\r\n"},
      {"BULLETIN.BBS", "Bulletins\r\n 1 Rules\r\n 2 New files\r\n"},
      {"BULLET1.CLR", "\x1b[1;31mRules\x1b[0m\r\nBe kind.\r\n"},
      {"BULLET1.BBS", "Rules\r\nBe kind.\r\n"},
      {"BULLET2.CLR", "\x1b[1;32mNew files\x1b[0m\r\nNone yet.\r\n"},
      {"BULLET2.BBS", "New files\r\nNone yet.\r\n"},
      {"BULLETIN.TXT", "the sysop's own notes, never packed\r\n"},
      {"NOTES.BBS", "not a bulletin\r\n"},
  };
  for (auto [name, bytes] : files) testing::write_file(board / (bulletins + "/" + name), bytes);
  mkdir((board / "out").c_str(), 0755);
  ASSERT_EQ(symlink(TOLVARE_BUILD_DIR, (board / util).c_str()), 0);
}

void write_settings(const TempDir& board, const std::string& bulletins, const std::string& util) {
  testing::write_file(board / "TOLVARE.CFG",
                      crlf_lines({"The Test Board", bulletins, "out", util, "NEWS"}));
}

ProcessResult run_tolvare(const TempDir& board, bool output_reader_gone = false) {
  ProcessOptions options;
  options.cwd = board.path();
  options.env = testing::environment_without({"COMSPEC"});
  options.output_reader_gone = output_reader_gone;
  return testing::run_process({TOLVARE_BINARY}, options);
}

// The entry names, the comment and the notice's size, as Python's zipfile
// reads them; "no archive" when there is none.
std::string zipfile_view(const std::string& archive) {
  if (!testing::file_exists(archive)) return "no archive";
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "names = sorted(z.namelist())\n"
      "print(' '.join(names))\n"
      "print(z.comment.decode('latin-1'))\n"
      "if 'README.NOW' in names: print(len(z.read('README.NOW')))\n";
  ProcessResult r = testing::run_process({PYTHON3_PATH, "-c", script, archive});
  return r.status == 0 ? r.out : "python failed: " + r.err;
}

int unzip_test(const std::string& archive) {
  return testing::run_process({UNZIP_PATH, "-tq", archive}).status;
}

struct JobCase {
  const char* name;
  std::string bulletins_on_disk;    // the directory as it is spelt on disk
  std::string bulletins_in_config;  // and as TOLVARE.CFG names it
  std::string util_on_disk;         // the link to the build folder
  std::string util_in_config;
  int status;
  std::string out_ends_with;  // the end of the transcript
  std::string archive;        // zipfile_view of out/NEWS.ZIP
  bool notice_left;           // README.NOW still in out/
};

void PrintTo(const JobCase& c, std::ostream* os) { *os << c.name; }

class Job : public ::testing::TestWithParam<JobCase> {};

TEST_P(Job, PacksTheBoard) {
  const JobCase& c = GetParam();
  TempDir board;
  make_board(board, c.bulletins_on_disk, c.util_on_disk);
  write_settings(board, c.bulletins_in_config, c.util_in_config);
  ProcessResult run = run_tolvare(board);
  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  EXPECT_EQ(run.out.rfind(kBanner, 0), 0u) << run.out;
  EXPECT_TRUE(run.out.ends_with(c.out_ends_with)) << run.out;
  EXPECT_EQ(testing::file_exists(board / "out/README.NOW"), c.notice_left);
  const std::string archive = board / "out/NEWS.ZIP";
  EXPECT_EQ(zipfile_view(archive), c.archive);
  if (testing::file_exists(archive)) {
    EXPECT_EQ(unzip_test(archive), 0);
  }
}

const std::string kDone = "\r\nDONE!!!\r\n";
// README.NOW is 548 bytes plus the lengths of board_name and archive_base.
const std::string kComplete = kAllEntries + "\n" + kComment + "\n566\n";
// The archiver's directory name that makes command line 4 exactly n
// characters long with the other names of these boards (3 + 3 + 4 = 10).
std::string util_for_line4(std::size_t n) { return std::string(n - 79 - 10, 'u'); }

INSTANTIATE_TEST_SUITE_P(
    Boards, Job,
    ::testing::Values(
        JobCase{"plain_paths", "bul", "bul", "util", "util", 0, kDone, kComplete, false},
        JobCase{"dos_style_names", "bbs/Text", "BBS\\TEXT", "util", ".\\UTIL", 0, kDone,
                "BULLET1.BBS BULLET1.CLR BULLET2.BBS BULLET2.CLR BULLETIN.BBS BULLETIN.CLR "
                "README.NOW\n" +
                    kComment + "\n566\n",
                false},
        JobCase{"line_4_of_124_characters", "bul", "bul", util_for_line4(124), util_for_line4(124),
                0, kDone, kComplete, false},
        // Line 4 of 125 characters is refused before line 1 runs, at the
        // address of its composing: no command has run, the notice is left.
        JobCase{"line_4_of_125_characters", "bul", "bul", util_for_line4(125), util_for_line4(125),
                5, kBanner + report("Illegal function call", "0003:0004"), "no archive", true},
        // A bulletin directory so long that line 2 is too long: the same.
        JobCase{"long_bulletin_dir", std::string(38, 'b'), std::string(38, 'b'), "util", "util", 5,
                kBanner + report("Illegal function call", "0003:0002"), "no archive", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Job, ASecondRunReplacesTheArchive) {
  TempDir board;
  make_board(board, "bul", "util");
  write_settings(board, "bul", "util");
  ASSERT_EQ(run_tolvare(board).status, 0);
  ASSERT_EQ(unlink((board / "bul/BULLET2.CLR").c_str()), 0);
  ASSERT_EQ(unlink((board / "bul/BULLET2.BBS").c_str()), 0);
  ASSERT_EQ(run_tolvare(board).status, 0);
  EXPECT_EQ(
      zipfile_view(board / "out/NEWS.ZIP"),
      "BULLET1.BBS BULLET1.CLR BULLETIN.BBS BULLETIN.CLR README.NOW\n" + kComment + "\n566\n");
}

// A nightly job whose log reader has gone away still gets its archive.
TEST(Job, ALostOutputReaderDoesNotStopTheRun) {
  TempDir board;
  make_board(board, "bul", "util");
  write_settings(board, "bul", "util");
  ProcessResult run = run_tolvare(board, /*output_reader_gone=*/true);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(zipfile_view(board / "out/NEWS.ZIP"), kComplete);
  EXPECT_FALSE(testing::file_exists(board / "out/README.NOW"));
}

}  // namespace
}  // namespace tolvare

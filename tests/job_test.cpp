// The whole job, end to end: a board directory with its bulletins, the real
// tolvare with our interpreter and archiver, and the archive checked with
// real ZIP clients (unzip and Python's zipfile).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/process.h"

namespace tolvare {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

const std::string kComment = "*** Made using TOLVARE V1.0 ***";

std::string crlf_lines(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes;
}

// A board as an operator keeps it: bulletins in both forms, the menu, and
// files that must stay out of the archive. The archiver's directory is a
// link to the build folder, so the command lines stay short.
void make_board(const TempDir& board, const std::string& bulletins) {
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
  ASSERT_EQ(symlink(TOLVARE_BUILD_DIR, (board / "util").c_str()), 0);
}

ProcessResult run_tolvare(const TempDir& board) {
  ProcessOptions options;
  options.cwd = board.path();
  options.env = testing::environment_without({"COMSPEC"});
  return testing::run_process({TOLVARE_BINARY}, options);
}

// The entry names and the comment, as Python's zipfile reads them.
std::string zipfile_view(const std::string& archive) {
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(' '.join(sorted(z.namelist())))\n"
      "print(z.comment.decode('latin-1'))\n";
  ProcessResult r = testing::run_process({"/usr/bin/python3", "-c", script, archive});
  return r.status == 0 ? r.out : "python failed: " + r.err;
}

int unzip_test(const std::string& archive) {
  return testing::run_process({"/usr/bin/unzip", "-tq", archive}).status;
}

const std::string kTranscript =
    "\r\nTOLVARE  v1.0\r\nBy:Karvith Software\r\n\r\n"
    "\r\nHousekeeping...\r\n"
    "\r\nZIPping bulletins menu...\r\n";

struct JobCase {
  const char* name;
  std::string bulletins_on_disk;    // the directory as it is spelt on disk
  std::string bulletins_in_config;  // and as TOLVARE.CFG names it
  std::string archiver_dir;
  bool archive_expected;
};

class Job : public ::testing::TestWithParam<JobCase> {};

void PrintTo(const JobCase& c, std::ostream* os) { *os << c.name; }

TEST_P(Job, PacksTheBoard) {
  const JobCase& c = GetParam();
  TempDir board;
  make_board(board, c.bulletins_on_disk);
  testing::write_file(board / "TOLVARE.CFG", crlf_lines({"The Test Board", c.bulletins_in_config,
                                                         "out", c.archiver_dir, "NEWS"}));
  ProcessResult run = run_tolvare(board);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.rfind(kTranscript, 0), 0u) << run.out;
  EXPECT_TRUE(run.out.ends_with("\r\nAdding README.NOW...\r\n\r\nDONE!!!\r\n") ||
              run.out.find("\r\nDONE!!!\r\n") != std::string::npos)
      << run.out;
  EXPECT_FALSE(testing::file_exists(board / "out/README.NOW"));

  const std::string archive = board / "out/NEWS.ZIP";
  ASSERT_EQ(testing::file_exists(archive), c.archive_expected);
  if (!c.archive_expected) return;
  EXPECT_EQ(unzip_test(archive), 0);
  EXPECT_EQ(zipfile_view(archive),
            "BULLET1.BBS BULLET1.CLR BULLET2.BBS BULLET2.CLR BULLETIN.BBS BULLETIN.CLR "
            "README.NOW\n" +
                kComment + "\n");
}

INSTANTIATE_TEST_SUITE_P(Boards, Job,
                         ::testing::Values(JobCase{"plain_paths", "bul", "bul", "util", true},
                                           JobCase{"dos_style_names", "bbs/Text", "BBS\\TEXT",
                                                   ".\\UTIL", true},
                                           JobCase{"no_archiver", "bul", "bul", "out", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Job, ASecondRunReplacesTheArchive) {
  TempDir board;
  make_board(board, "bul");
  testing::write_file(board / "TOLVARE.CFG",
                      crlf_lines({"The Test Board", "bul", "out", "util", "NEWS"}));
  ASSERT_EQ(run_tolvare(board).status, 0);
  ASSERT_EQ(unlink((board / "bul/BULLET2.CLR").c_str()), 0);
  ASSERT_EQ(unlink((board / "bul/BULLET2.BBS").c_str()), 0);
  ASSERT_EQ(run_tolvare(board).status, 0);
  EXPECT_EQ(zipfile_view(board / "out/NEWS.ZIP"),
            "BULLET1.BBS BULLET1.CLR BULLETIN.BBS BULLETIN.CLR README.NOW\n" + kComment + "\n");
}

}  // namespace
}  // namespace tolvare

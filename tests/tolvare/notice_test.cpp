// The notice file README.NOW: its bytes, the date stamp, what becomes of an
// older README.NOW, and what a failure on the way leaves behind.

#include "notice.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "expected_output.h"
#include "faulty_file_system.h"
#include "run.h"
#include "run_error.h"
#include "scratch_board.h"

namespace tolvare {
namespace {

using testing::kBanner;
using testing::report;
using testing::RunHarness;
using testing::ScratchBoard;

// Writes the notice for `settings` into the board's FILES directory.
std::string notice_for(Settings settings, Date date = {1990, 1, 5}) {
  ScratchBoard board;
  board.write("FILES/.keep", "");
  PosixFileSystem system;
  RunHarness run(system);
  run.clock.date = date;
  settings.output_dir = "files";
  Notice notice = begin_notice_file(run.services, settings);
  EXPECT_EQ(board.contents("FILES/README.NOW"), "") << "written before finish_notice_file";
  finish_notice_file(run.services, notice);
  EXPECT_EQ(run.clock.reads, 1);
  EXPECT_EQ(notice.path, "files\\README.NOW");
  EXPECT_EQ(notice.archive_comment, "*** Made using TOLVARE V1.0 ***");
  return board.contents("FILES/README.NOW");
}

TEST(NoticeFile, ByteForByte) {
  const std::string expected =
      "\r\n"
      "  NEWS.ZIP is a ZIP archive that contains all bulletins that are viewable\r\n"
      "from the bulletins menu on The Lantern BBS.  Files with the extension of .CLR\r\n"
      "are ANSI files, and those with the extension of .BBS are ASCII files.  The file\r\n"
      "BULLETIN.CLR/BBS is a list of the bulletins.  The file(s) BULLETxx.CLR/BBS are\r\n"
      "the actual bulletins.  xx is the bulletin number.  It corresponds with the\r\n"
      "number on the BULLETIN.CLR/BBS file.  This file was created 01-05-1990!\r\n"
      "*** Made using TOLVARE V1.0 ***\r\n"
      "By: Karvith Software\r\n"
      "\r\n"
      "Karvith BBS\r\n"
      "(555) 555-0142\r\n"
      "300-2400 baud\r\n";
  const std::string board_name = "The Lantern BBS";
  const std::string archive_base = "NEWS";
  const std::string bytes = notice_for({board_name, "", "", "", archive_base});
  EXPECT_EQ(bytes, expected);
  // 548 bytes of its own, and the two values.
  EXPECT_EQ(bytes.size(), 548 + board_name.size() + archive_base.size());
}

std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(bytes.substr(start, end - start));
  }
  EXPECT_EQ(start, bytes.size()) << "bytes after the last line end";
  return lines;
}

// The settings values are copied as they stand into lines 2 and 3; the lines
// are never broken, and the file is 548 bytes plus the two values.
TEST(NoticeFile, ValuesAsTheyStand) {
  struct Case {
    const char* board_name;
    std::string archive_base;
    std::string line2;
    std::string line3;
  };
  const std::string forty(40, 'B');
  const Case cases[] = {
      {"", "", "  .ZIP is a ZIP archive that contains all bulletins that are viewable",
       "from the bulletins menu on .  Files with the extension of .CLR"},
      {" the lantern ", " news ",
       "   news .ZIP is a ZIP archive that contains all bulletins that are viewable",
       "from the bulletins menu on  the lantern .  Files with the extension of .CLR"},
      {forty.c_str(), "N", "  N.ZIP is a ZIP archive that contains all bulletins that are viewable",
       "from the bulletins menu on " + forty + ".  Files with the extension of .CLR"},
  };
  for (const Case& c : cases) {
    const std::string bytes = notice_for({c.board_name, "", "", "", c.archive_base});
    EXPECT_EQ(bytes.size(), 548 + std::string(c.board_name).size() + c.archive_base.size())
        << c.board_name;
    std::vector<std::string> lines = lines_of(bytes);
    ASSERT_EQ(lines.size(), 13u) << c.board_name;
    EXPECT_EQ(lines[1], c.line2);
    EXPECT_EQ(lines[2], c.line3);
    EXPECT_EQ(lines[1].size(), 69 + c.archive_base.size());
    EXPECT_EQ(lines[2].size(), 62 + std::string(c.board_name).size());
  }
}

TEST(DateStamp, MonthDayYear) {
  const std::pair<Date, const char*> cases[] = {
      {{1990, 1, 5}, "01-05-1990"},  {{1999, 12, 31}, "12-31-1999"}, {{2000, 1, 1}, "01-01-2000"},
      {{2024, 10, 9}, "10-09-2024"}, {{1980, 2, 29}, "02-29-1980"},  {{2099, 12, 31}, "12-31-2099"},
  };
  for (const auto& [date, stamp] : cases) {
    testing::FakeClock clock;
    clock.date = date;
    TextSpace text;
    EXPECT_EQ(date_stamp(clock, text), stamp);
    EXPECT_EQ(clock.reads, 1);
  }
}

TEST(NoticeFile, LineSevenCarriesTheDate) {
  std::vector<std::string> lines = lines_of(notice_for({}, {2000, 1, 1}));
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[6], "number on the BULLETIN.CLR/BBS file.  This file was created 01-01-2000!");
}

// An older README.NOW, longer or shorter, ends up holding just the new
// lines; it is the same file, with its mode.
TEST(NoticeFile, AnOlderNoticeIsReplacedInPlace) {
  for (std::size_t old_size : {std::size_t{10000}, std::size_t{5}}) {
    ScratchBoard board;
    board.write("files/README.NOW", std::string(old_size, 'o'));
    ASSERT_EQ(chmod(board.path("files/README.NOW").c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(stat(board.path("files/README.NOW").c_str(), &before), 0);
    PosixFileSystem system;
    RunHarness run(system);
    Settings settings{"b", "", "FILES", "", "n"};
    finish_notice_file(run.services, begin_notice_file(run.services, settings));
    EXPECT_EQ(board.contents("files/README.NOW").size(), 548u + 2) << old_size;
    struct stat after;
    ASSERT_EQ(stat(board.path("files/README.NOW").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << old_size;
    EXPECT_EQ(after.st_mode & 07777, 0640u) << old_size;
  }
}

// Whole runs that stop in the notice stage for a value too long: the
// console, the exit status and what README.NOW holds afterwards. The runs
// that stop there for a failing system call are in run_file_faults_test.
TEST(NoticeFile, WhatAFailureLeavesBehind) {
  struct Case {
    const char* name;
    std::string board_name;
    std::string archive_base;
    std::string reports;
    int status;
    std::size_t notice_size;  // what README.NOW holds afterwards
  };
  const Case cases[] = {
      {"archive_base too long for line 2", "b", std::string(32699, 'n'),
       report("Illegal function call", "0002:0003"), 5, 0},
      {"board_name too long for line 3", std::string(32706, 'b'), "n",
       report("Illegal function call", "0002:0003"), 5, 0},
      {"longest archive_base: out of text space", "b", std::string(32698, 'n'),
       report("Out of string space", "0002:0003"), 14, 0},
  };
  for (const Case& c : cases) {
    ScratchBoard board;
    board.write("TOLVARE.CFG",
                c.board_name + "\r\nbulletins\r\nfiles\r\nutil\r\n" + c.archive_base + "\r\n");
    board.write("files/README.NOW", std::string(10000, 'o'));
    PosixFileSystem system;
    RunHarness run(system);
    EXPECT_EQ(run_tolvare(run.services), c.status) << c.name;
    EXPECT_EQ(run.terminal.output, kBanner + c.reports) << c.name;
    EXPECT_EQ(board.contents("files/README.NOW").size(), c.notice_size) << c.name;
    EXPECT_TRUE(run.runner.lines.empty()) << c.name;
  }
}

}  // namespace
}  // namespace tolvare

// The run sequence with fake services: what the console shows, in which
// order the commands run, and where a failing command stops the run.

#include "app/run.h"

#include <gtest/gtest.h>

#include "services/run_error.h"
#include "services/text_files.h"
#include "services/text_value.h"
#include "tests/fakes.h"
#include "tests/scratch_board.h"

namespace tolvare {
namespace {

const std::string kBanner = "\r\nTOLVARE  v1.0\r\nBy:Karvith Software\r\n\r\n";

// A run on a scratch board with a valid TOLVARE.CFG and its output directory.
struct Harness {
  testing::ScratchBoard board;
  PosixFileSystem system;
  testing::RunHarness fakes{system};

  Harness() {
    board.write("TOLVARE.CFG", "Board\r\nbulletins\r\nfiles\r\nutil\r\nNEWS\r\n");
    board.write("files/.keep", "");
  }

  int run() {
    reset_text_space_for_testing();
    return run_tolvare(fakes.services);
  }
};

TEST(RunSequence, CompleteRunShowsTheSixteenLinesAroundTheCommands) {
  Harness h;
  std::vector<std::string> notice_when_run;  // README.NOW as each command finds it
  h.fakes.runner.on_run = [&](std::string_view) {
    notice_when_run.push_back(h.board.contents("files/README.NOW"));
  };
  EXPECT_EQ(h.run(), 0);
  ASSERT_EQ(notice_when_run.size(), 6u);
  EXPECT_EQ(notice_when_run[0].size(), 548u + 5 + 4) << "complete before the first command";
  EXPECT_EQ(h.fakes.terminal.output, kBanner +
                                         "\r\nHousekeeping...\r\n<run>"
                                         "\r\nZIPping bulletins menu...\r\n<run>"
                                         "\r\nAdding ASCII bulletins...\r\n<run>"
                                         "\r\nAdding comment, and adding ANSI bulletins...\r\n<run>"
                                         "\r\nAdding README.NOW...\r\n<run><run>"
                                         "\r\nDONE!!!\r\n");
  ASSERT_EQ(h.fakes.runner.lines.size(), 6u);
  EXPECT_EQ(h.fakes.runner.lines[0], "ERASE files\\NEWS.ZIP >NUL");
  EXPECT_EQ(h.fakes.runner.lines[5], "ERASE files\\README.NOW >NUL");
}

TEST(RunSequence, ARefusedCommandStopsTheRunAfterItsMessage) {
  Harness h;
  h.fakes.runner.on_run = [&](std::string_view) {
    if (h.fakes.runner.lines.size() == 4) raise_error(5);
  };
  EXPECT_EQ(h.run(), 5);
  EXPECT_EQ(h.fakes.terminal.output,
            kBanner +
                "\r\nHousekeeping...\r\n<run>"
                "\r\nZIPping bulletins menu...\r\n<run>"
                "\r\nAdding ASCII bulletins...\r\n<run>"
                "\r\nAdding comment, and adding ANSI bulletins...\r\n<run>"
                "\r\nIllegal function call in module TOLVARE  at address 0004:0004\r\n");
  EXPECT_EQ(h.fakes.runner.lines.size(), 4u);
}

}  // namespace
}  // namespace tolvare

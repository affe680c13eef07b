// The run sequence with fake services: what the console shows, in which
// order the commands run, and where a failing command stops the run.

#include "run.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "command_lines.h"
#include "notice.h"
#include "settings.h"

#include "expected_output.h"
#include "fakes.h"
#include "run_error.h"
#include "scratch_board.h"
#include "text_files.h"
#include "text_value.h"

namespace tolvare {
namespace {

using testing::kBanner;
using testing::report;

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
                "\r\nAdding comment, and adding ANSI bulletins...\r\n<run>" +
                report("Illegal function call", "0004:0004"));
  EXPECT_EQ(h.fakes.runner.lines.size(), 4u);
}

// Takes `bytes` of text space, in values short enough to be made.
void use_text_space(std::size_t bytes) {
  while (bytes > 0) {
    const std::size_t piece = std::min(bytes, kMaxTextLength);
    make_text(std::string(piece, 'x'));
    bytes -= piece;
  }
}

// Command line 1 is composed while README.NOW is open and still empty, so a
// failure there leaves the notice empty and runs nothing.
TEST(RunSequence, AFailureComposingLineOneLeavesAnEmptyNotice) {
  std::size_t up_to_line_1 = 0;  // text space the run takes before line 1
  std::size_t line_1 = 0;
  {
    Harness dry;
    reset_text_space_for_testing();
    const Settings settings = read_settings(dry.fakes.services);
    begin_notice_file(dry.fakes.services, settings);
    up_to_line_1 = text_space_used();
    line_1 = compose_erase_old_archive(settings).size();
    dry.fakes.files.close_all();
  }
  Harness h;
  reset_text_space_for_testing();
  use_text_space(kTextSpace - up_to_line_1 - line_1 + 1);  // one byte short for line 1
  EXPECT_EQ(run_tolvare(h.fakes.services), 14);
  EXPECT_EQ(h.fakes.terminal.output, kBanner + report("Out of string space", "0003:0001"));
  EXPECT_EQ(h.board.contents("files/README.NOW"), "");
  EXPECT_TRUE(h.fakes.runner.lines.empty());
}

}  // namespace
}  // namespace tolvare

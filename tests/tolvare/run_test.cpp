// The run sequence with fake services: what the console shows, in which
// order the commands run, and where a failing command stops the run.

#include "run.h"

#include <algorithm>
#include <cstdio>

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

  int run() { return run_tolvare(fakes.services); }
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

// Takes `bytes` of `text`, in values short enough to be made.
void use_text_space(TextSpace& text, std::size_t bytes) {
  while (bytes > 0) {
    const std::size_t piece = std::min(bytes, kMaxTextLength);
    text.make(std::string(piece, 'x'));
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
    const Settings settings = read_settings(dry.fakes.services);
    begin_notice_file(dry.fakes.services, settings);
    up_to_line_1 = dry.fakes.text.used();
    line_1 = compose_erase_old_archive(dry.fakes.text, settings).size();
    dry.fakes.files.close_all();
  }
  Harness h;
  use_text_space(h.fakes.text,
                 kTextSpace - up_to_line_1 - line_1 + 1);  // one byte short for line 1
  EXPECT_EQ(run_tolvare(h.fakes.services), 14);
  EXPECT_EQ(h.fakes.terminal.output, kBanner + report("Out of string space", "0003:0001"));
  EXPECT_EQ(h.board.contents("files/README.NOW"), "");
  EXPECT_TRUE(h.fakes.runner.lines.empty());
}

// Each line is judged by its command's status: a failed line ends the run
// with the report at its address and no DONE!!!, and until line 5 has made
// the new archive, last night's is put back. Line 1 of the fake erases the
// archive, line 2 makes a new one, as the real commands do.
struct LineStatusCase {
  const char* name;
  int line;  // the line whose command ends with `status`; the others give 0
  int status;
  int error;  // 0: no failure, the run is complete
  std::string where;
  bool old_archive_back;
};

void PrintTo(const LineStatusCase& c, std::ostream* os) { *os << c.name; }

class LineStatus : public ::testing::TestWithParam<LineStatusCase> {};

TEST_P(LineStatus, FailsTheRunAtItsLineAndPutsTheOldArchiveBack) {
  const LineStatusCase& c = GetParam();
  Harness h;
  h.board.write("files/NEWS.ZIP", "last night's archive");
  h.fakes.runner.status_of = [&](std::string_view) {
    const int line = static_cast<int>(h.fakes.runner.lines.size());
    if (line == 1 && c.line != 1) std::remove(h.board.path("files/NEWS.ZIP").c_str());
    if (line == 2) h.board.write("files/NEWS.ZIP", "tonight's archive");
    return line == c.line ? c.status : 0;
  };

  EXPECT_EQ(h.run(), c.error);

  const std::string& out = h.fakes.terminal.output;
  if (c.error == 0) {
    EXPECT_TRUE(out.ends_with("\r\nDONE!!!\r\n")) << out;
    EXPECT_EQ(h.fakes.runner.lines.size(), 6u);
    EXPECT_EQ(h.fakes.terminal.errors, "");
  } else {
    EXPECT_TRUE(out.ends_with(report(error_text(c.error), c.where))) << out;
    EXPECT_EQ(h.fakes.runner.lines.size(), static_cast<std::size_t>(c.line));
    EXPECT_NE(h.fakes.terminal.errors.find("tolvare: running command line " +
                                           std::to_string(c.line) + ": "),
              std::string::npos)
        << h.fakes.terminal.errors;
  }
  EXPECT_EQ(h.board.contents("files/NEWS.ZIP"),
            c.old_archive_back ? "last night's archive" : "tonight's archive");
  EXPECT_EQ(h.board.contents("files/.NEWS.ZIP.kept"), "<missing>");
}

INSTANTIATE_TEST_SUITE_P(
    RunSequence, LineStatus,
    ::testing::Values(
        LineStatusCase{"complete", 0, 0, 0, "", false},
        LineStatusCase{"erase_refused", 1, 1, kPermissionDenied, "0004:0001", true},
        LineStatusCase{"no_menu", 2, 12, kFileNotFound, "0004:0002", true},
        LineStatusCase{"no_ascii_bulletins", 3, 12, 0, "", false},
        LineStatusCase{"no_ansi_bulletins", 4, 12, 0, "", false},
        LineStatusCase{"no_notice", 5, 12, kFileNotFound, "0004:0005", true},
        LineStatusCase{"a_file_left_out", 3, 18, kPathFileAccessError, "0004:0003", true},
        LineStatusCase{"disk_full", 4, 14, kDiskFull, "0004:0004", true},
        LineStatusCase{"archiver_out_of_memory", 2, 1, kOutOfMemory, "0004:0002", true},
        LineStatusCase{"no_archiver", 2, 127, kFileNotFound, "0004:0002", true},
        LineStatusCase{"archiver_killed", 3, 128 + 9, kOutOfMemory, "0004:0003", true},
        // A status that no table names is a failure, never success.
        LineStatusCase{"unknown_status", 2, 99, kIllegalFunctionCall, "0004:0002", true},
        LineStatusCase{"unknown_status_where_none_may_be_found", 3, 13, kIllegalFunctionCall,
                       "0004:0003", true},
        // Once line 5 has made the archive it stays.
        LineStatusCase{"notice_not_erased", 6, 1, kPermissionDenied, "0004:0006", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvare

// The settings file: five lines of TOLVARE.CFG, each exactly as read, or the
// error of the first line that is missing, at the step that met it.

#include "settings.h"

#include <gtest/gtest.h>

#include "command_lines.h"
#include "notice.h"
#include "run_error.h"
#include "scratch_board.h"

namespace tolvare {

void PrintTo(const Settings& s, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(s.board_name) << ", "
      << ::testing::PrintToString(s.bulletin_dir) << ", " << ::testing::PrintToString(s.output_dir)
      << ", " << ::testing::PrintToString(s.archiver_dir) << ", "
      << ::testing::PrintToString(s.archive_base) << "}";
}

namespace {

using testing::RunHarness;
using testing::ScratchBoard;
using namespace std::string_literals;

struct Outcome {
  Settings settings;
  int error = 0;
  Location where;
};

Outcome read_from(const std::string* bytes, const char* file_name = "TOLVARE.CFG") {
  ScratchBoard board;
  if (bytes) board.write(file_name, *bytes);
  PosixFileSystem system;
  RunHarness run(system);
  Outcome outcome;
  try {
    outcome.settings = read_settings(run.services);
    // Channel 1 is free again for the notice file.
    run.files.open_for_writing("OTHER.TXT", 1);
  } catch (const RunError& error) {
    outcome.error = error.number();
    outcome.where = error.where();
  }
  return outcome;
}

TEST(ReadSettings, TheFiveLinesAsRead) {
  struct Case {
    const char* name;
    std::string bytes;
    Settings expected;
  };
  const Settings example{"The Lantern BBS", "bbs\\text", "C:\\BBS\\FILES", "/opt/util", "NEWS"};
  const Case cases[] = {
      {"cr lf", "The Lantern BBS\r\nbbs\\text\r\nC:\\BBS\\FILES\r\n/opt/util\r\nNEWS\r\n", example},
      {"later lines never read",
       "The Lantern BBS\r\nbbs\\text\r\nC:\\BBS\\FILES\r\n/opt/util\r\nNEWS\r\n"
       "sixth\r\n\x1A\0\xFF anything"s,
       example},
      {"cr alone", "The Lantern BBS\rbbs\\text\rC:\\BBS\\FILES\r/opt/util\rNEWS\r", example},
      {"no end on line 5", "The Lantern BBS\r\nbbs\\text\r\nC:\\BBS\\FILES\r\n/opt/util\r\nNEWS",
       example},
      {"ctrl-z ends line 5",
       "The Lantern BBS\r\nbbs\\text\r\nC:\\BBS\\FILES\r\n/opt/util\r\nNEWS\x1A\r\nmore", example},
      {"empty archive_base", "b\r\nt\r\no\r\nu\r\n\r\n", {"b", "t", "o", "u", ""}},
      {"two cr after line 1", "b\r\rt\ro\ru\rn\r", {"b", "", "t", "o", "u"}},
      {"blanks, trailing backslash, lower case kept",
       " Lantern \r\n\tbbs\\text\\ \r\nfiles\\\r\n\"util\", x\r\nnews\r\n",
       {" Lantern ", "\tbbs\\text\\ ", "files\\", "\"util\", x", "news"}},
      {"nul bytes vanish", "A\0B\r\n\0\0\r\nx\r\ny\r\nz\r\n"s, {"AB", "", "x", "y", "z"}},
      {"bytes above 7F kept",
       "B\xE5rd\r\nt\r\no\r\nu\r\nn\xFF\r\n",
       {"B\xE5rd", "t", "o", "u", "n\xFF"}},
  };
  for (const Case& c : cases) {
    Outcome outcome = read_from(&c.bytes);
    EXPECT_EQ(outcome.error, 0) << c.name;
    EXPECT_EQ(outcome.settings, c.expected) << c.name;
  }
}

// The bound comes from the lines the settings go into: notice line 3 holds
// the board name and 62 characters of its own, command line 4 the four
// names and 79.
TEST(ReadSettings, TheBoundIsWhatTheNoticeAndLine4LeaveTheSettings) {
  ScratchBoard board;
  PosixFileSystem system;
  RunHarness run(system);
  const Settings empty{"", ".", ".", "", ""};
  const Notice notice = begin_notice_file(run.services, empty);
  EXPECT_EQ(notice.lines[2].size(), 62u);
  const CommandSteps steps =
      compose_command_steps(run.text, empty, notice.archive_comment, Text("ERASE"));
  EXPECT_EQ(steps[3].line.size(), 79u + 2u);  // the two "." among them
  run.files.close_all();
}

// The longest board name whose notice line is a text value, and four
// names as long as command line 4 allows, with CR LF after each line.
TEST(ReadSettings, TheLongestValidFileIsRead) {
  const std::string bytes =
      std::string(32705, 'b') + "\r\n" + std::string(42, 't') + "\r\no\r\nu\r\nn\r\nnotes after it";
  Outcome outcome = read_from(&bytes);
  EXPECT_EQ(outcome.error, 0);
  EXPECT_EQ(outcome.settings.board_name.size(), 32705u);
  EXPECT_EQ(outcome.settings.archive_base, "n");
}

TEST(ReadSettings, TheNameIsFoundInAnyCase) {
  const std::string bytes = "b\r\nt\r\no\r\nu\r\nn\r\n";
  Outcome outcome = read_from(&bytes, "tolvare.cfg");
  EXPECT_EQ(outcome.error, 0);
  EXPECT_EQ(outcome.settings.archive_base, "n");
}

TEST(ReadSettings, FailuresAndWhereTheyStop) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no file
    int error;
    std::uint16_t step;  // within stage 1
  };
  const Case cases[] = {
      {"no file", std::nullopt, kFileNotFound, 0x0001},
      {"empty file", "", kInputPastEnd, 0x0002},
      {"ctrl-z only", "\x1A", kInputPastEnd, 0x0002},
      {"bare lf line ends", "b\nt\no\nu\nn\n", kInputPastEnd, 0x0003},
      {"lf cr line ends", "b\n\rt\n\ro\n\ru\n\rn\n\r", kInputPastEnd, 0x0003},
      {"ctrl-z inside line 3", "b\r\nt\r\nou\x1At\r\nu\r\nn\r\n", kInputPastEnd, 0x0005},
      {"four lines", "b\r\nt\r\no\r\nu\r\n", kInputPastEnd, 0x0006},
      {"four lines, then ctrl-z", "b\r\nt\r\no\r\nu\r\n\x1A\r\nn\r\n", kInputPastEnd, 0x0006},
      {"line of 32,767", "b\r\n" + std::string(32767, 't') + "\r\n", kIllegalFunctionCall, 0x0003},
      // No valid file's five lines take more than 32,760 bytes: reading
      // stops there, in whichever line it has reached, NUL bytes counted.
      {"two lines of 20,000", std::string(20000, 'b') + "\r" + std::string(20000, 't') + "\rn\r",
       kIllegalFunctionCall, 0x0003},
      {"nothing but nul bytes", std::string(100'000, '\0'), kIllegalFunctionCall, 0x0002},
      {"the longest valid file and one nul byte more",
       std::string(32705, 'b') + "\r\n" + std::string(42, 't') + "\r\no\r\nu\r\n\0n\r\n"s,
       kIllegalFunctionCall, 0x0006},
  };
  for (const Case& c : cases) {
    Outcome outcome = read_from(c.bytes ? &*c.bytes : nullptr);
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(outcome.where.segment, 0x0001) << c.name;
    EXPECT_EQ(outcome.where.offset, c.step) << c.name;
  }
}

}  // namespace
}  // namespace tolvare

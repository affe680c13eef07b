// The six archive command lines, composed from the settings.

#include "command_lines.h"

#include <gtest/gtest.h>

#include "notice.h"
#include "run_error.h"

namespace tolvare {
namespace {

CommandSteps compose(const Settings& s) {
  TextSpace text;
  return compose_command_steps(text, s, kArchiveComment, compose_erase_old_archive(text, s));
}

TEST(CommandLines, WorkedExample) {
  const Settings s{"Any Board", "C:\\BBS\\TEXT", "C:\\BBS\\FILES", "C:\\UTIL", "NEWS"};
  const CommandSteps steps = compose(s);
  const std::pair<const char*, size_t> expected[] = {
      {"ERASE C:\\BBS\\FILES\\NEWS.ZIP >NUL", 32},
      {"C:\\UTIL\\PKZIP C:\\BBS\\FILES\\NEWS -A C:\\BBS\\TEXT\\BULLETIN.CLR "
       "C:\\BBS\\TEXT\\BULLETIN.BBS",
       84},
      {"C:\\UTIL\\PKZIP C:\\BBS\\FILES\\NEWS -A C:\\BBS\\TEXT\\BULLET*.BBS -XBULLETIN.BBS", 73},
      {"ECHO *** Made using TOLVARE V1.0 ***|C:\\UTIL\\PKZIP C:\\BBS\\FILES\\NEWS -A "
       "C:\\BBS\\TEXT\\BULLET*.CLR -XBULLETIN.CLR -Z",
       113},
      {"C:\\UTIL\\PKZIP C:\\BBS\\FILES\\NEWS -A C:\\BBS\\FILES\\README.NOW", 58},
      {"ERASE C:\\BBS\\FILES\\README.NOW >NUL", 34},
  };
  for (size_t k = 0; k < steps.size(); ++k) {
    EXPECT_EQ(steps[k].line, expected[k].first) << "line " << k + 1;
    EXPECT_EQ(steps[k].line.size(), expected[k].second) << "line " << k + 1;
  }
}

TEST(CommandLines, ProgressMessagesInRunOrder) {
  const CommandSteps steps = compose(Settings{});
  const char* messages[] = {"Housekeeping...", "ZIPping bulletins menu...",
                            "Adding ASCII bulletins...",
                            "Adding comment, and adding ANSI bulletins...", "Adding README.NOW..."};
  for (size_t k = 0; k < 5; ++k) {
    ASSERT_TRUE(steps[k].progress.has_value()) << k + 1;
    EXPECT_EQ(*steps[k].progress, messages[k]);
  }
  EXPECT_FALSE(steps[5].progress.has_value());
}

// Values flow in exactly as read: empty, with a trailing backslash, with
// blanks, in lower case.
TEST(CommandLines, ValuesAreNeverCorrected) {
  struct Case {
    Settings settings;
    size_t line;  // 1-based
    std::string expected;
  };
  const Case cases[] = {
      {{"", "", "", "", ""}, 1, "ERASE \\.ZIP >NUL"},
      {{"", "", "", "", ""}, 2, "\\PKZIP \\ -A \\BULLETIN.CLR \\BULLETIN.BBS"},
      {{"", "", "", "", ""},
       4,
       "ECHO *** Made using TOLVARE V1.0 ***|\\PKZIP \\ -A \\BULLET*.CLR -XBULLETIN.CLR -Z"},
      {{"", "", "", "", ""}, 6, "ERASE \\README.NOW >NUL"},
      {{"", "t", "o", "C:\\UTIL\\", "n"},
       3,
       "C:\\UTIL\\\\PKZIP o\\n -A t\\BULLET*.BBS -XBULLETIN.BBS"},
      {{"", "t", "o", "C:", "n"}, 5, "C:\\PKZIP o\\n -A o\\README.NOW"},
      {{"", " a b ", "out ", "util ", "news"},
       3,
       "util \\PKZIP out \\news -A  a b \\BULLET*.BBS -XBULLETIN.BBS"},
      {{"", "bbs/text", "/srv/files", "/opt/util", "news"}, 1, "ERASE /srv/files\\news.ZIP >NUL"},
  };
  for (const Case& c : cases) {
    const CommandSteps steps = compose(c.settings);
    EXPECT_EQ(steps[c.line - 1].line, c.expected) << "line " << c.line;
  }
}

TEST(CommandLines, AJoinPastTheLongestTextValueIsError5) {
  Settings s;
  s.output_dir = std::string(32767 - 16, 'o');  // line 1 would be 32,768 characters
  s.archive_base = "x";
  TextSpace text;
  try {
    compose_erase_old_archive(text, s);
    FAIL() << "no error";
  } catch (const RunError& error) {
    EXPECT_EQ(error.number(), 5);
    EXPECT_EQ(error.where().segment, 0x0003);
    EXPECT_EQ(error.where().offset, 0x0001);
  }
}

}  // namespace
}  // namespace tolvare

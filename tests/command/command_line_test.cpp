// Taking command lines apart: commands, redirections, syntax errors, and the
// words of a command.

#include "command_line.h"

#include <gtest/gtest.h>

namespace tolvare {
namespace {

Command command(std::string text, std::optional<std::string> input = std::nullopt,
                std::optional<std::string> output = std::nullopt, bool append = false) {
  return Command{std::move(text), Redirections{std::move(input), std::move(output), append}};
}

}  // namespace

// Beside Command, where GoogleTest looks for it.
void PrintTo(const Command& c, std::ostream* os) {
  *os << "{[" << c.text << "] <" << c.redirections.input.value_or("-") << " >"
      << (c.redirections.append ? ">" : "") << c.redirections.output.value_or("-") << "}";
}

namespace {

struct ParseCase {
  std::string line;
  std::optional<Pipeline> expected;  // nullopt: a syntax error
};

TEST(ParseCommandLine, Table) {
  const ParseCase cases[] = {
      // The six lines' shapes.
      {"ERASE files\\NEWS.ZIP >NUL", Pipeline{command("ERASE files\\NEWS.ZIP ", {}, "NUL")}},
      {"util\\PKZIP files\\NEWS -A text\\BULLET*.BBS -XBULLETIN.BBS",
       Pipeline{command("util\\PKZIP files\\NEWS -A text\\BULLET*.BBS -XBULLETIN.BBS")}},
      {"ECHO *** Made using TOLVARE V1.0 ***|util\\PKZIP files\\NEWS -Z",
       Pipeline{command("ECHO *** Made using TOLVARE V1.0 ***"),
                command("util\\PKZIP files\\NEWS -Z")}},
      // Signs with or without blanks, anywhere; the name ends at a blank or a sign.
      {"ECHO a>x", Pipeline{command("ECHO a", {}, "x")}},
      {"ECHO a > x b", Pipeline{command("ECHO a  b", {}, "x")}},
      {"ECHO a>\tx", Pipeline{command("ECHO a", {}, "x")}},
      {">x ECHO a", Pipeline{command(" ECHO a", {}, "x")}},
      {"prog <in>out", Pipeline{command("prog ", "in", "out")}},
      {"prog >>log", Pipeline{command("prog ", {}, "log", true)}},
      {"prog >> log <in", Pipeline{command("prog  ", "in", "log", true)}},
      {"a>x|b<y", Pipeline{command("a", {}, "x"), command("b", "y")}},
      // The last redirection of a stream wins, append or not.
      {"prog >one >>two", Pipeline{command("prog  ", {}, "two", true)}},
      {"prog >>one >two <a <b", Pipeline{command("prog    ", "b", "two", false)}},
      // Nothing else is special, quotes included.
      {"ECHO a;b & $(c) `d` *?", Pipeline{command("ECHO a;b & $(c) `d` *?")}},
      {"ECHO \"a|b\"", Pipeline{command("ECHO \"a"), command("b\"")}},
      // Blank lines and blank commands.
      {"", Pipeline{command("")}},
      {"   ", Pipeline{command("   ")}},
      {">x", Pipeline{command("", {}, "x")}},
      // A remark is text as a whole.
      {"REM a|b >x", Pipeline{command("REM a|b >x")}},
      {"  rem>x", Pipeline{command("  rem>x")}},
      {"REMARK >x", Pipeline{command("REMARK ", {}, "x")}},
      // Syntax errors.
      {"ECHO a >", std::nullopt},
      {"ECHO a >  ", std::nullopt},
      {"ECHO a >|b", std::nullopt},
      {"ECHO a >>>x", std::nullopt},
      {"prog <", std::nullopt},
      {"ECHO a|", std::nullopt},
      {"|prog", std::nullopt},
      {"ECHO a||prog", std::nullopt},
      {"ECHO a| |prog", std::nullopt},
      {">x|prog", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(parse_command_line(c.line), c.expected) << "line: [" << c.line << "]";
  }
}

TEST(CommandWord, Table) {
  struct Case {
    std::string text;
    std::string word;
    std::string after;
  };
  const Case cases[] = {
      {"ECHO hello", "ECHO", " hello"},
      {"  \tDEL  x ", "DEL", "  x "},
      {"ECHO.", "ECHO.", ""},
      {"bbs\\util\\PKZIP a", "bbs\\util\\PKZIP", " a"},
      {"prog\targ", "prog", "\targ"},
      {"", "", ""},
      {"   ", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_word(c.text), c.word) << "text: [" << c.text << "]";
    EXPECT_EQ(after_command_word(c.text), c.after) << "text: [" << c.text << "]";
  }
}

TEST(SplitWords, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"util\\PKZIP files\\NEWS -A text\\BULLET*.CLR -XBULLETIN.CLR -Z",
       {"util\\PKZIP", "files\\NEWS", "-A", "text\\BULLET*.CLR", "-XBULLETIN.CLR", "-Z"}},
      {"  a \t b\t", {"a", "b"}},
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"x\"y z\"w", {"xy zw"}},
      {"\"\" a", {"", "a"}},
      {"\"open to the end", {"open to the end"}},
      {"$HOME ;x &y `z` *", {"$HOME", ";x", "&y", "`z`", "*"}},
      {"back\\slash\\", {"back\\slash\\"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_words(c.text), c.words) << "text: [" << c.text << "]";
  }
}

}  // namespace
}  // namespace tolvare

// The README's examples agree with the program: the command lines it shows
// for its example board are the ones the program composes, with their
// lengths, and no TOLVARE.CFG it shows makes a line the runner refuses.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_lines.h"
#include "notice.h"
#include "subprocess.h"

namespace tolvare {
namespace {

constexpr std::size_t kLongestCommandLine = 124;

std::string readme() { return testing::read_file(TOLVARE_SOURCE_DIR "/README.md").value_or(""); }

// The fenced blocks without a language tag that hold five lines: the
// settings files the README shows, in order.
std::vector<std::vector<std::string>> settings_examples(const std::string& text) {
  std::vector<std::vector<std::string>> examples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("```")) continue;
    const bool untagged = line == "```";
    std::vector<std::string> block;
    while (std::getline(lines, line) && line != "```") block.push_back(line);
    if (untagged && block.size() == 5) examples.push_back(block);
  }
  return examples;
}

CommandSteps compose(const std::vector<std::string>& v) {
  reset_text_space_for_testing();
  const Settings s{v[0], v[1], v[2], v[3], v[4]};
  return compose_command_steps(s, kArchiveComment, compose_erase_old_archive(s));
}

// A command line as a Markdown table cell shows it.
std::string as_cell(const std::string& line) {
  std::string cell = "`";
  for (char c : line) cell += c == '|' ? std::string("\\|") : std::string(1, c);
  return cell + "` | " + std::to_string(line.size()) + " |";
}

TEST(Readme, ShowsTheCommandLinesOfItsExampleBoard) {
  const std::string text = readme();
  const auto examples = settings_examples(text);
  ASSERT_FALSE(examples.empty()) << "the README shows no TOLVARE.CFG";
  for (const CommandStep& step : compose(examples.front())) {
    EXPECT_NE(text.find(as_cell(step.line)), std::string::npos)
        << "the README does not show " << step.line;
  }
}

TEST(Readme, EveryExampleKeepsItsLinesShortEnough) {
  for (const auto& example : settings_examples(readme())) {
    for (const CommandStep& step : compose(example)) {
      EXPECT_LE(step.line.size(), kLongestCommandLine)
          << "with archiver directory " << example[3] << ": " << step.line;
    }
  }
}

}  // namespace
}  // namespace tolvare

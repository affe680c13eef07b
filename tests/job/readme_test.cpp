// The README's examples agree with the program: the command lines it shows
// for its example board are the ones the program composes, with their
// lengths, no TOLVARE.CFG it shows makes a line the runner refuses, and its
// table of what a line's command status becomes is the program's.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_lines.h"
#include "command_runner.h"
#include "command_status.h"
#include "notice.h"
#include "subprocess.h"

namespace tolvare {
namespace {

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
  TextSpace text;
  const Settings s{v[0], v[1], v[2], v[3], v[4]};
  return compose_command_steps(text, s, kArchiveComment, compose_erase_old_archive(text, s));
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
      EXPECT_LE(step.line.size(), kMaxCommandLine)
          << "with archiver directory " << example[3] << ": " << step.line;
    }
  }
}

// The table's rows: "| status | lines | error | cause |". A status is a
// number or "128 + N"; the lines name which kinds of line the row is for.
TEST(Readme, ListsWhatEachCommandStatusBecomes) {
  const std::string text = readme();
  const std::string header = "| Command's status | Line | Error | Cause line says |";
  std::size_t at = text.find(header);
  ASSERT_NE(at, std::string::npos) << "no table of command statuses";
  std::istringstream rows(text.substr(at));
  std::string row;
  std::getline(rows, row);  // the header
  std::getline(rows, row);  // its rule
  const std::pair<const char*, std::vector<LineKind>> kinds_of_lines[] = {
      {"any", {LineKind::kErase, LineKind::kArchiver, LineKind::kArchiverMayFindNone}},
      {"1, 6", {LineKind::kErase}},
      {"2 to 5", {LineKind::kArchiver, LineKind::kArchiverMayFindNone}},
      {"2, 5", {LineKind::kArchiver}},
      {"3, 4", {LineKind::kArchiverMayFindNone}},
  };
  std::vector<int> archiver_statuses;
  while (std::getline(rows, row) && row.starts_with("| ")) {
    std::vector<std::string> cells;
    std::istringstream split(row.substr(2));
    for (std::string cell; std::getline(split, cell, '|');) {
      cells.push_back(
          cell.substr(0, cell.find_last_not_of(' ') + 1).substr(cell.find_first_not_of(' ')));
    }
    ASSERT_GE(cells.size(), 3u) << row;
    int status = 0;
    int offset = 0;
    if (cells[0].starts_with("128 + ")) {
      if (std::sscanf(cells[0].c_str(), "128 + %d", &offset) != 1) continue;  // "any other N"
      status = 128 + offset;
    } else if (std::sscanf(cells[0].c_str(), "%d", &status) != 1) {
      continue;  // "any other": the default, which no number names
    }
    const int error = cells[2] == "none" ? 0 : std::stoi(cells[2]);
    bool known = false;
    for (const auto& [lines, kinds] : kinds_of_lines) {
      if (!cells[1].starts_with(lines)) continue;
      known = true;
      for (LineKind kind : kinds) {
        const std::optional<LineFailure> failure = judge_status(kind, status);
        EXPECT_EQ(failure ? failure->error : 0, error) << row;
      }
    }
    EXPECT_TRUE(known) << "lines not understood: " << row;
    if (cells[1].starts_with("2")) archiver_statuses.push_back(status);
  }
  // Every status the archiver documents has its row.
  for (int status : {1, 2, 12, 14, 16, 18}) {
    EXPECT_NE(std::find(archiver_statuses.begin(), archiver_statuses.end(), status),
              archiver_statuses.end())
        << "no row for the archiver's status " << status;
  }
}

}  // namespace
}  // namespace tolvare

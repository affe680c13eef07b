#include "command_line.h"

#include <algorithm>

#include "ascii.h"

namespace tolvare {
namespace {

constexpr std::string_view kRemark = "REM";

bool ends_name(char c) { return is_blank(c) || c == '<' || c == '>' || c == '|'; }

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

// Whether the line's first word, ended also by a sign, is REM.
bool is_remark(std::string_view line) {
  std::size_t start = skip_blanks(line, 0);
  std::size_t end = start;
  while (end < line.size() && !ends_name(line[end])) ++end;
  std::string_view word = line.substr(start, end - start);
  return same_ignoring_case(word, kRemark);
}

// Parses one command, `part`, which holds no `|`. False on a sign without a
// name.
bool parse_command(std::string_view part, Command& command) {
  std::size_t at = 0;
  while (at < part.size()) {
    char c = part[at];
    if (c != '<' && c != '>') {
      command.text += c;
      ++at;
      continue;
    }
    bool append = c == '>' && at + 1 < part.size() && part[at + 1] == '>';
    at = skip_blanks(part, at + (append ? 2 : 1));
    std::size_t end = at;
    while (end < part.size() && !ends_name(part[end])) ++end;
    if (end == at) return false;
    std::string name(part.substr(at, end - at));
    if (c == '<') {
      command.redirections.input = std::move(name);
    } else {
      command.redirections.output = std::move(name);
      command.redirections.append = append;
    }
    at = end;
  }
  return true;
}

}  // namespace

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool all_blank(std::string_view text) { return std::all_of(text.begin(), text.end(), is_blank); }

std::optional<Pipeline> parse_command_line(std::string_view line) {
  if (is_remark(line)) return Pipeline{Command{std::string(line), {}}};
  Pipeline pipeline;
  std::size_t start = 0;
  for (;;) {
    std::size_t bar = line.find('|', start);
    std::string_view part = line.substr(start, bar == std::string_view::npos ? bar : bar - start);
    Command command;
    if (!parse_command(part, command)) return std::nullopt;
    pipeline.push_back(std::move(command));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (pipeline.size() > 1) {
    for (const Command& command : pipeline) {
      if (all_blank(command.text)) return std::nullopt;
    }
  }
  return pipeline;
}

std::string_view command_word(std::string_view text) {
  std::size_t start = skip_blanks(text, 0);
  std::size_t end = start;
  while (end < text.size() && !is_blank(text[end])) ++end;
  return text.substr(start, end - start);
}

std::string_view after_command_word(std::string_view text) {
  std::string_view word = command_word(text);
  return text.substr(static_cast<std::size_t>(word.data() - text.data()) + word.size());
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  for (;;) {
    at = skip_blanks(text, at);
    if (at == text.size()) return words;
    std::string word;
    bool quoted = false;
    for (; at < text.size() && (quoted || !is_blank(text[at])); ++at) {
      if (text[at] == '"') {
        quoted = !quoted;
      } else {
        word += text[at];
      }
    }
    words.push_back(std::move(word));
  }
}

}  // namespace tolvare

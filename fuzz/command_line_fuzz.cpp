// The interpreter's line parser on arbitrary lines. A line that parses must
// give one command per `|` (a remark: the whole line as one command), texts
// free of the signs, names that are whole words; writing the commands back
// in the plainest form must parse to the same commands. The word splitter
// and the command word are run on every text as well.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "command_line.h"

using namespace tolvare;

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_rem(std::string_view word) {
  return word.size() == 3 && upper(word[0]) == 'R' && upper(word[1]) == 'E' &&
         upper(word[2]) == 'M';
}

bool good_name(const std::optional<std::string>& name) {
  return !name || (!name->empty() && name->find_first_of(" \t<>|") == std::string::npos);
}

std::string written_back(const Pipeline& pipeline) {
  std::string line;
  for (const Command& command : pipeline) {
    if (!line.empty()) line += '|';
    line += command.text;
    if (command.redirections.input) line += "<" + *command.redirections.input;
    if (command.redirections.output) {
      line += (command.redirections.append ? ">>" : ">") + *command.redirections.output;
    }
  }
  return line;
}

void check_words(std::string_view text) {
  std::string_view word = command_word(text);
  std::string_view rest = after_command_word(text);
  if (word.find_first_of(" \t") != std::string_view::npos) std::abort();
  if (!text.ends_with(rest) ||
      text.substr(0, text.size() - rest.size()).find(word) == std::string_view::npos) {
    std::abort();
  }
  for (const std::string& w : split_words(text)) {
    if (w.find('"') != std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  check_words(line);
  std::optional<Pipeline> pipeline = parse_command_line(line);
  if (!pipeline) return 0;
  if (pipeline->empty()) std::abort();
  if (pipeline->size() == 1 && (*pipeline)[0].text == line) return 0;  // a remark, or no signs

  std::size_t bars = 0;
  for (char c : line) bars += c == '|';
  if (pipeline->size() != bars + 1) std::abort();
  for (const Command& command : *pipeline) {
    if (command.text.find_first_of("<>|") != std::string::npos) std::abort();
    if (!good_name(command.redirections.input) || !good_name(command.redirections.output))
      std::abort();
    check_words(command.text);
  }
  const std::string again = written_back(*pipeline);
  if (is_rem(command_word((*pipeline)[0].text))) return 0;  // written back, it would be a remark
  if (parse_command_line(again) != pipeline) std::abort();
  return 0;
}

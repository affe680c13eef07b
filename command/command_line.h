// Command lines in the DOS interpreter's syntax, taken apart.
//
// A line is one or more commands joined by `|`. Each command may carry
// `<NAME`, `>NAME` and `>>NAME` anywhere in it, with or without blanks
// around the sign; the name ends at a blank, a tab, `<`, `>` or `|`, and the
// last redirection of a stream wins. What is left of the command, with the
// redirections cut out and everything else kept as written, is its text.
// Nothing else is special: no quoting protects a sign, and `;`, `&`, `$`,
// backquotes and wildcards are ordinary characters. A line whose first word
// is REM is a remark as a whole: its signs are text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvare {

struct Redirections {
  std::optional<std::string> input;   // <NAME
  std::optional<std::string> output;  // >NAME or >>NAME
  bool append = false;                // the output redirection that won was >>

  bool operator==(const Redirections&) const = default;
};

struct Command {
  std::string text;  // the command without its redirections
  Redirections redirections;

  bool operator==(const Command&) const = default;
};

using Pipeline = std::vector<Command>;

// The commands of `line`, left to right; a blank line is one blank command.
// nullopt for a syntax error: a sign with no name after it, or a blank
// command on either side of a `|`.
std::optional<Pipeline> parse_command_line(std::string_view line);

bool is_blank(char c);  // a blank or a tab
// Whether `text` holds nothing but blanks and tabs (or nothing at all).
bool all_blank(std::string_view text);

// The command word of `text`: from its first non-blank character up to the
// next blank or tab.
std::string_view command_word(std::string_view text);

// What follows the command word, from the first character after it.
std::string_view after_command_word(std::string_view text);

// `text` split into words at blanks and tabs. Double quotes group what lies
// between them into one word and are removed; nothing else is special.
std::vector<std::string> split_words(std::string_view text);

}  // namespace tolvare

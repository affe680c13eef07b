#include "builtin_commands.h"

#include <algorithm>
#include <optional>
#include <string>

#include "ascii.h"
#include "command_line.h"
#include "erase.h"
#include "interpreter_messages.h"
#include "standard_streams.h"

namespace tolvare {
namespace {

struct BuiltinWord {
  std::string_view word;
  Builtin builtin;
};
constexpr BuiltinWord kBuiltins[] = {
    {"ECHO", Builtin::kEcho},  {"ERASE", Builtin::kErase}, {"DEL", Builtin::kErase},
    {"REM", Builtin::kRemark}, {"EXIT", Builtin::kExit},
};

constexpr std::string_view kEcho = "ECHO";

bool same_word(std::string_view written, std::string_view word) {
  return same_ignoring_case(written, word);
}

// "ECHO." and "ECHO.text": the word runs into the dot.
bool is_echo_dot(std::string_view word) {
  return word.size() > kEcho.size() && word[kEcho.size()] == '.' &&
         same_word(word.substr(0, kEcho.size()), kEcho);
}

std::string_view trimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

int echo(ShellSystem& system, std::string_view text, const Streams& streams, Session& session) {
  std::optional<std::string> output = echo_output(text, session);
  if (!output) return 0;
  int error = system.write(streams.output, *output);
  if (error == 0) return 0;
  report(system, streams.error, {kEcho, error});
  return 1;
}

}  // namespace

Builtin builtin_of(std::string_view text) {
  std::string_view word = command_word(text);
  if (word.empty()) return Builtin::kBlank;
  if (is_echo_dot(word)) return Builtin::kEcho;
  for (const BuiltinWord& entry : kBuiltins) {
    if (same_word(word, entry.word)) return entry.builtin;
  }
  return Builtin::kNone;
}

std::optional<std::string> echo_output(std::string_view text, Session& session) {
  std::string_view word = command_word(text);
  std::string_view rest = after_command_word(text);
  std::string line;
  if (is_echo_dot(word)) {
    line = std::string(word.substr(kEcho.size() + 1)) + std::string(rest);
  } else if (all_blank(rest)) {
    line = session.echo_on ? messages::kEchoIsOn : messages::kEchoIsOff;
  } else if (same_word(trimmed(rest), "ON") || same_word(trimmed(rest), "OFF")) {
    session.echo_on = same_word(trimmed(rest), "ON");
    return std::nullopt;
  } else {
    line = rest.substr(1);
  }
  line += kLineEnd;
  return line;
}

int run_builtin(ShellSystem& system, Builtin builtin, std::string_view text, const Streams& streams,
                Session& session) {
  switch (builtin) {
    case Builtin::kEcho:
      return echo(system, text, streams, session);
    case Builtin::kErase:
      return erase_files(system, after_command_word(text), streams);
    case Builtin::kExit:
      session.exit_requested = true;
      return session.last_status;
    case Builtin::kNone:
    case Builtin::kBlank:
    case Builtin::kRemark:
      break;
  }
  return 0;
}

}  // namespace tolvare

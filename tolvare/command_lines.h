// The six archive command lines, each paired with the progress message the
// console shows before it.
//
// A line is the plain concatenation of settings values and fixed pieces:
// nothing is added, trimmed, quoted or tested. The first line is composed on
// its own (while the notice file is still open and empty), the other five
// together once the notice has been written. Each line is one text value
// of `text`.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "command_status.h"
#include "settings.h"
#include "text_value.h"

namespace tolvare {

struct CommandStep {
  Text line;
  std::optional<std::string_view> progress;  // none: runs straight after the one before
  LineKind kind = LineKind::kArchiver;       // how its command's status is judged
};

using CommandSteps = std::array<CommandStep, 6>;

// Line 1: erase the old archive.
Text compose_erase_old_archive(TextSpace& text, const Settings& settings);

// Lines 2 to 6, after `erase_old_archive`, with their messages.
CommandSteps compose_command_steps(TextSpace& text, const Settings& settings,
                                   std::string_view archive_comment, Text erase_old_archive);

}  // namespace tolvare

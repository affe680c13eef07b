#include "command_lines.h"

#include <vector>

#include "call_site.h"

namespace tolvare {
namespace {

// An archiver line: `before` (what feeds the archiver's input), the call of
// the archiver to add to the archive, then `arguments`; one text value.
Text archiver_line(TextSpace& text, const Settings& s,
                   std::initializer_list<std::string_view> before,
                   std::initializer_list<std::string_view> arguments) {
  std::vector<std::string_view> pieces(before);
  pieces.insert(pieces.end(),
                {s.archiver_dir, "\\PKZIP ", s.output_dir, "\\", s.archive_base, " -A "});
  pieces.insert(pieces.end(), arguments);
  return text.join(pieces);
}

}  // namespace

Text compose_erase_old_archive(TextSpace& text, const Settings& s) {
  at(Site::kComposeLine1);
  return text.join({"ERASE ", s.output_dir, "\\", s.archive_base, ".ZIP >NUL"});
}

CommandSteps compose_command_steps(TextSpace& text, const Settings& s,
                                   std::string_view archive_comment, Text erase_old_archive) {
  CommandSteps steps;
  steps[0] = {std::move(erase_old_archive), "Housekeeping...", LineKind::kErase};

  at(Site::kComposeLine2);
  steps[1] = {archiver_line(text, s, {},
                            {s.bulletin_dir, "\\BULLETIN.CLR ", s.bulletin_dir, "\\BULLETIN.BBS"}),
              "ZIPping bulletins menu..."};

  at(Site::kComposeLine3);
  steps[2] = {archiver_line(text, s, {}, {s.bulletin_dir, "\\BULLET*.BBS -XBULLETIN.BBS"}),
              "Adding ASCII bulletins...", LineKind::kArchiverMayFindNone};

  at(Site::kComposeLine4);
  steps[3] = {archiver_line(text, s, {"ECHO ", archive_comment, "|"},
                            {s.bulletin_dir, "\\BULLET*.CLR -XBULLETIN.CLR -Z"}),
              "Adding comment, and adding ANSI bulletins...", LineKind::kArchiverMayFindNone};

  at(Site::kComposeLine5);
  steps[4] = {archiver_line(text, s, {}, {s.output_dir, "\\README.NOW"}), "Adding README.NOW..."};

  at(Site::kComposeLine6);
  steps[5] = {text.join({"ERASE ", s.output_dir, "\\README.NOW >NUL"}), std::nullopt,
              LineKind::kErase};
  return steps;
}

}  // namespace tolvare

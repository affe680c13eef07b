#include "command_lines.h"

#include "call_site.h"

namespace tolvare {

Text compose_erase_old_archive(const Settings& s) {
  at(Site::kComposeLine1);
  return join({"ERASE ", s.output_dir, "\\", s.archive_base, ".ZIP >NUL"});
}

CommandSteps compose_command_steps(const Settings& s, std::string_view archive_comment,
                                   Text erase_old_archive) {
  CommandSteps steps;
  steps[0] = {std::move(erase_old_archive), "Housekeeping...", LineKind::kErase};

  at(Site::kComposeLine2);
  steps[1] = {join({s.archiver_dir, "\\PKZIP ", s.output_dir, "\\", s.archive_base, " -A ",
                    s.bulletin_dir, "\\BULLETIN.CLR ", s.bulletin_dir, "\\BULLETIN.BBS"}),
              "ZIPping bulletins menu..."};

  at(Site::kComposeLine3);
  steps[2] = {join({s.archiver_dir, "\\PKZIP ", s.output_dir, "\\", s.archive_base, " -A ",
                    s.bulletin_dir, "\\BULLET*.BBS -XBULLETIN.BBS"}),
              "Adding ASCII bulletins...", LineKind::kArchiverMayFindNone};

  at(Site::kComposeLine4);
  steps[3] = {join({"ECHO ", archive_comment, "|", s.archiver_dir, "\\PKZIP ", s.output_dir, "\\",
                    s.archive_base, " -A ", s.bulletin_dir, "\\BULLET*.CLR -XBULLETIN.CLR -Z"}),
              "Adding comment, and adding ANSI bulletins...", LineKind::kArchiverMayFindNone};

  at(Site::kComposeLine5);
  steps[4] = {join({s.archiver_dir, "\\PKZIP ", s.output_dir, "\\", s.archive_base, " -A ",
                    s.output_dir, "\\README.NOW"}),
              "Adding README.NOW..."};

  at(Site::kComposeLine6);
  steps[5] = {join({"ERASE ", s.output_dir, "\\README.NOW >NUL"}), std::nullopt, LineKind::kErase};
  return steps;
}

}  // namespace tolvare

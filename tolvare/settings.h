// The settings file TOLVARE.CFG: the run's whole configuration.
//
// Five lines, read in file order from TOLVARE.CFG in the current directory,
// each kept exactly as read: nothing trimmed, checked or completed.
#pragma once

#include "services.h"
#include "text_value.h"

namespace tolvare {

struct Settings {
  Text board_name;
  Text bulletin_dir;
  Text output_dir;
  Text archiver_dir;
  Text archive_base;

  bool operator==(const Settings&) const = default;
};

// One run at a time per board: holds a lock tied to TOLVARE.CFG until the
// process ends, after a console line that says so when another run holds
// it and this one has to wait.
void wait_for_other_runs(Services& services);

// Reads TOLVARE.CFG on channel 1 and closes it again. A file that ends
// before its fifth line is 62, and the cause says whether its line ends are
// LF alone; one whose five lines do not end within the bytes that every
// valid one's do (32,760) is refused with 5 once that many are read.
Settings read_settings(Services& services);

// Refuses, with "Bad file name" (64), a directory or an archive name that
// holds a wildcard (`*`, `?`), a redirection or pipe (`<`, `>`, `|`) or a
// double quote: the command lines would erase more than the old archive,
// run and create what the name spells, or split the archiver's arguments;
// and one with a blank (space or tab) before or after it, which the
// command lines would take for a separator. Refuses as well an archive name
// whose last component has an extension (a dot): the archiver would write
// that name itself while line 1 erases the name with ".ZIP" added. Blanks
// within a name, empty values and everything else stand.
void check_setting_names(const Settings& settings);

}  // namespace tolvare

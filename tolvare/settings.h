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

// Reads TOLVARE.CFG on channel 1 and closes it again.
Settings read_settings(Services& services);

}  // namespace tolvare

// The names a night resolves, held to the shared-host rule (shared_host.h)
// before anything is written or run: the bulletin menu and the bulletins,
// the archiver, the archive and README.NOW, and the directories on their
// way. So another user's link or twin stops the run at 0001:0009, with
// the entry, its owner and what to do on standard error, and yesterday's
// archive is never erased for it. What the rule does not refuse is left to
// the steps that meet it, as before: a missing bulletin, a link of the
// operator's own that leads nowhere.
#pragma once

#include "file_system.h"
#include "settings.h"

namespace tolvare {

void check_board_names(FileSystem& system, const Settings& settings);

}  // namespace tolvare

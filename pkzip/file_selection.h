// Which files an archiver run adds.
//
// Each file argument is a DOS-style name. A name whose last component holds
// `*` or `?` is a pattern, matched (case ignored) against the regular files
// of its directory, which are taken in byte order of name; any other name
// is that one file, found as the DOS-names module finds it. Then:
//   - files whose name matches a -X name are left out;
//   - the archive itself is left out;
//   - every file goes in under its own name without a directory, so a
//     second file whose entry name (see to_entry_name) is one already chosen
//     (case ignored) is left out with a warning: the first one named wins.
// A pattern that matches nothing gets a warning and the run goes on with
// the others. So does a file named one by one that is missing, or is no
// regular file (a directory, a FIFO, a device), and a file or directory
// that cannot be looked at (a link that loops, a directory that cannot be
// read): these also mark the run as one that left files out. A name that
// is not a valid DOS name ends the run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archiver_system.h"
#include "pkzip_options.h"
#include "pkzip_status.h"

namespace tolvare {

struct ChosenFile {
  std::string path;  // where it is
  std::string name;  // the entry's name: the file's own
  FileFacts facts;
  // Its directory may be written in by others: what is read must be the
  // file chosen (shared_host.h).
  bool in_shared_directory = false;
};

struct Selection {
  std::vector<ChosenFile> files;
  std::vector<std::string> warnings;            // messages, without the program name
  bool some_left_out = false;                   // a file named or looked at could not be taken
  PkzipResult result = PkzipResult::success();  // fails when the run ends
};

// `archive`: the archive's facts when it exists, to leave it out.
Selection choose_files(const PkzipRequest& request, const std::optional<FileFacts>& archive,
                       const ArchiverSystem& system);

}  // namespace tolvare

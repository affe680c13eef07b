// The operator's state directory: ${XDG_STATE_HOME:-$HOME/.local/state}/tolvare.
//
// What a night must find again after it was killed outright (the record of
// its kept archive) and the lock of each archive live here, where only the
// user who runs the tool writes. The directory passes the checks ssh makes
// of ~/.ssh, as the stream cache's do: a directory of the user's own that
// no one else may write (made with mode 0700 where missing), opened without
// following a symbolic link, and every file in it is then read, written and
// removed through the open directory. It is opened and checked anew for
// each use, so that between uses it takes no descriptor. Only the root above it
// (XDG_STATE_HOME, or ~/.local/state) may be a link or a shared directory.
// An XDG_STATE_HOME that is empty or no absolute path counts as unset.
//
// It is optional: a directory that fails the checks or cannot be made is
// not used, without a message, and the night goes on without it (see
// kept_archive.h for what that costs).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "file_system.h"

namespace tolvare {

class StateDirectory {
 public:
  // The state directory when it passes the checks; nullopt when it cannot
  // be used.
  static std::optional<StateDirectory> open(FileSystem& system);

  // The small file `name`: nullopt when it is missing, no plain file of the
  // user's own, or larger than any the tool writes.
  std::optional<std::string> read(const std::string& name);
  // Puts `bytes` in place as `name`, whole and durable; false when it could
  // not.
  bool write(const std::string& name, std::string_view bytes);
  void remove(const std::string& name);
  // Takes the lock tied to `name`, as FileSystem::lock_in_until_exit does.
  int lock(const std::string& name, bool wait);

 private:
  StateDirectory(FileSystem& system, std::string home) : system_(&system), home_(std::move(home)) {}

  std::optional<FileSystem::Handle> open_checked();

  FileSystem* system_;
  std::string home_;  // the directory above it
};

}  // namespace tolvare

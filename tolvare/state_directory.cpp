#include "state_directory.h"

#include <cerrno>

#include "xdg_home.h"

namespace tolvare {
namespace {

constexpr std::string_view kOwnName = "tolvare";
// No file of the tool's in the directory comes near it.
constexpr std::size_t kLargestFile = 4096;

// ${XDG_STATE_HOME:-$HOME/.local/state} (xdg_home.h).
std::optional<std::string> state_home(FileSystem& system) {
  return xdg_home([&system](const std::string& name) { return system.environment_variable(name); },
                  "XDG_STATE_HOME", ".local/state");
}

}  // namespace

std::optional<StateDirectory> StateDirectory::open(FileSystem& system) {
  const std::optional<std::string> home = state_home(system);
  if (!home || system.make_directories(*home) != 0) return std::nullopt;
  StateDirectory state(system, *home);
  const std::optional<FileSystem::Handle> dir = state.open_checked();
  if (!dir) return std::nullopt;
  system.close_directory(*dir);
  return state;
}

// Opened for each use, so that between uses it takes no descriptor.
std::optional<FileSystem::Handle> StateDirectory::open_checked() {
  FileSystem::Handle dir = -1;
  if (system_->open_own_directory(home_, std::string(kOwnName), dir) != 0) return std::nullopt;
  FileFacts facts;
  if (system_->facts_of(dir, facts) == 0 && facts.directory && facts.owned &&
      (facts.mode & 022) == 0) {
    return dir;
  }
  system_->close_directory(dir);
  return std::nullopt;
}

std::optional<std::string> StateDirectory::read(const std::string& name) {
  const std::optional<FileSystem::Handle> dir = open_checked();
  if (!dir) return std::nullopt;
  std::string bytes;
  FileFacts facts;
  const int error = system_->read_file_in(*dir, name, kLargestFile, bytes, facts);
  system_->close_directory(*dir);
  if (error != 0 || !facts.owned) return std::nullopt;
  return bytes;
}

bool StateDirectory::write(const std::string& name, std::string_view bytes) {
  const std::optional<FileSystem::Handle> dir = open_checked();
  if (!dir) return false;
  const int error = system_->write_file_in(*dir, name, bytes);
  system_->close_directory(*dir);
  return error == 0;
}

void StateDirectory::remove(const std::string& name) {
  const std::optional<FileSystem::Handle> dir = open_checked();
  if (!dir) return;
  system_->remove_in(*dir, name);
  system_->close_directory(*dir);
}

int StateDirectory::lock(const std::string& name, bool wait) {
  const std::optional<FileSystem::Handle> dir = open_checked();
  if (!dir) return ENOENT;
  const int error = system_->lock_in_until_exit(*dir, name, wait);
  system_->close_directory(*dir);
  return error;
}

}  // namespace tolvare

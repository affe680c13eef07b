#include "settings.h"

#include "call_site.h"

namespace tolvare {
namespace {

constexpr std::string_view kSettingsName = "TOLVARE.CFG";
constexpr int kChannel = 1;

}  // namespace

Settings read_settings(Services& services) {
  TextFiles& files = services.files;
  at(Site::kOpenSettings);
  files.open_for_reading(kSettingsName, kChannel);
  Settings settings;
  at(Site::kReadBoardName);
  settings.board_name = files.read_line(kChannel);
  at(Site::kReadBulletinDir);
  settings.bulletin_dir = files.read_line(kChannel);
  at(Site::kReadOutputDir);
  settings.output_dir = files.read_line(kChannel);
  at(Site::kReadArchiverDir);
  settings.archiver_dir = files.read_line(kChannel);
  at(Site::kReadArchiveBase);
  settings.archive_base = files.read_line(kChannel);
  at(Site::kCloseSettings);
  files.close_file(kChannel);
  return settings;
}

}  // namespace tolvare

#include "settings.h"

#include "call_site.h"
#include "run_error.h"

namespace tolvare {
namespace {

constexpr std::string_view kSettingsName = "TOLVARE.CFG";
constexpr int kChannel = 1;
constexpr std::string_view kWaiting =
    "Another run of TOLVARE is packing this board: waiting for it to end...";
// What would make the interpreter match, redirect or pipe, or split the
// archiver's arguments.
constexpr std::string_view kRefusedInNames = "*?<>|\"";

// The archiver adds ".ZIP" to the name of its archive only when the name's
// last component holds no dot (pkzip_options.h), while line 1 always
// erases archive_base + ".ZIP".
bool has_extension(std::string_view archive_base) {
  const std::size_t separator = archive_base.find_last_of("\\/");
  const std::string_view last =
      separator == std::string_view::npos ? archive_base : archive_base.substr(separator + 1);
  return last.find('.') != std::string_view::npos;
}

}  // namespace

void wait_for_other_runs(Services& services) {
  at(Site::kWaitForOtherRun);
  if (services.files.lock_until_exit(kSettingsName, false)) return;
  services.console.show_line(kWaiting);
  services.files.lock_until_exit(kSettingsName, true);
}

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

void check_setting_names(const Settings& settings) {
  at(Site::kCheckNames);
  for (const Text* name : {&settings.bulletin_dir, &settings.output_dir, &settings.archiver_dir,
                           &settings.archive_base}) {
    const std::size_t refused = name->find_first_of(kRefusedInNames);
    if (refused != Text::npos) {
      raise_error(kBadFileName, "\"" + std::string(*name) + "\" holds " + (*name)[refused] +
                                    ", which no directory or archive name in TOLVARE.CFG may hold");
    }
  }
  if (has_extension(settings.archive_base)) {
    const std::string base(settings.archive_base);
    raise_error(kBadFileName,
                "the archive name \"" + base + "\" has an extension: line 1 erases " + base +
                    ".ZIP while the archiver writes " + base +
                    ", so last night's archive would never be erased; name it without one");
  }
}

}  // namespace tolvare

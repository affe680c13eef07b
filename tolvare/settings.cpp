#include "settings.h"

#include <iterator>
#include <string>

#include "call_site.h"
#include "command_runner.h"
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

// The five lines of every valid TOLVARE.CFG end within this many bytes: a
// board name of at most 32,705 characters (notice line 3 adds 62 to it, and
// a text holds at most 32,767), four names of at most 45 together (command
// line 4 adds 79 to them, and a command line holds at most 124), and CR LF
// after each line. NUL bytes, which reading drops, count too, so that a
// file of nothing but NULs is refused once that many have been read.
constexpr std::size_t kNoticeLineAroundBoardName = 62;
constexpr std::size_t kLine4AroundNames = 79;
constexpr std::size_t kLongestSettings = (kMaxTextLength - kNoticeLineAroundBoardName) +
                                         (kMaxCommandLine - kLine4AroundNames) + std::size_t{5} * 2;
static_assert(kMaxTextLength - kNoticeLineAroundBoardName == 32705);
static_assert(kMaxCommandLine - kLine4AroundNames == 45);
static_assert(kLongestSettings == 32760);
constexpr std::string_view kTooLarge =
    "the five lines of every valid TOLVARE.CFG end within its first 32,760 bytes (no board name "
    "can pass 32,705 characters, nor the four names 45 together; CR LF after each; NUL bytes "
    "count), and this file's do not";

constexpr std::string_view kFieldNames[] = {"board name", "bulletin directory", "output directory",
                                            "archiver directory", "archive name"};

// Why line `index` (0 for line 1) is missing: line ends of LF alone, which
// end no line, or too few lines.
std::string missing_line(int index, bool line_feeds) {
  if (line_feeds) {
    return "TOLVARE.CFG has LF line ends, and a line ends only at CR LF (or CR), so it reads as "
           "fewer than five lines; write it with CR LF line ends, for instance with sed -i "
           "'s/\\r*$/\\r/' TOLVARE.CFG";
  }
  return "TOLVARE.CFG ends before line " + std::to_string(index + 1) + " (" +
         std::string(kFieldNames[index]) + "); it needs five lines: board name, bulletin " +
         "directory, output directory, archiver directory, archive name";
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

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
  files.open_for_reading(kSettingsName, kChannel, TextFiles::ReadLimit{kLongestSettings, kTooLarge},
                         NameUse::kSettings);
  Settings settings;
  Text* const fields[] = {&settings.board_name, &settings.bulletin_dir, &settings.output_dir,
                          &settings.archiver_dir, &settings.archive_base};
  bool line_feeds = false;
  for (int k = 0; k < static_cast<int>(std::size(fields)); ++k) {
    at(nth(Site::kReadBoardName, k + 1));
    if (files.at_end(kChannel)) raise_error(kInputPastEnd, missing_line(k, line_feeds));
    *fields[k] = files.read_line(kChannel);
    line_feeds = line_feeds || fields[k]->find('\n') != Text::npos;
  }
  at(Site::kCloseSettings);
  files.close_file(kChannel);
  return settings;
}

void check_setting_names(const Settings& settings) {
  at(Site::kCheckNames);
  const Text* const names[] = {&settings.bulletin_dir, &settings.output_dir, &settings.archiver_dir,
                               &settings.archive_base};
  for (int k = 0; k < static_cast<int>(std::size(names)); ++k) {
    const Text& name = *names[k];
    const std::string line = "line " + std::to_string(k + 2) + " of TOLVARE.CFG (" +
                             std::string(kFieldNames[k + 1]) + ")";
    const std::size_t refused = name.find_first_of(kRefusedInNames);
    if (refused != Text::npos) {
      raise_error(kBadFileName, line + ", \"" + name + "\", holds " + name[refused] +
                                    ", which no directory or archive name in TOLVARE.CFG may hold");
    }
    if (!name.empty() && (is_blank(name.front()) || is_blank(name.back()))) {
      raise_error(kBadFileName, line + ", \"" + name + "\", has a blank " +
                                    (is_blank(name.front()) ? "before" : "after") +
                                    " the name, which the command lines would take for a "
                                    "separator: remove it");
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

#include "run.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "board_names.h"
#include "call_site.h"
#include "command_lines.h"
#include "command_status.h"
#include "kept_archive.h"
#include "notice.h"
#include "run_end.h"
#include "run_error.h"
#include "settings.h"

namespace tolvare {
namespace {

constexpr std::array<std::string_view, 4> kBanner = {"", "TOLVARE  v1.0", "By:Karvith Software",
                                                     ""};

void show_banner(Console& console) {
  at(Site::kShowBanner);
  for (std::string_view line : kBanner) console.show_line(line);
}

// The line that adds README.NOW: once it has run, the new archive is whole.
constexpr int kLastArchiverLine = 5;

// Every line is checked before the first one runs, so that a line that is
// too long stops the run before line 1 has erased the old archive.
void check_line_lengths(const CommandSteps& steps) {
  for (int k = 1; k <= static_cast<int>(steps.size()); ++k) {
    const std::size_t length = steps[k - 1].line.size();
    if (length <= kMaxCommandLine) continue;
    at(nth(Site::kComposeLine1, k));
    raise_error(kIllegalFunctionCall,
                "command line " + std::to_string(k) + " is " + std::to_string(length) +
                    " characters, " + std::to_string(length - kMaxCommandLine) +
                    " over the limit of " + std::to_string(kMaxCommandLine) +
                    ": shorter (relative) directories in TOLVARE.CFG keep it within");
  }
}

// The archiver's name as the interpreter looks it up: the archiver
// directory and "\PKZIP", after the current directory when it is relative.
std::string archiver_name(Services& services, const Settings& settings) {
  std::string name = settings.archiver_dir + "\\PKZIP";
  NameLookup& names = services.files.file_system().names();
  const bool rooted = name.front() == '\\' || name.front() == '/';
  const bool drive = names.has_drives() && name.size() > 1 && name[1] == ':';
  if (rooted || drive) return name;
  const std::optional<std::string> current = names.current_directory();
  return current ? *current + "\\" + name : name;
}

void run_steps(Services& services, const CommandSteps& steps, KeptArchive& kept,
               const std::string& archiver) {
  for (int k = 1; k <= static_cast<int>(steps.size()); ++k) {
    const CommandStep& step = steps[k - 1];
    if (step.progress) {
      at(nth(Site::kShowProgress1, k));
      services.console.show_line("");
      services.console.show_line(*step.progress);
    }
    if (k == kLastArchiverLine) kept.before_line_five();
    at(nth(Site::kRunLine1, k));
    const int status = services.runner.run_command(step.line);
    if (std::optional<LineFailure> failure = judge_status(step.kind, status, archiver)) {
      raise_error(failure->error, std::move(failure->cause));
    }
    if (k == kLastArchiverLine) kept.release();
  }
}

void run_sequence(Services& services, KeptArchive& kept) {
  show_banner(services.console);
  wait_for_other_runs(services);
  const Settings settings = read_settings(services);
  check_setting_names(settings);
  check_board_names(services.files.file_system(), settings);
  kept.lock(settings);
  const Notice notice = begin_notice_file(services, settings);
  Text erase_old_archive = compose_erase_old_archive(services.text, settings);
  finish_notice_file(services, notice);
  const CommandSteps steps = compose_command_steps(services.text, settings, notice.archive_comment,
                                                   std::move(erase_old_archive));
  check_line_lengths(steps);
  const std::string archiver = archiver_name(services, settings);
  kept.keep(settings);
  run_steps(services, steps, kept, archiver);
  at(Site::kShowDone);
  services.console.show_line("");
  services.console.show_line("DONE!!!");
}

}  // namespace

int run_tolvare(Services& services) {
  KeptArchive kept(services.console, services.files.file_system(), services.text);
  return run_guarded(
      services, [&] { run_sequence(services, kept); }, [&] { kept.put_back(); });
}

}  // namespace tolvare

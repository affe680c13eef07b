#include "run.h"

#include <array>
#include <string_view>

#include "call_site.h"
#include "command_lines.h"
#include "notice.h"
#include "run_end.h"
#include "settings.h"

namespace tolvare {
namespace {

constexpr std::array<std::string_view, 4> kBanner = {"", "TOLVARE  v1.0", "By:Karvith Software",
                                                     ""};

void show_banner(Console& console) {
  at(Site::kShowBanner);
  for (std::string_view line : kBanner) console.show_line(line);
}

void run_steps(Services& services, const CommandSteps& steps) {
  for (int k = 1; k <= static_cast<int>(steps.size()); ++k) {
    const CommandStep& step = steps[k - 1];
    if (step.progress) {
      at(nth(Site::kShowProgress1, k));
      services.console.show_line("");
      services.console.show_line(*step.progress);
    }
    at(nth(Site::kRunLine1, k));
    services.runner.run_command(step.line);
  }
}

void run_sequence(Services& services) {
  show_banner(services.console);
  wait_for_other_runs(services);
  const Settings settings = read_settings(services);
  check_setting_names(settings);
  const Notice notice = begin_notice_file(services, settings);
  Text erase_old_archive = compose_erase_old_archive(settings);
  finish_notice_file(services, notice);
  const CommandSteps steps =
      compose_command_steps(settings, notice.archive_comment, std::move(erase_old_archive));
  run_steps(services, steps);
  at(Site::kShowDone);
  services.console.show_line("");
  services.console.show_line("DONE!!!");
}

}  // namespace

int run_tolvare(Services& services) {
  return run_guarded(services, [&] { run_sequence(services); });
}

}  // namespace tolvare

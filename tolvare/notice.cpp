#include "notice.h"

#include <cstdio>

#include "call_site.h"

namespace tolvare {
namespace {

constexpr int kChannel = 1;
// The maker's own board, whose number the credit block gives.
constexpr std::string_view kTelephone = "(555) 555-0142";

}  // namespace

Notice begin_notice_file(Services& services, const Settings& settings) {
  Notice notice;
  at(Site::kFormNoticePath);
  notice.path = join({settings.output_dir, "\\README.NOW"});
  at(Site::kOpenNotice);
  services.files.open_for_writing(notice.path, kChannel);

  at(Site::kBuildNoticeLines);
  notice.archive_comment = make_text(kArchiveComment);
  notice.lines = {
      Text(),
      join({"  ", settings.archive_base,
            ".ZIP is a ZIP archive that contains all bulletins that are viewable"}),
      join({"from the bulletins menu on ", settings.board_name,
            ".  Files with the extension of .CLR"}),
      make_text("are ANSI files, and those with the extension of .BBS are ASCII files.  The file"),
      make_text("BULLETIN.CLR/BBS is a list of the bulletins.  The file(s) BULLETxx.CLR/BBS are"),
      make_text("the actual bulletins.  xx is the bulletin number.  It corresponds with the"),
      join({"number on the BULLETIN.CLR/BBS file.  This file was created ",
            date_stamp(services.clock), "!"}),
      notice.archive_comment,
      make_text("By: Karvith Software"),
      Text(),
      make_text("Karvith BBS"),
      make_text(kTelephone),
      make_text("300-2400 baud"),
  };
  return notice;
}

void finish_notice_file(Services& services, const Notice& notice) {
  at(Site::kWriteNotice);
  for (const Text& line : notice.lines) services.files.write_line(kChannel, line);
  at(Site::kCloseNotice);
  services.files.close_file(kChannel);
}

Text date_stamp(Clock& clock) {
  const Date date = clock.today();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d-%02d-%04d", date.month, date.day, date.year);
  return make_text(stamp);
}

}  // namespace tolvare

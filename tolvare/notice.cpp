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
  TextSpace& text = services.text;
  Notice notice;
  at(Site::kFormNoticePath);
  notice.path = text.join({settings.output_dir, "\\README.NOW"});
  at(Site::kOpenNotice);
  services.files.open_for_writing(notice.path, kChannel);

  at(Site::kBuildNoticeLines);
  notice.archive_comment = text.make(kArchiveComment);
  notice.lines = {
      Text(),
      text.join({"  ", settings.archive_base,
                 ".ZIP is a ZIP archive that contains all bulletins that are viewable"}),
      text.join({"from the bulletins menu on ", settings.board_name,
                 ".  Files with the extension of .CLR"}),
      text.make("are ANSI files, and those with the extension of .BBS are ASCII files.  The file"),
      text.make("BULLETIN.CLR/BBS is a list of the bulletins.  The file(s) BULLETxx.CLR/BBS are"),
      text.make("the actual bulletins.  xx is the bulletin number.  It corresponds with the"),
      text.join({"number on the BULLETIN.CLR/BBS file.  This file was created ",
                 date_stamp(services.clock, text), "!"}),
      notice.archive_comment,
      text.make("By: Karvith Software"),
      Text(),
      text.make("Karvith BBS"),
      text.make(kTelephone),
      text.make("300-2400 baud"),
  };
  return notice;
}

void finish_notice_file(Services& services, const Notice& notice) {
  at(Site::kWriteNotice);
  for (const Text& line : notice.lines) services.files.write_line(kChannel, line);
  at(Site::kCloseNotice);
  services.files.close_file(kChannel);
}

Text date_stamp(Clock& clock, TextSpace& text) {
  const Date date = clock.today();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d-%02d-%04d", date.month, date.day, date.year);
  return text.make(stamp);
}

}  // namespace tolvare

#include "app/notice.h"

namespace tolvare {

// Placeholders until the text files land.
Notice begin_notice_file(Services&, const Settings&) {
  Notice notice;
  notice.archive_comment = Text(kArchiveComment);
  return notice;
}

void finish_notice_file(Services&, const Notice&) {}

Text date_stamp(Clock&) { return Text(); }

}  // namespace tolvare

// The notice file README.NOW that travels inside the archive.
//
// begin_notice_file opens output_dir\README.NOW for writing on channel 1 and
// builds all thirteen lines (the date is read there, once); the file stays
// empty until finish_notice_file writes the lines and closes it.
#pragma once

#include <array>
#include <string_view>

#include "clock.h"
#include "services.h"
#include "settings.h"
#include "text_value.h"

namespace tolvare {

inline constexpr std::string_view kArchiveComment = "*** Made using TOLVARE V1.0 ***";

struct Notice {
  Text path;
  Text archive_comment;
  std::array<Text, 13> lines;
};

Notice begin_notice_file(Services& services, const Settings& settings);
void finish_notice_file(Services& services, const Notice& notice);

// Today's date as MM-DD-YYYY.
Text date_stamp(Clock& clock, TextSpace& text);

}  // namespace tolvare

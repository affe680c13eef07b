// What tolvare writes to standard output, spelt out once for every test that
// compares a transcript: the banner each run begins with and the one-line
// report of a numbered run-time error.
#pragma once

#include <string>
#include <string_view>

namespace tolvare::testing {

inline const std::string kBanner = "\r\nTOLVARE  v1.0\r\nBy:Karvith Software\r\n\r\n";

// The report of a numbered error: its text and the address it names, as
// four hex digits, a colon and four more ("0002:0004").
inline std::string report(std::string_view text, std::string_view where) {
  return "\r\n" + std::string(text) + " in module TOLVARE  at address " + std::string(where) +
         "\r\n";
}

}  // namespace tolvare::testing

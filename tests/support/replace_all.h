// Text with every occurrence of a placeholder replaced, for the tables of
// cases that name a scratch path or a date that is only known at run time.
#pragma once

#include <string>

namespace tolvare::testing {

// `text` with each `from` replaced by `to`, left to right; what `to` brings
// in is never searched again.
inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace tolvare::testing

// ASCII letter case, as DOS names and command words know it: only the
// letters a to z and A to Z change case; every other byte, code page 437's
// upper half included, stays as it is.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tolvare {

inline char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string ascii_upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = ascii_upper(c);
  return result;
}

inline bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_upper(x) == ascii_upper(y);
         });
}

}  // namespace tolvare

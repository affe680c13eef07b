// The line rules of read_line written out plainly, as the oracle the fuzz
// targets hold the real reader to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvare::fuzzing {

// Every line of `bytes`, in order, read until nothing is left; `ends`, when
// given, gets the offset just past each line and its line end.
inline std::vector<std::string> lines_by_the_rules(std::string_view bytes,
                                                   std::vector<std::size_t>* ends = nullptr) {
  bytes = bytes.substr(0, bytes.find('\x1A'));  // Ctrl-Z ends the data for good
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::string line;
    char before = 0;  // the byte read just before, in this line
    while (at < bytes.size()) {
      const char byte = bytes[at++];
      if (byte == '\r' && before != '\n') {
        if (at < bytes.size() && bytes[at] == '\n') ++at;
        break;
      }
      if (byte != '\0') line += byte;
      before = byte;
    }
    lines.push_back(line);
    if (ends) ends->push_back(at);
  }
  return lines;
}

}  // namespace tolvare::fuzzing

// read_line on arbitrary bytes: it must give exactly the lines of the line
// rules, then error 62; or stop early with 5 at a line too long for a text
// value, or 14 at a line that does not fit in the text space left.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "line_rules.h"
#include "memory_files.h"
#include "run_error.h"
#include "text_files.h"
#include "text_value.h"

using namespace tolvare;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> expected = fuzzing::lines_by_the_rules(bytes);
  fuzzing::MemoryFiles system({{"IN.TXT", bytes}});
  TextSpace text;
  TextFiles files(system, text);
  files.open_for_reading("IN.TXT", 1);

  std::size_t count = 0;
  int error = 0;
  try {
    for (;;) {
      Text line = files.read_line(1);
      if (count >= expected.size() || line != expected[count]) std::abort();
      ++count;
    }
  } catch (const RunError& raised) {
    error = raised.number();
  }
  if (error == kInputPastEnd) {
    if (count != expected.size()) std::abort();
  } else if (error == kIllegalFunctionCall) {
    if (count >= expected.size() || expected[count].size() < kMaxTextLength) std::abort();
  } else if (error == kOutOfStringSpace) {
    if (count >= expected.size() || expected[count].size() >= kMaxTextLength ||
        expected[count].size() + text.used() <= kTextSpace) {
      std::abort();
    }
  } else {
    std::abort();
  }
  files.close_all();
  return 0;
}

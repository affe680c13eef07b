// read_settings on an arbitrary TOLVARE.CFG: the five fields are the first
// five lines by the line rules, or the read fails with 62 (fewer lines) or 5
// (lines that take more of the file than any valid one's, 32,760 bytes, or a
// line too long for a text value); after a complete read channel 1 is free
// again.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "console.h"
#include "fakes.h"
#include "line_rules.h"
#include "memory_files.h"
#include "run_error.h"
#include "settings.h"
#include "text_value.h"

using namespace tolvare;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::size_t> ends;
  std::vector<std::string> lines = fuzzing::lines_by_the_rules(bytes, &ends);
  fuzzing::MemoryFiles system({{"TOLVARE.CFG", bytes}});
  testing::FakeTerminal terminal;
  Console console{terminal};
  TextSpace text;
  TextFiles files(system, text);
  testing::FakeClock clock;
  testing::FakeRunner runner{terminal};
  Services services{console, files, clock, runner, text};

  int error = 0;
  Settings settings;
  try {
    settings = read_settings(services);
  } catch (const RunError& raised) {
    error = raised.number();
  }

  // The first line that breaks a limit, or the first missing one.
  constexpr std::size_t kLongestSettings = 32760;
  int limit = 0;
  for (std::size_t k = 0; k < 5 && limit == 0; ++k) {
    if (k >= lines.size()) {
      limit = kInputPastEnd;
    } else if (ends[k] > kLongestSettings || lines[k].size() >= kMaxTextLength) {
      limit = kIllegalFunctionCall;
    }
  }
  if (error != limit) std::abort();
  if (error == 0) {
    const Settings expected{lines[0], lines[1], lines[2], lines[3], lines[4]};
    if (!(settings == expected)) std::abort();
    files.open_for_reading("TOLVARE.CFG", 1);  // raises 55 if channel 1 were still taken
  }
  files.close_all();
  return 0;
}

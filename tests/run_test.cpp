// The run sequence with fake services: what the console shows, in which
// order the commands run, and where a failing command stops the run.

#include "app/run.h"

#include <gtest/gtest.h>

#include "services/run_error.h"
#include "services/text_files.h"
#include "services/text_value.h"
#include "tests/fakes.h"

namespace tolvare {
namespace {

using testing::FakeClock;
using testing::FakeRunner;
using testing::FakeTerminal;

const std::string kBanner = "\r\nTOLVARE  v1.0\r\nBy:Karvith Software\r\n\r\n";

struct Harness {
  FakeTerminal terminal;
  Console console{terminal};
  TextFiles files;
  FakeClock clock;
  FakeRunner runner{terminal};
  Services services{console, files, clock, runner};

  int run() {
    reset_text_space_for_testing();
    return run_tolvare(services);
  }
};

TEST(RunSequence, CompleteRunShowsTheSixteenLinesAroundTheCommands) {
  Harness h;
  EXPECT_EQ(h.run(), 0);
  EXPECT_EQ(h.terminal.output, kBanner +
                                   "\r\nHousekeeping...\r\n<run>"
                                   "\r\nZIPping bulletins menu...\r\n<run>"
                                   "\r\nAdding ASCII bulletins...\r\n<run>"
                                   "\r\nAdding comment, and adding ANSI bulletins...\r\n<run>"
                                   "\r\nAdding README.NOW...\r\n<run><run>"
                                   "\r\nDONE!!!\r\n");
  ASSERT_EQ(h.runner.lines.size(), 6u);
  EXPECT_EQ(h.runner.lines[0].rfind("ERASE ", 0), 0u);
  EXPECT_EQ(h.runner.lines[5].rfind("ERASE ", 0), 0u);
}

TEST(RunSequence, ARefusedCommandStopsTheRunAfterItsMessage) {
  Harness h;
  h.runner.on_run = [&](std::string_view) {
    if (h.runner.lines.size() == 4) raise_error(5);
  };
  EXPECT_EQ(h.run(), 5);
  EXPECT_EQ(h.terminal.output,
            kBanner +
                "\r\nHousekeeping...\r\n<run>"
                "\r\nZIPping bulletins menu...\r\n<run>"
                "\r\nAdding ASCII bulletins...\r\n<run>"
                "\r\nAdding comment, and adding ANSI bulletins...\r\n<run>"
                "\r\nIllegal function call in module TOLVARE  at address 0004:0004\r\n");
  EXPECT_EQ(h.runner.lines.size(), 4u);
}

}  // namespace
}  // namespace tolvare

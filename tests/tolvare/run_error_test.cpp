// The error report's bytes and the ways a run ends.

#include "run_error.h"

#include <gtest/gtest.h>

#include "each_call_failing.h"
#include "expected_output.h"
#include "fakes.h"
#include "faulty_file_system.h"
#include "run_end.h"
#include "scratch_board.h"
#include "text_files.h"

namespace tolvare {
namespace {

using testing::FakeClock;
using testing::FakeRunner;
using testing::FakeTerminal;
using testing::report;

// The layout spelt out byte for byte: the other tests build it with
// testing::report, which this test keeps honest.
TEST(ReportBytes, NumberedAndFatalLayouts) {
  struct Case {
    RunError error;
    std::string bytes;
  };
  const Case cases[] = {
      {RunError(53, {0x0001, 0x0001}),
       "\r\nFile not found in module TOLVARE  at address 0001:0001\r\n"},
      {RunError(62, {0x0001, 0x0006}),
       "\r\nInput past end of file in module TOLVARE  at address 0001:0006\r\n"},
      {RunError(5, {0xBEEF, 0x00AF}),
       "\r\nIllegal function call in module TOLVARE  at address BEEF:00AF\r\n"},
      {RunError(200, {0, 0}), "\r\nUnprintable error in module TOLVARE  at address 0000:0000\r\n"},
      {RunError(1, {0xFFFF, 0xFFFF}),
       "\r\nUnprintable error in module TOLVARE  at address FFFF:FFFF\r\n"},
      {RunError(Fatal::kRequiresDos), "\r\nRequires DOS 2.10 or later\r\n"},
      {RunError(Fatal::kMemoryArena), "\r\nDOS memory-arena error\r\n"},
      {RunError(Fatal::kFarHeapCorrupt), "\r\nFar heap corrupt\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(report_bytes(c.error), c.bytes) << c.error.what();
  }
}

TEST(ErrorText, EveryNumberTheServicesRaise) {
  const std::pair<int, std::string_view> texts[] = {
      {5, "Illegal function call"},    {7, "Out of memory"},           {14, "Out of string space"},
      {24, "Device timeout"},          {25, "Device fault"},           {27, "Out of paper"},
      {52, "Bad file name or number"}, {53, "File not found"},         {54, "Bad file mode"},
      {55, "File already open"},       {57, "Device I/O error"},       {61, "Disk full"},
      {62, "Input past end of file"},  {64, "Bad file name"},          {67, "Too many files"},
      {68, "Device unavailable"},      {70, "Permission denied"},      {71, "Disk not ready"},
      {72, "Disk-media error"},        {75, "Path/File access error"}, {76, "Path not found"},
      {0, "Unprintable error"},        {63, "Unprintable error"},      {255, "Unprintable error"},
  };
  for (auto [number, text] : texts) EXPECT_EQ(error_text(number), text) << number;
}

TEST(RaiseError, CarriesTheMarkedLocation) {
  mark_location({0x0002, 0x0004});
  try {
    raise_error(61);
    FAIL() << "raise_error returned";
  } catch (const RunError& error) {
    EXPECT_EQ(error.number(), 61);
    EXPECT_EQ(error.where().segment, 0x0002);
    EXPECT_EQ(error.where().offset, 0x0004);
  }
}

// How each kind of end looks, by what standard input and output are.
TEST(RunGuarded, EndsByKindAndConsole) {
  struct Case {
    const char* name;
    std::function<void()> steps;
    bool input_console;
    bool output_console;
    std::string output;
    int key_waits;
    int status;
  };
  const std::string report53 = report("File not found", "0001:0001");
  const std::string wait = "\r\nHit any key to return to system<key>\r\n";
  auto raise53 = [] {
    mark_location({1, 1});
    raise_error(53);
  };
  auto raise_fatal_failure = [] { raise_fatal(Fatal::kRequiresDos); };
  const Case cases[] = {
      {"complete", [] {}, true, true, "", 0, 0},
      {"numbered, both console", raise53, true, true, report53 + wait, 1, 53},
      {"numbered, output redirected", raise53, true, false, report53, 0, 53},
      {"numbered, input redirected", raise53, false, true, report53, 0, 53},
      {"numbered, both redirected", raise53, false, false, report53, 0, 53},
      {"fatal, both console", raise_fatal_failure, true, true, "\r\nRequires DOS 2.10 or later\r\n",
       0, 255},
  };
  for (const Case& c : cases) {
    FakeTerminal terminal;
    terminal.input_console = c.input_console;
    terminal.output_console = c.output_console;
    Console console(terminal);
    PosixFileSystem system;
    TextSpace text;
    TextFiles files(system, text);
    FakeClock clock;
    FakeRunner runner(terminal);
    Services services{console, files, clock, runner, text};
    EXPECT_EQ(run_guarded(services, c.steps), c.status) << c.name;
    EXPECT_EQ(terminal.output, c.output) << c.name;
    EXPECT_EQ(terminal.key_waits, c.key_waits) << c.name;
  }
}

// The ending closes what is still open; a close that fails there is
// reported after the first report, and the ending goes on with the other
// channels. The key wait and the exit status come once, after the last.
struct Ending {
  int status;
  std::string output;
  int key_waits;
};

// A run that opens A.TXT and B.TXT, writes a line to each and raises 53 or
// not, ended by run_guarded on `system`.
Ending end_two_open_files(testing::FaultyFileSystem& system, bool raise) {
  FakeTerminal terminal;
  terminal.input_console = terminal.output_console = true;
  Console console(terminal);
  TextSpace text;
  TextFiles files(system, text);
  FakeClock clock;
  FakeRunner runner(terminal);
  Services services{console, files, clock, runner, text};
  int status = run_guarded(services, [&] {
    mark_location({0x0002, 0x0004});
    files.open_for_writing("A.TXT", 1);
    files.open_for_writing("B.TXT", 2);
    files.write_line(1, "a");
    files.write_line(2, "b");
    if (raise) raise_error(53);
  });
  return {status, terminal.output, terminal.key_waits};
}

const std::string kWait = "\r\nHit any key to return to system<key>\r\n";

TEST(RunGuarded, AFailingCloseInTheEndingIsReportedAfterTheFirstReport) {
  using Call = testing::FaultyFileSystem::Call;
  const std::string report53 = report("File not found", "0002:0004");
  const std::string report57 = report("Device I/O error", "0005:0001");
  for (bool raise : {true, false}) {
    testing::fail_each_call_in_turn(
        {Call::kClose, EIO}, testing::Lasting::kOnce, [&](testing::FaultRun& r) {
          SCOPED_TRACE(::testing::Message() << (raise ? "error 53, " : "complete run, ") << "close "
                                            << r.n << " refused");
          testing::ScratchBoard board;
          const Ending ending = end_two_open_files(r.system, raise);
          const std::string reports = (raise ? report53 : "") + (r.met() ? report57 : "");
          EXPECT_EQ(ending.output, reports.empty() ? "" : reports + kWait);
          EXPECT_EQ(ending.status, raise ? 53 : r.met() ? 57 : 0);
          EXPECT_EQ(ending.key_waits, reports.empty() ? 0 : 1);
          // Whatever the failures, every channel was closed and freed, and
          // what was written before the refused close is on the disk.
          EXPECT_EQ(r.system.calls(Call::kClose), 2);
          EXPECT_EQ(r.system.open_handles(), 0u);
          EXPECT_EQ(board.contents("A.TXT"), "a\r\n");
          EXPECT_EQ(board.contents("B.TXT"), "b\r\n");
        });
  }
}

// Two failures in the ending, a refused close and then a full disk for the
// other file: both are reported, in the order met, after the first report.
TEST(RunGuarded, EveryFailureOfTheEndingIsReportedInTurn) {
  using Call = testing::FaultyFileSystem::Call;
  testing::ScratchBoard board;
  testing::FaultyFileSystem system({{Call::kClose, EIO, 1, 1}, {Call::kWrite, ENOSPC, 2}});
  const Ending ending = end_two_open_files(system, true);
  // The closes' failures name the closing step, not the step that failed
  // before it.
  EXPECT_EQ(ending.output, report("File not found", "0002:0004") +
                               report("Device I/O error", "0005:0001") +
                               report("Disk full", "0005:0001") + kWait);
  EXPECT_EQ(ending.status, 53);
  EXPECT_EQ(ending.key_waits, 1);
  EXPECT_EQ(system.calls(Call::kClose), 2);
  EXPECT_EQ(system.open_handles(), 0u);
  EXPECT_EQ(board.contents("A.TXT"), "a\r\n");
}

}  // namespace
}  // namespace tolvare

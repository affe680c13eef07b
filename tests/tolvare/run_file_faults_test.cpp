// Whole runs on a board whose file system fails one kind of call: the first
// such call, then the second, and so on until the run makes fewer. Every
// failing run must report the error the system's error number becomes, at
// the step that made the call, run no command line, leave TOLVARE.CFG as it
// was, keep on disk what the system took of README.NOW, and release every
// handle.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "each_call_failing.h"
#include "expected_output.h"
#include "faulty_file_system.h"
#include "run.h"
#include "scratch_board.h"

namespace tolvare {
namespace {

using testing::FaultRun;
using testing::Lasting;
using Call = testing::FaultyFileSystem::Call;

// A board name long enough that TOLVARE.CFG takes two reads and README.NOW
// three writes.
const std::string kBoardName(600, 'B');
const std::string kSettings = kBoardName + "\r\nbulletins\r\nfiles\r\nutil\r\nNEWS\r\n";
const std::string kOldNotice(10000, 'o');

struct RunFault {
  const char* name;
  Call call;
  int code;
  int error;         // the exit status, and the number of the error reported
  const char* text;  // the report's text
  std::size_t takes = 0;
};

const RunFault kFaults[] = {
    {"settings_may_not_be_read", Call::kOpenForReading, EACCES, 75, "Path/File access error"},
    {"settings_unreadable", Call::kRead, EIO, 57, "Device I/O error"},
    {"notice_may_not_be_written", Call::kOpenExisting, EACCES, 75, "Path/File access error"},
    {"no_room_for_a_new_notice", Call::kCreate, ENOSPC, 61, "Disk full"},
    {"old_notice_cannot_be_cut", Call::kTruncate, EIO, 57, "Device I/O error"},
    {"disk_full", Call::kWrite, ENOSPC, 61, "Disk full"},
    {"disk_full_after_a_part", Call::kWrite, ENOSPC, 61, "Disk full", 100},
    {"short_write_without_a_word", Call::kWrite, 0, 61, "Disk full"},
    {"device_fails_at_close", Call::kClose, EIO, 57, "Device I/O error"},
};

// The steps that make each kind of call, as their reports name them.
std::set<std::string> sites_of(Call call) {
  switch (call) {
    case Call::kOpenForReading:
      return {"0001:0001"};
    case Call::kRead:
      return {"0001:0002", "0001:0003", "0001:0004", "0001:0005", "0001:0006"};
    case Call::kOpenExisting:
    case Call::kCreate:
      return {"0002:0002"};
    case Call::kTruncate:
    case Call::kWrite:
      return {"0002:0004", "0002:0005"};  // writing the lines, and the close's flush
    case Call::kClose:
      return {"0001:0007", "0002:0005"};
  }
  return {};
}

// Whether `out` is the banner and then the reports.
bool is_banner_and_reports(const std::string& out, const std::vector<std::string>& reports) {
  std::string expected = testing::kBanner;
  for (const std::string& report : reports) expected += report;
  return out == expected;
}

struct Outcome {
  int status;
  std::string out;
  std::optional<std::string> notice;
  std::string settings;
  std::size_t commands;
};

// One run on a fresh board, README.NOW there as last night left it or not.
Outcome run_on(FileSystem& system, bool old_notice) {
  testing::ScratchBoard board;
  board.write("TOLVARE.CFG", kSettings);
  board.write("files/.keep", "");
  if (old_notice) board.write("files/README.NOW", kOldNotice);
  testing::RunHarness run(system);
  Outcome outcome;
  outcome.status = run_tolvare(run.services);
  outcome.out = run.terminal.output;
  outcome.notice = testing::read_file(board.path("files/README.NOW"));
  outcome.settings = board.contents("TOLVARE.CFG");
  outcome.commands = run.runner.lines.size();
  return outcome;
}

void check_run(FaultRun& r, const RunFault& c, Lasting lasting, bool old_notice,
               const std::string& notice) {
  const Outcome run = run_on(r.system, old_notice);
  EXPECT_EQ(r.system.open_handles(), 0u);
  EXPECT_EQ(run.settings, kSettings);
  if (!r.met()) {
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.notice, notice);
    EXPECT_EQ(run.commands, 6u);
    return;
  }
  EXPECT_EQ(run.status, c.error);
  EXPECT_EQ(run.commands, 0u) << "a command line ran after a failure";
  // A fault that stays, met while the lines are written, is met again by
  // the ending's close, which reports it too, at its own step, rather than
  // drop the bytes still pending.
  const bool stays =
      lasting == Lasting::kFromThenOn && (c.call == Call::kWrite || c.call == Call::kTruncate);
  bool reported = false;
  for (const std::string& site : sites_of(c.call)) {
    std::vector<std::string> reports = {testing::report(c.text, site)};
    if (stays && site == "0002:0004") reports.push_back(testing::report(c.text, "0005:0001"));
    reported = reported || is_banner_and_reports(run.out, reports);
  }
  EXPECT_TRUE(reported) << run.out;
  // README.NOW holds what the system took of the new notice, in order; when
  // it took nothing, it may also be as it was.
  const std::string taken = notice.substr(0, r.system.bytes_written());
  const std::optional<std::string> before =
      old_notice ? std::optional<std::string>(kOldNotice) : std::nullopt;
  EXPECT_TRUE(run.notice == taken || (run.notice == before && r.system.bytes_written() == 0))
      << (run.notice ? run.notice->size() : 0) << " bytes in README.NOW, "
      << r.system.bytes_written() << " taken";
}

TEST(RunFileFaults, EachCallFailingInTurnIsReportedAndLosesNothingElse) {
  // The file system of a run holds its locks until it ends, as a run's
  // process does: this one ends before the runs that follow.
  const std::optional<std::string> notice = [] {
    PosixFileSystem real;
    return run_on(real, false).notice;
  }();
  ASSERT_TRUE(notice.has_value());
  ASSERT_GT(notice->size(), 2 * TextFiles::kBufferSize);
  for (const RunFault& c : kFaults) {
    for (Lasting lasting : {Lasting::kOnce, Lasting::kFromThenOn}) {
      for (bool old_notice : {true, false}) {
        testing::fail_each_call_in_turn({c.call, c.code, 1, 1, c.takes}, lasting, [&](FaultRun& r) {
          SCOPED_TRACE(::testing::Message()
                       << c.name << ", call " << r.n << " failing"
                       << (lasting == Lasting::kOnce ? " once" : " from then on")
                       << (old_notice ? ", over an old README.NOW" : ", no README.NOW"));
          check_run(r, c, lasting, old_notice, *notice);
        });
      }
    }
  }
}

}  // namespace
}  // namespace tolvare

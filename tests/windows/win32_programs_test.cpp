// tolvare.exe and pkzip.exe as Windows runs them: a board whose settings
// name native directories, the interpreter that ComSpec names in whatever
// letter case, no interpreter at all, and the failed nights that the
// system's interpreter reports.

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "ascii.h"

#include "subprocess.h"
#include "win32_calls.h"
#include "zip_reader.h"

namespace tolvare {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::run_process;

std::string native(std::string path) {
  for (char& c : path) c = c == '/' ? '\\' : c;
  return path;
}

// The interpreter of this system, as its environment names it.
std::string system_interpreter() {
  for (const std::string& entry : testing::environment_without({})) {
    if (same_ignoring_case(entry.substr(0, 8), "COMSPEC=")) return entry.substr(8);
  }
  return "C:\\windows\\system32\\cmd.exe";
}

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<ZipError, std::size_t> read_at(std::uint64_t offset, void* buffer,
                                        std::size_t size) override {
    const std::size_t got =
        offset >= bytes_.size() ? 0 : std::min<std::size_t>(size, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, got);
    return got;
  }

 private:
  std::string bytes_;
};

std::vector<std::string> entry_names(const std::string& archive) {
  MemorySource source(testing::read_file(archive).value_or(""));
  const Result<ZipError, ZipArchive> zip = read_zip(source);
  EXPECT_TRUE(zip.succeeded()) << archive;
  std::vector<std::string> names;
  if (zip.failed()) return names;
  for (const ZipEntry& entry : zip.value().entries) names.push_back(entry.name);
  return names;
}

// A board in a scratch directory with the archiver beside its settings.
class Board : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"BULLETIN.BBS", "BULLETIN.CLR", "BULLET1.BBS", "BULLET1.CLR"}) {
      testing::write_file(board_ / (std::string("bulletins/") + name), std::string(name) + "\r\n");
    }
    testing::write_file(board_ / "files/.keep", "");
    ASSERT_TRUE(CopyFileW(win32::wide(PKZIP_BINARY).c_str(),
                          win32::wide(board_ / "PKZIP.EXE").c_str(), FALSE));
    testing::write_file(board_ / "TOLVARE.CFG",
                        "The Lantern BBS\r\nbulletins\r\nfiles\r\n.\r\nNEWS\r\n");
  }
  ProcessResult run_tolvare(std::vector<std::string> environment) {
    ProcessOptions options;
    options.cwd = board_.path();
    options.env = std::move(environment);
    return run_process({TOLVARE_BINARY}, options);
  }

  testing::TempDir board_;
};

TEST_F(Board, ComSpecInAnyCaseRunsTheBoard) {
  std::vector<std::string> environment = testing::environment_without({"COMSPEC"});
  environment.push_back("comspec=" + system_interpreter());
  const ProcessResult run = run_tolvare(environment);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\r\nDONE!!!\r\n"), std::string::npos) << run.out;
  EXPECT_EQ(entry_names(board_ / "files/NEWS.ZIP"),
            (std::vector<std::string>{"BULLETIN.CLR", "BULLETIN.BBS", "BULLET1.BBS", "BULLET1.CLR",
                                      "README.NOW"}));
  EXPECT_FALSE(testing::file_exists(board_ / "files/README.NOW"));
}

TEST_F(Board, WithoutComSpecTheFirstLineCannotRun) {
  const ProcessResult run = run_tolvare(testing::environment_without({"COMSPEC"}));
  EXPECT_EQ(run.status, 5);
  EXPECT_NE(run.out.find("\r\nIllegal function call in module TOLVARE  at address 0004:0001\r\n"),
            std::string::npos)
      << run.out;
  EXPECT_FALSE(testing::file_exists(board_ / "files/NEWS.ZIP"));
}

TEST_F(Board, PkzipTakesNativeNamesAndItsOwnPatterns) {
  testing::write_file(board_ / "files/.NEWS.ZIP.AB12CD", "left by a killed run");
  const std::string files = native(board_ / "files");
  const std::string bulletins = native(board_ / "bulletins");
  const ProcessResult run = run_process({board_ / "PKZIP.EXE", files + "\\news", "-a",
                                         bulletins + "\\bullet*.bbs", "-xbulletin.bbs"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Adding BULLET1.BBS  stored 0%\r\n");
  EXPECT_EQ(entry_names(board_ / "files/NEWS.ZIP"), std::vector<std::string>{"BULLET1.BBS"});
  EXPECT_FALSE(testing::file_exists(board_ / "files/.NEWS.ZIP.AB12CD"));

  // A drive letter names the same archive, which is updated in place.
  const ProcessResult again =
      run_process({board_ / "PKZIP.EXE", files + "\\NEWS.ZIP", bulletins + "\\BULLETIN.CLR"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(entry_names(board_ / "files/NEWS.ZIP"),
            (std::vector<std::string>{"BULLET1.BBS", "BULLETIN.CLR"}));
}

// An archive with the read-only attribute is refused (15), as DOS refused
// it, and stays as it was; without the attribute it is updated.
TEST_F(Board, PkzipRefusesAReadOnlyArchive) {
  const std::string archive = board_ / "files/NEWS.ZIP";
  const std::string pkzip = board_ / "PKZIP.EXE";
  const std::string bulletins = native(board_ / "bulletins");
  ASSERT_EQ(run_process({pkzip, native(archive), bulletins + "\\BULLET1.BBS"}).status, 0);
  const std::optional<std::string> before = testing::read_file(archive);
  ASSERT_TRUE(SetFileAttributesW(win32::wide(archive).c_str(), FILE_ATTRIBUTE_READONLY));
  const ProcessResult refused = run_process({pkzip, native(archive), bulletins + "\\BULLET1.CLR"});
  EXPECT_EQ(refused.status, 15) << refused.err;
  EXPECT_NE(refused.err.find("the archive is read-only (archive left unchanged)"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(testing::read_file(archive), before);
  ASSERT_TRUE(SetFileAttributesW(win32::wide(archive).c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(run_process({pkzip, native(archive), bulletins + "\\BULLET1.CLR"}).status, 0);
  EXPECT_EQ(entry_names(archive), (std::vector<std::string>{"BULLET1.BBS", "BULLET1.CLR"}));
}

// The processes that `parent` started, open for waiting on.
std::vector<HANDLE> children_of(DWORD parent) {
  std::vector<HANDLE> children;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return children;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID != parent) continue;
    if (HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID)) {
      children.push_back(child);
    }
  }
  CloseHandle(snapshot);
  return children;
}

// A tool ended from outside (Task Manager, a task's time limit) ends the
// interpreter it started, and whatever that runs: they are in its job.
TEST_F(Board, AToolEndedFromOutsideEndsItsInterpreter) {
  // The archiver's line runs a batch file in the interpreter itself, which
  // waits until the test lets it go.
  DeleteFileW(win32::wide(board_ / "PKZIP.EXE").c_str());
  testing::write_file(
      board_ / "PKZIP.CMD",
      "@echo x>\"%~dp0started\"\r\n:wait\r\n@if not exist \"%~dp0go\" goto wait\r\n");
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION tool = {};
  std::wstring line = L"\"" + win32::wide(TOLVARE_BINARY) + L"\"";
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, win32::wide(board_.path()).c_str(), &startup, &tool));
  CloseHandle(tool.hThread);
  for (int tries = 0; tries < 30000 && !testing::file_exists(board_ / "started"); ++tries) Sleep(1);
  ASSERT_TRUE(testing::file_exists(board_ / "started"));
  const std::vector<HANDLE> interpreters = children_of(tool.dwProcessId);
  EXPECT_FALSE(interpreters.empty());

  TerminateProcess(tool.hProcess, 1);
  WaitForSingleObject(tool.hProcess, INFINITE);
  CloseHandle(tool.hProcess);

  for (HANDLE interpreter : interpreters) {
    DWORD waited = WAIT_TIMEOUT;
    for (int tries = 0; tries < 2000 && waited == WAIT_TIMEOUT; ++tries) {
      waited = WaitForSingleObject(interpreter, 10);
    }
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "the interpreter outlived the tool";
  }
  testing::write_file(board_ / "go", "");  // lets a survivor end
  for (HANDLE interpreter : interpreters) {
    WaitForSingleObject(interpreter, INFINITE);
    CloseHandle(interpreter);
  }
}

// A failed night under the system's interpreter: the report at the failed
// line's address, a status that is not 0, the cause on standard error, and
// last night's archive back, byte for byte, with nothing beside it.
struct FailedNightCase {
  const char* name;
  std::function<void(testing::TempDir& board)> make;
  std::vector<int> statuses;
  std::string where;
};

void PrintTo(const FailedNightCase& c, std::ostream* os) { *os << c.name; }

class FailedNight : public Board, public ::testing::WithParamInterface<FailedNightCase> {};

TEST_P(FailedNight, ReportsItsCauseAndPutsTheOldArchiveBack) {
  const FailedNightCase& c = GetParam();
  const std::string old_archive = "last night's archive";
  testing::write_file(board_ / "files/NEWS.ZIP", old_archive);
  c.make(board_);
  std::vector<std::string> environment = testing::environment_without({"COMSPEC"});
  environment.push_back("COMSPEC=" + system_interpreter());

  const ProcessResult run = run_tolvare(environment);

  EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), run.status), c.statuses.end())
      << run.status << "\n"
      << run.out << run.err;
  EXPECT_NE(run.out.find(" in module TOLVARE  at address " + c.where + "\r\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("DONE!!!"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("tolvare: "), std::string::npos) << run.err;
  EXPECT_EQ(testing::read_file(board_ / "files/NEWS.ZIP").value_or("<missing>"), old_archive);
  EXPECT_FALSE(testing::file_exists(board_ / "files/.NEWS.ZIP.kept"));
}

INSTANTIATE_TEST_SUITE_P(
    Board, FailedNight,
    ::testing::Values(FailedNightCase{"no_archiver",
                                      [](testing::TempDir& board) {
                                        DeleteFileW(win32::wide(board / "PKZIP.EXE").c_str());
                                      },
                                      {53},
                                      "0004:0002"},
                      FailedNightCase{"bulletin_dir_renamed",
                                      [](testing::TempDir& board) {
                                        MoveFileW(win32::wide(board / "bulletins").c_str(),
                                                  win32::wide(board / "renamed").c_str());
                                      },
                                      {53, 75},
                                      "0004:0002"},
                      FailedNightCase{"old_archive_read_only",
                                      [](testing::TempDir& board) {
                                        SetFileAttributesW(
                                            win32::wide(board / "files/NEWS.ZIP").c_str(),
                                            FILE_ATTRIBUTE_READONLY);
                                      },
                                      // cmd.exe's DEL says "Access denied" and
                                      // leaves the errorlevel at 0, so line 1
                                      // passes; the archiver then refuses the
                                      // archive that is still there.
                                      {70},
                                      "0004:0002"},
                      FailedNightCase{"line_4_too_long",
                                      [](testing::TempDir& board) {
                                        testing::write_file(
                                            board / "TOLVARE.CFG",
                                            "The Lantern BBS\r\nbulletins\r\nfiles\r\n" +
                                                std::string(40, 'U') + "\r\nNEWS\r\n");
                                      },
                                      {5},
                                      "0003:0004"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvare

// Faults from outside, end to end: full file systems, files that may not be
// written, missing directories and programs, an archiver killed while it
// writes. Each case runs the real executables in a scratch board and checks
// the report, the exit status and what is left on disk; above all that the
// archive's place never holds a partial archive.

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_output.h"
#include "subprocess.h"

namespace tolvare {
namespace {

namespace fs = std::filesystem;
using testing::kBanner;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::report;
using testing::TempDir;

const char* const kProgress[] = {
    "Housekeeping...", "ZIPping bulletins menu...", "Adding ASCII bulletins...",
    "Adding comment, and adding ANSI bulletins...", "Adding README.NOW..."};

// Whether `out` holds the one-line report of the error with this text.
bool has_report(const std::string& out, const std::string& text) {
  const std::regex report("\r\n" + text +
                          " in module TOLVARE  at address [0-9A-F]{4}:[0-9A-F]{4}\r\n");
  return std::regex_search(out, report);
}

// A board directory: TOLVARE.CFG naming B, O, U and the archive N; a few
// bulletins in B; U a link to the build folder, where the archiver is.
class Board {
 public:
  explicit Board(const std::string& board_name = "Fault Board") {
    write_settings(board_name);
    testing::write_file(dir_ / "B/BULLETIN.CLR", "\x1b[1;33mBulletins\x1b[0m\r\n[1] News\r\n");
    testing::write_file(dir_ / "B/BULLETIN.BBS", "Bulletins\r\n[1] News\r\n");
    testing::write_file(dir_ / "B/BULLET1.CLR", "\x1b[1;36mNews\x1b[0m\r\nNew modem!\r\n");
    testing::write_file(dir_ / "B/BULLET1.BBS", "News\r\nNew modem!\r\n");
    fs::create_directory(dir_ / "O");
    fs::create_directory_symlink(TOLVARE_BUILD_DIR, dir_ / "U");
  }

  std::string operator/(const std::string& relative) const { return dir_ / relative; }
  const std::string& path() const { return dir_.path(); }

  void write_settings(const std::string& board_name) {
    testing::write_file(dir_ / "TOLVARE.CFG", board_name + "\r\nB\r\nO\r\nU\r\nN\r\n");
  }

  // An archive made by Info-ZIP in the archive's place, as a run of the
  // night before left it; returns its bytes.
  std::string make_old_archive() {
    ProcessOptions options;
    options.cwd = dir_.path();
    ProcessResult made = testing::run_process(
        {ZIP_PATH, "-q", "-j", "O/N.ZIP", "B/BULLETIN.BBS", "B/BULLET1.BBS"}, options);
    EXPECT_EQ(made.status, 0) << made.err;
    return *testing::read_file(dir_ / "O/N.ZIP");
  }

  ProcessResult run(
      std::vector<std::string> env = testing::environment_without({"COMSPEC"})) const {
    ProcessOptions options;
    options.cwd = dir_.path();
    options.env = std::move(env);
    return testing::run_process({TOLVARE_BINARY}, options);
  }

 private:
  TempDir dir_;
};

std::vector<std::string> with_comspec(const std::string& value) {
  std::vector<std::string> env = testing::environment_without({"COMSPEC"});
  env.push_back("COMSPEC=" + value);
  return env;
}

// The names of the entries in `directory`, sorted.
std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each file in `directory` with its bytes.
std::map<std::string, std::string> files_in(const std::string& directory) {
  std::map<std::string, std::string> files;
  for (const std::string& name : names_in(directory)) {
    files[name] = testing::read_file(directory + "/" + name).value_or("<unreadable>");
  }
  return files;
}

// unzip's verdict on every entry of the archive.
bool archive_tests_clean(const std::string& path) {
  return testing::run_process({UNZIP_PATH, "-tqq", path}).status == 0;
}

// --- A tiny file system of its own ------------------------------------------

// Fills the file system that holds `directory` until it takes no more,
// then gives `room` bytes back.
void fill(const std::string& directory, size_t room) {
  const std::string filler = directory + "/FILLER";
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string block(4096, 'f');
  off_t written = 0;
  for (;;) {
    ssize_t n = write(fd, block.data(), block.size());
    if (n <= 0) break;
    written += n;
  }
  if (ftruncate(fd, written > static_cast<off_t>(room) ? written - static_cast<off_t>(room) : 0) !=
      0) {
    _exit(3);
  }
  close(fd);
}

enum class Mounted { kYes, kRefused };

// Runs `inside` in a child process with a private mount namespace in which
// a fresh tmpfs of `size` bytes is mounted on `mount_point`. The mount lives
// only as long as the child: `inside` must copy out what the test looks at.
Mounted with_private_tmpfs(const std::string& mount_point, size_t size,
                           const std::function<void()>& inside) {
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(77);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    const std::string options = "size=" + std::to_string(size);
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0) _exit(77);
    inside();
    _exit(0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return Mounted::kRefused;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with " << status;
  return Mounted::kYes;
}

// Keeps what a run left in a directory that is about to vanish.
void copy_out(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    if (entry.path().filename() == "FILLER") continue;
    fs::copy(entry.path(), to / entry.path().filename());
  }
}

void save_result(const ProcessResult& result, const std::string& to) {
  testing::write_file(to + "/out", result.out);
  testing::write_file(to + "/err", result.err);
  testing::write_file(to + "/status", std::to_string(result.status));
}

ProcessResult load_result(const std::string& from) {
  ProcessResult result;
  result.out = testing::read_file(from + "/out").value_or("");
  result.err = testing::read_file(from + "/err").value_or("");
  result.status = std::stoi(testing::read_file(from + "/status").value_or("-1"));
  return result;
}

#define SKIP_UNLESS_ROOT()                                                              \
  if (geteuid() != 0) {                                                                 \
    GTEST_SKIP() << "needs root: a tmpfs in a private mount namespace is mounted here"; \
  }
#define SKIP_IF_REFUSED(mounted)                                                                  \
  if ((mounted) == Mounted::kRefused) {                                                           \
    GTEST_SKIP() << "the kernel refused a private mount namespace with a tmpfs; nothing was run"; \
  }

// The notice of a run in a roomy board whose commands do nothing, so that
// README.NOW stays to be read.
std::string notice_of(const std::string& board_name) {
  Board roomy(board_name);
  roomy.run(with_comspec(TRUE_PATH));
  return testing::read_file(roomy / "O/README.NOW").value_or("");
}

struct FullDiskCase {
  const char* name;
  std::string board_name;
  size_t room;     // bytes left on the file system when the run starts
  size_t written;  // how much of the notice reaches the disk
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

class OutputOnFullDisk : public ::testing::TestWithParam<FullDiskCase> {};

// The notice cannot be written in full: error 61; README.NOW holds what
// reached the disk, a beginning of the notice; no command runs, so the old
// archive is untouched.
TEST_P(OutputOnFullDisk, ReportsDiskFullAndKeepsWhatWasWritten) {
  SKIP_UNLESS_ROOT();
  const FullDiskCase& c = GetParam();
  Board board(c.board_name);
  const std::string old_archive = board.make_old_archive();
  const std::string kept = board / "kept";
  fs::create_directory(kept);
  fs::rename(board / "O/N.ZIP", kept + "/N.ZIP");

  Mounted mounted = with_private_tmpfs(board / "O", std::size_t{64} * 1024, [&] {
    fs::copy(kept + "/N.ZIP", board / "O/N.ZIP");
    fill(board / "O", c.room);
    save_result(board.run(), kept + "/result");
    copy_out(board / "O", kept + "/O");
  });
  SKIP_IF_REFUSED(mounted);

  ProcessResult result = load_result(kept + "/result");
  EXPECT_TRUE(has_report(result.out, "Disk full")) << result.out;
  EXPECT_EQ(result.status, 61);
  EXPECT_EQ(result.out.find("Housekeeping..."), std::string::npos) << "a command ran";
  EXPECT_EQ(names_in(kept + "/O"), (std::vector<std::string>{"N.ZIP", "README.NOW"}));
  EXPECT_EQ(testing::read_file(kept + "/O/N.ZIP"), old_archive);
  const std::string written = testing::read_file(kept + "/O/README.NOW").value_or("?");
  const std::string whole = notice_of(c.board_name);
  EXPECT_LT(c.written, whole.size());
  EXPECT_EQ(written, whole.substr(0, c.written)) << "README.NOW is not the notice's beginning";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OutputOnFullDisk,
    ::testing::Values(FullDiskCase{"no_room_at_all", "Fault Board", 0, 0},
                      // A long board name makes the notice longer than the page
                      // that is left: that page reaches the disk, the rest doesn't.
                      FullDiskCase{"one_page_of_room", std::string(6000, 'B'), 4096, 4096}),
    [](const auto& info) { return std::string(info.param.name); });

struct ArchiverFullDiskCase {
  const char* name;
  bool old_archive;
};

void PrintTo(const ArchiverFullDiskCase& c, std::ostream* os) { *os << c.name; }

class ArchiverOnFullDisk : public ::testing::TestWithParam<ArchiverFullDiskCase> {};

// The archiver cannot write the new archive: it fails, and the archive's
// place holds the old archive byte for byte, or nothing; no temporary file
// is left behind.
TEST_P(ArchiverOnFullDisk, LeavesTheOldArchiveAsItWas) {
  SKIP_UNLESS_ROOT();
  const ArchiverFullDiskCase& c = GetParam();
  Board board;
  const std::string old_archive = c.old_archive ? board.make_old_archive() : "";
  // Random bytes do not compress: the new archive cannot fit in the room.
  std::string big(std::size_t{256} * 1024, '\0');
  uint32_t x = 12345;
  for (char& b : big) b = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  testing::write_file(board / "B/BULLET2.BBS", big);
  const std::string kept = board / "kept";
  fs::create_directory(kept);
  if (c.old_archive) fs::rename(board / "O/N.ZIP", kept + "/N.ZIP");

  Mounted mounted = with_private_tmpfs(board / "O", std::size_t{128} * 1024, [&] {
    if (c.old_archive) fs::copy(kept + "/N.ZIP", board / "O/N.ZIP");
    fill(board / "O", std::size_t{16} * 1024);
    ProcessOptions options;
    options.cwd = board.path();
    save_result(
        testing::run_process(
            {std::string(TOLVARE_BUILD_DIR) + "/pkzip", "O\\N", "-A", "B\\BULLET*.BBS"}, options),
        kept + "/result");
    copy_out(board / "O", kept + "/O");
  });
  SKIP_IF_REFUSED(mounted);

  ProcessResult result = load_result(kept + "/result");
  EXPECT_NE(result.status, 0) << result.out << result.err;
  EXPECT_FALSE(result.err.empty()) << "the archiver said nothing of its failure";
  if (c.old_archive) {
    EXPECT_EQ(names_in(kept + "/O"), std::vector<std::string>{"N.ZIP"});
    EXPECT_EQ(testing::read_file(kept + "/O/N.ZIP"), old_archive);
  } else {
    EXPECT_EQ(names_in(kept + "/O"), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, ArchiverOnFullDisk,
                         ::testing::Values(ArchiverFullDiskCase{"adding_to_an_old_archive", true},
                                           ArchiverFullDiskCase{"making_a_new_archive", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Files that may not be written, things that are missing -----------------

// Sets or clears the immutable flag; false when the file system has none.
bool set_immutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

// Keeps a file immutable for the life of the object.
class Immutable {
 public:
  explicit Immutable(std::string path) : path_(std::move(path)), set_(set_immutable(path_, true)) {}
  ~Immutable() {
    if (set_) set_immutable(path_, false);
  }
  bool set() const { return set_; }

 private:
  std::string path_;
  bool set_;
};

// Every case starts from a board whose output directory holds what the
// night before left there: its archive and a README.NOW that line 6 failed
// to erase. The case puts one fault in place; the run must then report it
// as the case says and leave the board as the case says.

// What a board's file in O must hold after the run.
enum class Holds { kOldArchive, kYesterdaysNotice, kTodaysNotice };

const std::string kYesterdaysNotice = "yesterday's notice\r\n";

// A fault put in place on a board, and what undoes it when the test ends.
struct Fault {
  std::vector<std::string> env = testing::environment_without({"COMSPEC"});
  std::optional<Immutable> immutable;
  std::string cannot;  // why the fault cannot be made on this system; empty when it is in place
};

struct FaultCase {
  const char* name;
  void (*make)(Board& board, Fault& fault);
  std::string out;  // the whole transcript
  int status;
  // Every file the output directory O holds afterwards, or nullopt: O must
  // not exist at all.
  std::optional<std::map<std::string, Holds>> output_dir;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// An old README.NOW that may not be written.
void make_notice_unwritable(Board& board, Fault& fault) {
  const std::string notice = board / "O/README.NOW";
  if (geteuid() == 0) {
    // Root writes read-only files; only the immutable flag stops it.
    fault.immutable.emplace(notice);
    if (!fault.immutable->set()) fault.cannot = "no immutable flag (FS_IOC_SETFLAGS) here";
  } else {
    fs::permissions(notice, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
}

void remove_output_dir(Board& board, Fault&) { fs::remove_all(board / "O"); }

void name_a_missing_interpreter(Board& board, Fault& fault) {
  fault.env.push_back("COMSPEC=" + board / "NO/COMMAND.COM");
}

// The archiver's directory is there, but holds no archiver.
void empty_archiver_dir(Board& board, Fault&) {
  fs::remove(board / "U");
  fs::create_directory(board / "U");
}

// The banner and the first `steps` progress messages.
std::string progress(std::size_t steps) {
  std::string out = kBanner;
  for (std::size_t k = 0; k < steps; ++k) out += std::string("\r\n") + kProgress[k] + "\r\n";
  return out;
}

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, ReportedAndTheBoardLeftAsItMustBe) {
  const FaultCase& c = GetParam();
  Board board;
  const std::string old_archive = board.make_old_archive();
  testing::write_file(board / "O/README.NOW", kYesterdaysNotice);
  const std::string settings = *testing::read_file(board / "TOLVARE.CFG");
  const std::map<std::string, std::string> bulletins = files_in(board / "B");
  Fault fault;
  c.make(board, fault);
  if (!fault.cannot.empty()) GTEST_SKIP() << fault.cannot;

  ProcessResult result = board.run(fault.env);

  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.status, c.status);
  // Nothing is made, and nothing is changed, outside the output directory.
  std::vector<std::string> top = {"B", "O", "TOLVARE.CFG", "U"};
  if (!c.output_dir) std::erase(top, "O");
  EXPECT_EQ(names_in(board.path()), top);
  EXPECT_EQ(files_in(board / "B"), bulletins);
  EXPECT_EQ(testing::read_file(board / "TOLVARE.CFG"), settings);
  if (!c.output_dir) return;
  auto bytes_of = [&](Holds holds) {
    switch (holds) {
      case Holds::kOldArchive:
        return old_archive;  // NOLINT(performance-no-automatic-move): the caller's, copied
      case Holds::kYesterdaysNotice:
        return kYesterdaysNotice;
      case Holds::kTodaysNotice:
        return notice_of("Fault Board");
    }
    return std::string("?");
  };
  std::vector<std::string> expected_names;
  for (const auto& [name, holds] : *c.output_dir) {
    expected_names.push_back(name);
    EXPECT_EQ(testing::read_file(board / ("O/" + name)), bytes_of(holds)) << name;
  }
  EXPECT_EQ(names_in(board / "O"), expected_names);
}

INSTANTIATE_TEST_SUITE_P(
    MissingOrRefused, Faults,
    ::testing::Values(
        // Opening README.NOW is refused: error 75 before any command line,
        // and the notice and the archive keep their bytes.
        FaultCase{"notice_may_not_be_written",
                  make_notice_unwritable,
                  kBanner + report("Path/File access error", "0002:0002"),
                  75,
                  {{{"N.ZIP", Holds::kOldArchive}, {"README.NOW", Holds::kYesterdaysNotice}}}},
        // output_dir names no directory: error 76 when README.NOW is opened,
        // and the directory is not made.
        FaultCase{"missing_output_dir", remove_output_dir,
                  kBanner + report("Path not found", "0002:0002"), 76, std::nullopt},
        // The first command line cannot start: error 5 after its progress
        // message; the notice is complete and the old archive untouched.
        FaultCase{"comspec_naming_a_missing_file",
                  name_a_missing_interpreter,
                  progress(1) + report("Illegal function call", "0004:0001"),
                  5,
                  {{{"N.ZIP", Holds::kOldArchive}, {"README.NOW", Holds::kTodaysNotice}}}},
        // Line 2 finds no archiver: error 53 at its address, no DONE!!!, and
        // last night's archive, which line 1 had erased, is back in place;
        // the notice of this run is left.
        FaultCase{"no_archiver",
                  empty_archiver_dir,
                  progress(2) + report("File not found", "0004:0002"),
                  53,
                  {{{"N.ZIP", Holds::kOldArchive}, {"README.NOW", Holds::kTodaysNotice}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- An archiver killed while it writes -------------------------------------

// Starts the archiver on `argv`, kills it at the first write it makes in
// `directory`; false when it ended before anything was written there.
bool kill_at_first_write(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::string& directory) {
  int watch = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(watch, directory.c_str(), IN_MODIFY);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  bool killed = false;
  // The bound only keeps a hung archiver from hanging the test.
  for (int second = 0; second < 120 && !killed; ++second) {
    pollfd p = {watch, POLLIN, 0};
    if (poll(&p, 1, 1000) > 0) {
      kill(pid, SIGKILL);
      killed = true;
    } else if (waitpid(pid, nullptr, WNOHANG) == pid) {
      close(watch);
      return false;
    }
  }
  if (!killed) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(watch);
  return killed && WIFSIGNALED(status);
}

TEST(ArchiverKilled, WhileWritingLeavesTheOldArchive) {
  Board board;
  const std::string old_archive = board.make_old_archive();
  // Many megabytes that do not compress keep the archiver writing a while.
  std::string big(std::size_t{48} * 1024 * 1024, '\0');
  uint32_t x = 1;
  for (char& b : big) b = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  testing::write_file(board / "B/BULLET2.BBS", big);

  ASSERT_TRUE(kill_at_first_write(
      {std::string(TOLVARE_BUILD_DIR) + "/pkzip", "O\\N", "-A", "B\\BULLET*.BBS"}, board.path(),
      board / "O"))
      << "the archiver finished before it could be killed";

  EXPECT_EQ(testing::read_file(board / "O/N.ZIP"), old_archive);
  EXPECT_TRUE(archive_tests_clean(board / "O/N.ZIP"));
}

}  // namespace
}  // namespace tolvare

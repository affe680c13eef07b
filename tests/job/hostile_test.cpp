// The whole job under hostile conditions: a README.NOW that is not a plain
// file, names that would make the command lines erase or run more than
// they should, two runs of one board at once, closed standard descriptors,
// a file size limit, a dead terminal, memory running out, break keys, and
// the key wait on a pseudo-terminal. Each case runs the real executables in
// a scratch board, checks the status, the output and what is left on disk,
// and kills a child that outlives its hang guard, so that a hang fails the
// case instead of stalling the suite.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ascii.h"
#include "child_process.h"
#include "python_zip.h"
#include "replace_all.h"
#include "run_error.h"
#include "subprocess.h"

namespace tolvare {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Child;
using testing::Ended;
using testing::kHangGuard;
using testing::Launch;
using testing::Stream;

const std::string kBanner = "\r\nTOLVARE  v1.0\r\nBy:Karvith Software\r\n\r\n";
const std::string kWaiting =
    "Another run of TOLVARE is packing this board: waiting for it to end...\r\n";
const std::string kDone = "\r\nDONE!!!\r\n";
const std::string kComment = "*** Made using TOLVARE V1.0 ***";
const std::string kEntries = "BULLET1.BBS BULLET1.CLR BULLETIN.BBS BULLETIN.CLR README.NOW";
const std::string kInterpreter = std::string(TOLVARE_BUILD_DIR) + "/tolvare-command";
const std::string kArchiver = std::string(TOLVARE_BUILD_DIR) + "/pkzip";

std::string report(const std::string& text, const std::string& where) {
  return "\r\n" + text + " in module TOLVARE  at address " + where + "\r\n";
}

// A limit on the sanitizers' own runtime says nothing of the programs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZERS(why) GTEST_SKIP() << "the sanitizers " why
#else
#define SKIP_UNDER_SANITIZERS(why)
#endif

// --- Boards ------------------------------------------------------------------

// A board: the menu and one bulletin in both forms in B, the output
// directory O, the archiver directory U (a link to the build folder, where
// the archiver is) and the archive name N.
class Board {
 public:
  explicit Board(std::string name = "Hostile Board") : name_(std::move(name)) {
    write("B/BULLETIN.CLR", "\x1b[1;33mBulletins\x1b[0m\r\n[1] News\r\n");
    write("B/BULLETIN.BBS", "Bulletins\r\n[1] News\r\n");
    write("B/BULLET1.CLR", "\x1b[1;36mNews\x1b[0m\r\nNew modem!\r\n");
    write("B/BULLET1.BBS", "News\r\nNew modem!\r\n");
    fs::create_directory(*this / "O");
    fs::create_directory_symlink(TOLVARE_BUILD_DIR, *this / "U");
    settings({name_, "B", "O", "U", "N"});
  }

  std::string operator/(const std::string& relative) const { return dir_ / relative; }
  const std::string& path() const { return dir_.path(); }

  void write(const std::string& relative, const std::string& bytes) const {
    testing::write_file(*this / relative, bytes);
  }
  std::string contents(const std::string& relative) const {
    return testing::read_file(*this / relative).value_or("<missing>");
  }

  // TOLVARE.CFG: the lines, each ended by CR LF.
  void settings(const std::vector<std::string>& lines) const {
    std::string bytes;
    for (const std::string& line : lines) bytes += line + "\r\n";
    write("TOLVARE.CFG", bytes);
  }

  // An archive made by Info-ZIP, as a run of the night before left it;
  // returns its bytes. Without the extra fields (-X), whose access time
  // changes once a bulletin is read, one made again holds the same bytes.
  std::string old_archive(const std::string& relative = "O/N.ZIP") const {
    Launch zip;
    zip.argv = {ZIP_PATH,
                "-q",
                "-j",
                "-X",
                *this / relative,
                *this / "B/BULLETIN.BBS",
                *this / "B/BULLET1.BBS"};
    const Ended made = run(zip);
    EXPECT_TRUE(made.exited_with(0)) << made.describe();
    return contents(relative);
  }

  // tolvare in this board, with our interpreter.
  Launch tolvare() const {
    Launch launch;
    launch.argv = {TOLVARE_BINARY};
    launch.cwd = path();
    return launch;
  }

  // The whole notice a run writes for this board: a twin board's run whose
  // commands do nothing leaves it to be read.
  std::string notice() const {
    Board twin(name_);
    Launch launch = twin.tolvare();
    launch.env.push_back(std::string("COMSPEC=") + TRUE_PATH);
    const Ended ended = run(launch);
    EXPECT_TRUE(ended.exited_with(0)) << ended.describe();
    return twin.contents("O/README.NOW");
  }

 private:
  std::string name_;
  testing::TempDir dir_;
};

// Every entry under `root`, links not followed, with what it is: a file's
// size and a hash of its bytes, a link's target, or its kind.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    const fs::file_status status = entry.symlink_status();
    std::string what;
    switch (status.type()) {
      case fs::file_type::regular: {
        const std::string bytes = testing::read_file(entry.path()).value_or("?");
        what = "file of " + std::to_string(bytes.size()) + " bytes, hash " +
               std::to_string(std::hash<std::string>()(bytes));
        break;
      }
      case fs::file_type::symlink:
        what = "link to " + fs::read_symlink(entry.path()).string();
        break;
      case fs::file_type::directory:
        what = "directory";
        break;
      case fs::file_type::fifo:
        what = "fifo";
        break;
      case fs::file_type::socket:
        what = "socket";
        break;
      default:
        what = "other";
    }
    entries[name] = what;
  }
  return entries;
}

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Python's zipfile's view of an archive, after its test of every entry:
// the comment on one line, the entry names sorted on the next.
std::string zipfile_view(const std::string& archive) {
  if (!testing::file_exists(archive)) return "no archive";
  return testing::run_python(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(z.comment.decode('cp437'))\n"
      "print(' '.join(sorted(z.namelist())))\n",
      {archive});
}

std::string zipfile_entry(const std::string& archive, const std::string& name) {
  return testing::run_python(
      "import sys, zipfile\n"
      "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))\n",
      {archive, name});
}

const std::string kWholeArchive = kComment + "\n" + kEntries + "\n";

// An executable shell script.
void write_script(const std::string& path, const std::string& body) {
  testing::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// An archiver in S that does `body` (a shell script) in place of ours.
void stand_in_archiver(Board& board, const std::string& body) {
  write_script(board / "S/PKZIP", body);
  board.settings({"Hostile Board", "B", "O", "S", "N"});
}

// --- Pseudo-terminals --------------------------------------------------------

struct Pty {
  Pty() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
    struct termios settings;
    tcgetattr(slave, &settings);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the program's bytes as written
    tcsetattr(slave, TCSANOW, &settings);
  }
  ~Pty() {
    for (int fd : {master, slave}) {
      if (fd >= 0) close(fd);
    }
  }
  void close_master() {
    close(master);
    master = -1;
  }
  void close_slave() {
    close(slave);
    slave = -1;
  }

  // Reads the master side until what was shown holds `text`; false when the
  // hang guard runs out or the terminal is gone.
  bool wait_for(const std::string& text, Clock::time_point deadline) {
    while (shown.find(text) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buffer[512];
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) return false;
      shown.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // Reads what is still to come, for a short while.
  void drain() {
    for (;;) {
      pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) return;
      char buffer[512];
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) return;
      shown.append(buffer, static_cast<size_t>(n));
    }
  }

  // Waits until the terminal's local flags have none of `flags`: the
  // program on it has reached that point of its key wait. False when the
  // hang guard runs out, or `alive` says the program is gone.
  bool wait_for_flags_off(
      tcflag_t flags, Clock::time_point deadline,
      const std::function<bool()>& alive = [] { return true; }) const {
    while (Clock::now() < deadline && alive()) {
      struct termios settings;
      if (tcgetattr(slave, &settings) == 0 && (settings.c_lflag & flags) == 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  void type(const std::string& keys) const {
    ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  int master = -1;
  int slave = -1;
  std::string shown;
};

// An exclusive flock on TOLVARE.CFG, as a run of the board holds it.
class SettingsLock {
 public:
  explicit SettingsLock(const Board& board)
      : fd_(open((board / "TOLVARE.CFG").c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_EQ(flock(fd_, LOCK_EX), 0) << std::strerror(errno);
  }
  ~SettingsLock() { release(); }
  void release() {
    if (fd_ < 0) return;
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// =============================================================================
// README.NOW that is there and is not a plain file is never opened for
// writing: the run stops with 75 at 0002:0002, before any command line, so
// the old archive, the file a link names and the link itself stay as they
// were, and nothing is made where a dangling link points.

struct NoticeInTheWayCase {
  const char* name;
  std::function<void(const Board&)> make;
};

void PrintTo(const NoticeInTheWayCase& c, std::ostream* os) { *os << c.name; }

class NoticeInTheWay : public ::testing::TestWithParam<NoticeInTheWayCase> {};

TEST_P(NoticeInTheWay, IsRefusedBeforeAnyCommandRuns) {
  Board board;
  board.write("victim", "the sysop's own notes\r\n");
  board.old_archive();
  GetParam().make(board);
  const auto before = snapshot(board.path());

  const Ended ended = run(board.tolvare());

  EXPECT_TRUE(ended.exited_with(75)) << ended.describe();
  EXPECT_EQ(ended.out, kBanner + report("Path/File access error", "0002:0002"));
  EXPECT_EQ(snapshot(board.path()), before);
}

void make_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, NoticeInTheWay,
    ::testing::Values(
        NoticeInTheWayCase{
            "link_to_a_victim",
            [](const Board& b) { fs::create_symlink("../victim", b / "O/README.NOW"); }},
        // Found whatever its letter case, as every name is.
        NoticeInTheWayCase{
            "lower_case_link_to_a_victim",
            [](const Board& b) { fs::create_symlink("../victim", b / "O/readme.now"); }},
        NoticeInTheWayCase{
            "dangling_link",
            [](const Board& b) { fs::create_symlink("../planted", b / "O/README.NOW"); }},
        NoticeInTheWayCase{
            "link_to_a_directory",
            [](const Board& b) { fs::create_directory_symlink("../B", b / "O/README.NOW"); }},
        // Opening a FIFO for writing would wait for a reader for ever.
        NoticeInTheWayCase{
            "fifo",
            [](const Board& b) { ASSERT_EQ(mkfifo((b / "O/README.NOW").c_str(), 0644), 0); }},
        NoticeInTheWayCase{"directory",
                           [](const Board& b) { b.write("O/README.NOW/KEEP", "keep me\r\n"); }},
        NoticeInTheWayCase{"socket", [](const Board& b) { make_socket(b / "O/README.NOW"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// =============================================================================
// Name settings that hold a wildcard, a redirection, a pipe or a quote are refused
// with 64 at 0001:0008 before anything is written or run: every file of the
// board stays as it was, and nothing is made (no README.NOW, no P).

struct RefusedNameCase {
  const char* name;
  std::vector<std::string> settings;  // bulletins, output, archiver, archive name
};

void PrintTo(const RefusedNameCase& c, std::ostream* os) { *os << c.name; }

class RefusedName : public ::testing::TestWithParam<RefusedNameCase> {};

TEST_P(RefusedName, StopsTheRunBeforeAnythingIsWritten) {
  Board board;
  board.old_archive("O/N.ZIP");
  board.old_archive("O/NEWS1.ZIP");
  board.old_archive("O/OTHER.ZIP");
  std::vector<std::string> settings = {"Hostile Board"};
  settings.insert(settings.end(), GetParam().settings.begin(), GetParam().settings.end());
  board.settings(settings);
  const auto before = snapshot(board.path());

  const Ended ended = run(board.tolvare());

  EXPECT_TRUE(ended.exited_with(64)) << ended.describe();
  EXPECT_EQ(ended.out, kBanner + report("Bad file name", "0001:0008"));
  EXPECT_EQ(snapshot(board.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Hostile, RefusedName,
                         ::testing::Values(
                             // Line 1 would erase every ZIP of the output directory.
                             RefusedNameCase{"archive_star", {"B", "O", "U", "*"}},
                             // ... or NEWS1.ZIP.
                             RefusedNameCase{"archive_question_mark", {"B", "O", "U", "NEWS?"}},
                             // ... or run id and make P.
                             RefusedNameCase{"archive_pipe_and_output", {"B", "O", "U", "N|id>P"}},
                             RefusedNameCase{"archive_input", {"B", "O", "U", "N<TOLVARE.CFG"}},
                             RefusedNameCase{"output_star", {"B", "O*", "U", "N"}},
                             RefusedNameCase{"output_redirection", {"B", "O>P", "U", "N"}},
                             RefusedNameCase{"bulletins_question_mark", {"B?", "O", "U", "N"}},
                             RefusedNameCase{"bulletins_pipe", {"B|id", "O", "U", "N"}},
                             RefusedNameCase{"bulletins_input", {"B<TOLVARE.CFG", "O", "U", "N"}},
                             RefusedNameCase{"archiver_star", {"B", "O", "*", "N"}},
                             RefusedNameCase{"archiver_output", {"B", "O", "U>P", "N"}},
                             RefusedNameCase{"archiver_pipe", {"B", "O", "U|id", "N"}},
                             // A quote would split the archiver's arguments.
                             RefusedNameCase{"archive_quote",
                                             {"B", "O", "U", "N\" -A TOLVARE.CFG"}},
                             RefusedNameCase{"bulletins_quote", {"B\"", "O", "U", "N"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// What is not refused still runs: a board name with blanks and every one of
// the refused signs, directories with signs that mean something to a shell
// and nothing to the interpreter, a dot in the output directory, notes with
// signs after line 5, and a bulletin that is a link (followed, as zip does).
TEST(Hostile, NamesThatAreNotRefusedMakeTheWholeArchive) {
  Board board;
  const std::string bulletins = "b$&'~%";
  for (const char* name : {"BULLETIN.CLR", "BULLETIN.BBS", "BULLET1.CLR", "BULLET1.BBS"}) {
    board.write(bulletins + "/" + name, board.contents(std::string("B/") + name));
  }
  board.write("elsewhere/news.txt", "News\r\nA link's target.\r\n");
  fs::create_symlink("../elsewhere/news.txt", board / (bulletins + "/BULLET2.BBS"));
  fs::create_directory(board / "o.d");
  const std::string name = "Night *?<>| Owl  BBS";
  board.settings({name, bulletins, "o.d", "U", "N_1-X", "notes: ERASE * | >P"});

  const Ended ended = run(board.tolvare());

  EXPECT_TRUE(ended.exited_with(0)) << ended.describe();
  EXPECT_TRUE(ended.out.ends_with(kDone)) << ended.out;
  const std::string archive = board / "o.d/N_1-X.ZIP";
  EXPECT_EQ(zipfile_view(archive), kComment +
                                       "\nBULLET1.BBS BULLET1.CLR BULLET2.BBS BULLETIN.BBS "
                                       "BULLETIN.CLR README.NOW\n");
  EXPECT_EQ(zipfile_entry(archive, "BULLET2.BBS"), "News\r\nA link's target.\r\n");
  EXPECT_NE(zipfile_entry(archive, "README.NOW").find("bulletins menu on " + name + "."),
            std::string::npos);
  EXPECT_TRUE(testing::unzip_accepts(archive));
  EXPECT_EQ(names_in(board / "o.d"), std::vector<std::string>{"N_1-X.ZIP"});
  EXPECT_FALSE(testing::file_exists(board / "P"));
}

// =============================================================================
// One run per board: a run that finds TOLVARE.CFG locked says so, waits, and
// goes on once the lock is free; two runs started together both complete,
// and the archive holds everything once.

TEST(Hostile, ARunWaitsWhileTheSettingsAreLocked) {
  Board board;
  const std::string old_archive = board.old_archive();
  SettingsLock lock(board);
  Child child(board.tolvare());

  ASSERT_TRUE(child.wait_for_output(kWaiting)) << child.finish().describe();
  EXPECT_EQ(child.out_so_far(), kBanner + kWaiting) << "it went on while the lock was held";
  EXPECT_TRUE(child.running());
  EXPECT_EQ(board.contents("O/N.ZIP"), old_archive);
  EXPECT_FALSE(testing::file_exists(board / "O/README.NOW"));

  lock.release();
  const Ended ended = child.finish();

  EXPECT_TRUE(ended.exited_with(0)) << ended.describe();
  EXPECT_TRUE(ended.out.starts_with(kBanner + kWaiting + "\r\nHousekeeping...\r\n")) << ended.out;
  EXPECT_TRUE(ended.out.ends_with(kDone)) << ended.out;
  EXPECT_TRUE(testing::unzip_accepts(board / "O/N.ZIP"));
  EXPECT_EQ(zipfile_view(board / "O/N.ZIP"), kWholeArchive);
  EXPECT_EQ(names_in(board / "O"), std::vector<std::string>{"N.ZIP"});
}

// Two runs of the board's night at once, the second from board/other;
// it starts once the first has shown `second_starts_after` (none: at once).
void run_two(Board& board, const char* second_starts_after, Ended& first, Ended& second) {
  Launch other = board.tolvare();
  other.cwd = board / "other";
  Child a(board.tolvare());
  if (second_starts_after) {
    ASSERT_TRUE(a.wait_for_output(second_starts_after)) << a.finish().describe();
  }
  Child b(other);
  first = a.finish();
  second = b.finish();
}

struct TwoRunsCase {
  const char* name;
  // The second run starts once the first has shown this; none: at once.
  const char* second_starts_after;
};

void PrintTo(const TwoRunsCase& c, std::ostream* os) { *os << c.name; }

class TwoRuns : public ::testing::TestWithParam<TwoRunsCase> {};

// Both complete, and the archive holds everything; a run that starts while
// the other one is under way waits for it.
TEST_P(TwoRuns, BothMakeTheWholeArchive) {
  const TwoRunsCase& c = GetParam();
  Board board;
  board.old_archive();
  // The second run starts in another directory whose TOLVARE.CFG and
  // directories are links to the board's: the lock is the file's, not the
  // name's.
  fs::create_directory(board / "other");
  fs::create_symlink("../TOLVARE.CFG", board / "other/TOLVARE.CFG");
  for (const char* directory : {"B", "O", "U"}) {
    fs::create_directory_symlink(std::string("../") + directory,
                                 board / (std::string("other/") + directory));
  }
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Ended ended_a, ended_b;
    ASSERT_NO_FATAL_FAILURE(run_two(board, c.second_starts_after, ended_a, ended_b));

    EXPECT_TRUE(ended_a.exited_with(0)) << ended_a.describe();
    EXPECT_TRUE(ended_b.exited_with(0)) << ended_b.describe();
    for (const Ended* ended : {&ended_a, &ended_b}) {
      EXPECT_TRUE(ended->out.ends_with(kDone)) << ended->out;
    }
    EXPECT_FALSE(ended_a.out.find(kWaiting) != std::string::npos &&
                 ended_b.out.find(kWaiting) != std::string::npos)
        << "each waited for the other";
    if (c.second_starts_after) {
      EXPECT_NE(ended_b.out.find(kWaiting), std::string::npos) << ended_b.out;
    }
    EXPECT_TRUE(testing::unzip_accepts(board / "O/N.ZIP"));
    EXPECT_EQ(zipfile_view(board / "O/N.ZIP"), kWholeArchive);
    EXPECT_EQ(names_in(board / "O"), std::vector<std::string>{"N.ZIP"});
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, TwoRuns,
                         ::testing::Values(TwoRunsCase{"started_together", nullptr},
                                           TwoRunsCase{"second_started_during_line_5",
                                                       "Adding README.NOW...\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// =============================================================================
// A standard descriptor that is closed when the run starts: the job still
// makes the whole archive with its comment. The interpreter is started
// through a probe that records its descriptors 0 to 2 and whatever else it
// was given, so that a fault can be told apart: tolvare's (a descriptor left
// closed, or one of its own files passed on) from the interpreter's.

struct ClosedStreamsCase {
  const char* name;
  std::vector<int> closed;
};

void PrintTo(const ClosedStreamsCase& c, std::ostream* os) { *os << c.name; }

class ClosedStreams : public ::testing::TestWithParam<ClosedStreamsCase> {};

TEST_P(ClosedStreams, TheJobStillMakesTheWholeArchive) {
  const ClosedStreamsCase& c = GetParam();
  Board board;
  board.old_archive();
  const std::string log = board / "descriptors.log";
  write_script(board / "probe",
               "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
               "err=$(readlink /proc/$$/fd/2); all=$(ls -l /proc/$$/fd/ | tr '\\n' ' ')\n"
               "printf '0=%s\\n1=%s\\n2=%s\\nall=%s\\n' \"$in\" \"$out\" \"$err\" \"$all\" >>'" +
                   log + "'\nexec '" + kInterpreter + "' \"$@\"\n");
  Launch launch = board.tolvare();
  launch.env.push_back("COMSPEC=" + (board / "probe"));
  for (int fd : c.closed) {
    (fd == 0 ? launch.in : fd == 1 ? launch.out : launch.err) = Stream{Stream::kClosed};
  }

  const Ended ended = run(launch);

  EXPECT_TRUE(ended.exited_with(0)) << ended.describe();
  const std::string seen = testing::read_file(log).value_or("");
  std::istringstream lines(seen);
  int probes = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("all=")) {
      ++probes;
      EXPECT_EQ(line.find("TOLVARE.CFG"), std::string::npos) << "the interpreter got " << line;
      EXPECT_EQ(line.find("README.NOW"), std::string::npos) << "the interpreter got " << line;
      continue;
    }
    const int fd = line[0] - '0';
    const std::string target = line.substr(2);
    EXPECT_FALSE(target.empty()) << "the interpreter started with descriptor " << fd << " closed";
    if (std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end()) {
      EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
    }
  }
  EXPECT_EQ(probes, 6) << seen;
  const bool streams_sound = !HasFailure();
  EXPECT_TRUE(testing::unzip_accepts(board / "O/N.ZIP"));
  EXPECT_EQ(zipfile_view(board / "O/N.ZIP"), kWholeArchive)
      << (streams_sound ? "the interpreter had every standard descriptor open: the fault is "
                          "tolvare-command's"
                        : "");
  EXPECT_FALSE(testing::file_exists(board / "O/README.NOW"));
  if (std::find(c.closed.begin(), c.closed.end(), 1) == c.closed.end()) {
    EXPECT_TRUE(ended.out.ends_with(kDone)) << ended.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, ClosedStreams,
                         ::testing::Values(ClosedStreamsCase{"input", {0}},
                                           ClosedStreamsCase{"output", {1}},
                                           ClosedStreamsCase{"error", {2}},
                                           ClosedStreamsCase{"all_three", {0, 1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

// =============================================================================
// A file size limit too small for README.NOW: Disk full (61), not a kill by
// SIGXFSZ; README.NOW keeps what was written, a beginning of the notice; no
// command runs. Whatever fits in the first 512-byte buffer reaches the disk
// while the notice is written; the rest only at the close.

struct FileSizeCase {
  const char* name;
  rlim_t limit;
  const char* where;
  // The bytes still pending fail again when the ending closes the file.
  bool reported_again_at_the_end;
};

void PrintTo(const FileSizeCase& c, std::ostream* os) { *os << c.name; }

class FileSizeLimit : public ::testing::TestWithParam<FileSizeCase> {};

TEST_P(FileSizeLimit, IsDiskFullAndKeepsWhatWasWritten) {
  SKIP_UNDER_SANITIZERS("write files of their own, which the limit refuses them");
  const FileSizeCase& c = GetParam();
  Board board;
  const std::string old_archive = board.old_archive();
  const std::string whole = board.notice();
  ASSERT_GT(whole.size(), c.limit);
  Launch launch = board.tolvare();
  launch.limits.push_back({RLIMIT_FSIZE, c.limit});

  const Ended ended = run(launch);

  EXPECT_TRUE(ended.exited_with(61)) << ended.describe();
  EXPECT_EQ(ended.out, kBanner + report("Disk full", c.where) +
                           (c.reported_again_at_the_end ? report("Disk full", "0005:0001") : ""));
  EXPECT_EQ(names_in(board / "O"), (std::vector<std::string>{"N.ZIP", "README.NOW"}));
  EXPECT_EQ(board.contents("O/N.ZIP"), old_archive);
  EXPECT_EQ(board.contents("O/README.NOW"), whole.substr(0, c.limit));
}

INSTANTIATE_TEST_SUITE_P(Hostile, FileSizeLimit,
                         ::testing::Values(FileSizeCase{"no_byte", 0, "0002:0004", true},
                                           FileSizeCase{"part_of_a_buffer", 100, "0002:0004", true},
                                           FileSizeCase{"a_buffer_and_a_bit", 520, "0002:0005",
                                                        false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A limit that README.NOW fits in and the archive does not: the archiver
// fails with a full disk, the run stops there with error 61 at that line,
// the archiver leaves no temporary file, and the incomplete archive goes
// (there was none before the run).
TEST(Hostile, FileSizeLimitThatStopsTheArchiverLeavesNoTemporaryFile) {
  Board board;
  std::string noise(std::size_t{64} * 1024, '\0');
  uint32_t x = 7;
  for (char& byte : noise) byte = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  board.write("B/BULLET2.BBS", noise);
  Launch launch = board.tolvare();
  launch.limits.push_back({RLIMIT_FSIZE, rlim_t{16} * 1024});

  const Ended ended = run(launch);

  EXPECT_TRUE(ended.exited_with(61)) << ended.describe();
  EXPECT_TRUE(ended.out.ends_with(report("Disk full", "0004:0003"))) << ended.out;
  EXPECT_NE(ended.err.find("tolvare: running command line 3: the disk is full"), std::string::npos)
      << ended.err;
  const std::vector<std::string> left = names_in(board / "O");
  EXPECT_FALSE(testing::file_exists(board / "O/N.ZIP"));
  const bool temporary_left = std::any_of(left.begin(), left.end(), [](const std::string& name) {
    return name != "N.ZIP" && name != "README.NOW";
  });
  EXPECT_FALSE(temporary_left) << ::testing::PrintToString(left);
}

// =============================================================================
// Too many open files: Too many files (67) where the settings are opened,
// and nothing else happens.
TEST(Hostile, TooFewFileDescriptorsIsTooManyFiles) {
  SKIP_UNDER_SANITIZERS("need descriptors of their own to check memory");
  Board board;
  const std::string old_archive = board.old_archive();
  const auto before = snapshot(board.path());
  Launch launch = board.tolvare();
  // The three standard ones and one more: the lock takes it.
  launch.limits.push_back({RLIMIT_NOFILE, 4});

  const Ended ended = run(launch);

  EXPECT_TRUE(ended.exited_with(67)) << ended.describe();
  EXPECT_EQ(ended.out, kBanner + report("Too many files", "0001:0001"));
  EXPECT_EQ(snapshot(board.path()), before);
}

// =============================================================================
// A device fault on standard output: a pseudo-terminal whose master side is
// gone fails every write with EIO. The run ends with 57 and runs no command
// line, whether the terminal is gone from the start or goes while the run
// waits for the lock (so that README.NOW has been written by then).

TEST(Hostile, ATerminalGoneFromTheStartIsADeviceIOError) {
  Board board;
  board.old_archive();
  const auto before = snapshot(board.path());
  Pty pty;
  pty.close_master();
  Launch launch = board.tolvare();
  launch.out = Stream{Stream::kDescriptor, pty.slave};

  const Ended ended = run(launch);

  EXPECT_TRUE(ended.exited_with(57)) << ended.describe();
  EXPECT_EQ(snapshot(board.path()), before);
}

TEST(Hostile, ATerminalThatGoesDuringTheRunIsADeviceIOError) {
  Board board;
  const std::string old_archive = board.old_archive();
  const std::string whole = board.notice();
  SettingsLock lock(board);
  Pty pty;
  Launch launch = board.tolvare();
  launch.out = Stream{Stream::kDescriptor, pty.slave};
  Child child(launch);
  pty.close_slave();
  ASSERT_TRUE(pty.wait_for(kWaiting, Clock::now() + kHangGuard)) << pty.shown;
  pty.close_master();
  lock.release();

  const Ended ended = child.finish();

  EXPECT_TRUE(ended.exited_with(57)) << ended.describe();
  EXPECT_EQ(names_in(board / "O"), (std::vector<std::string>{"N.ZIP", "README.NOW"}));
  EXPECT_EQ(board.contents("O/N.ZIP"), old_archive) << "a command line ran";
  EXPECT_EQ(board.contents("O/README.NOW"), whole);
}

// =============================================================================
// Memory running out. Each program is run under an address-space limit
// that rises from where nothing can be loaded to where the program
// completes. At no limit may it abort or crash: it fails to start (the
// loader gives up, status 127, nothing written), or it ends with an error
// of its own, or it completes.

enum class Verdict { kNotStarted, kFailedCleanly, kCompleted, kFault };

// One board that runs under the rising limits: what is run, how its end is
// judged, and what is set up before each run.
struct Lane {
  Launch launch;
  std::function<Verdict(const Ended&, std::string&)> judge;
  std::function<void()> before_each = [] {};
};

// Runs each lane's launch under rising limits until a judge says it
// completed; every limit at which a run was judged a fault is listed in the
// failure. The lanes take the limits in turn, side by side: with n of them,
// n limits run at once, and those above the first that completed are not
// judged.
void raise_limit_until_complete(std::vector<Lane> lanes) {
  // Below the room the executable and the loader take, glibc's loader
  // fails its first allocation (in _dl_init_paths) and crashes in its own
  // error path, before anything of the program runs; at 1.5 MiB it loads,
  // and gives up on the libraries (127) well before the program starts.
  constexpr rlim_t kStart = rlim_t{3} << 19;
  constexpr rlim_t kEnd = rlim_t{512} << 20;
  const auto next = [](rlim_t limit) {
    return limit + std::max<rlim_t>(4096, limit / 256 / 4096 * 4096);
  };
  std::vector<std::string> faults;
  bool completed = false;
  for (rlim_t limit = kStart; limit <= kEnd && !completed;) {
    std::vector<rlim_t> limits;
    std::vector<std::unique_ptr<Child>> running;
    for (Lane& lane : lanes) {
      if (limit > kEnd) break;
      lane.before_each();
      Launch limited = lane.launch;
      limited.limits.push_back({RLIMIT_AS, limit});
      limits.push_back(limit);
      running.push_back(std::make_unique<Child>(std::move(limited)));
      limit = next(limit);
    }
    for (std::size_t i = 0; i < running.size(); ++i) {
      const Ended ended = running[i]->finish();
      if (completed) continue;
      std::string why;
      Verdict verdict = lanes[i].judge(ended, why);
      if (ended.hung || (!ended.exited && ended.started) || ended.status == 134 ||
          ended.err.find("terminate called") != std::string::npos) {
        verdict = Verdict::kFault;
      }
      if (verdict == Verdict::kFault && faults.size() < 8) {
        faults.push_back(std::to_string(limits[i] / 1024) + " KiB: " + why + "; " +
                         ended.describe());
      }
      completed = verdict == Verdict::kCompleted;
    }
  }
  EXPECT_TRUE(completed) << "no limit up to " << (kEnd >> 20) << " MiB let it complete";
  for (const std::string& fault : faults) ADD_FAILURE() << fault;
}

// The same with one lane.
void raise_limit_until_complete(
    Launch launch, const std::function<Verdict(const Ended&, std::string&)>& judge,
    const std::function<void()>& before_each = [] {}) {
  raise_limit_until_complete(std::vector<Lane>{{std::move(launch), judge, before_each}});
}

bool loader_gave_up(const Ended& ended) {
  return !ended.started || (ended.exited && ended.status == 127 && ended.out.empty());
}

TEST(HostileMemory, TolvareNeverAborts) {
  SKIP_UNDER_SANITIZERS("reserve far more address space than any limit here");
  Board board;
  Launch launch = board.tolvare();
  // Commands that do nothing: the runs are about tolvare's own memory.
  launch.env.push_back(std::string("COMSPEC=") + TRUE_PATH);
  raise_limit_until_complete(launch, [](const Ended& ended, std::string& why) {
    if (loader_gave_up(ended)) return Verdict::kNotStarted;
    if (ended.exited && ended.status == 0 && ended.out.ends_with(kDone)) return Verdict::kCompleted;
    if (ended.exited && ended.status != 0 &&
        ended.out.find("\r\n" + std::string(error_text(ended.status)) + " in module TOLVARE ") !=
            std::string::npos) {
      return Verdict::kFailedCleanly;
    }
    why =
        "neither a start failure, nor the report of the error its status names, nor a "
        "complete run";
    return Verdict::kFault;
  });
}

// The whole job, with our interpreter and archiver, under every memory
// limit: a night either completes, or fails with its report and cause line
// and last night's archive back, byte for byte, with nothing beside it.
TEST(HostileMemory, ANightCompletesOrPutsTheOldArchiveBack) {
  SKIP_UNDER_SANITIZERS("reserve far more address space than any limit here");
  // A few boards, each with last night's archive, take the limits in turn.
  constexpr int kBoards = 8;
  std::vector<std::unique_ptr<Board>> boards;
  std::vector<Lane> lanes;
  for (int i = 0; i < kBoards; ++i) {
    boards.push_back(std::make_unique<Board>());
    Board& board = *boards.back();
    const std::string old_archive = board.old_archive();
    lanes.push_back(
        {board.tolvare(),
         [&board, old_archive](const Ended& ended, std::string& why) {
           if (loader_gave_up(ended)) return Verdict::kNotStarted;
           std::vector<std::string> left = names_in(board / "O");
           std::erase(left, "README.NOW");
           if (ended.exited_with(0) && ended.out.ends_with(kDone) && ended.err.empty() &&
               left == std::vector<std::string>{"N.ZIP"} &&
               zipfile_view(board / "O/N.ZIP") == kWholeArchive) {
             return Verdict::kCompleted;
           }
           if (ended.exited && ended.status != 0 &&
               ended.out.find(" in module TOLVARE  at address ") != std::string::npos &&
               ended.err.find("tolvare: ") != std::string::npos &&
               board.contents("O/N.ZIP") == old_archive &&
               left == std::vector<std::string>{"N.ZIP"}) {
             return Verdict::kFailedCleanly;
           }
           why = "neither a complete night nor a failed one with last night's archive back; left " +
                 ::testing::PrintToString(left);
           return Verdict::kFault;
         },
         [&board] {
           fs::remove(board / "O/N.ZIP");
           board.old_archive();
         }});
  }
  raise_limit_until_complete(std::move(lanes));
}

TEST(HostileMemory, InterpreterNeverAborts) {
  SKIP_UNDER_SANITIZERS("reserve far more address space than any limit here");
  testing::TempDir dir;
  Launch launch;
  launch.argv = {kInterpreter, "/C", "ECHO hi"};
  launch.cwd = dir.path();
  raise_limit_until_complete(launch, [](const Ended& ended, std::string& why) {
    if (loader_gave_up(ended)) return Verdict::kNotStarted;
    if (ended.exited_with(0) && ended.out == "hi\r\n") return Verdict::kCompleted;
    if (ended.exited && ended.status != 0 && !ended.err.empty()) return Verdict::kFailedCleanly;
    why = "neither a start failure, nor a failure it reports, nor \"hi\"";
    return Verdict::kFault;
  });
}

TEST(HostileMemory, ArchiverNeverAbortsAndLeavesNoPartialArchive) {
  SKIP_UNDER_SANITIZERS("reserve far more address space than any limit here");
  testing::TempDir dir;
  testing::write_file(dir / "somefile", "some bulletin\r\n");
  Launch launch;
  launch.argv = {kArchiver, "X.ZIP", "-A", "somefile"};
  launch.cwd = dir.path();
  const std::string archive = dir / "X.ZIP";
  raise_limit_until_complete(
      launch,
      [&](const Ended& ended, std::string& why) {
        const std::vector<std::string> left = names_in(dir.path());
        const bool only_expected = std::all_of(left.begin(), left.end(), [](const std::string& n) {
          return n == "somefile" || n == "X.ZIP";
        });
        if (!only_expected) {
          why = "left " + ::testing::PrintToString(left);
          return Verdict::kFault;
        }
        if (loader_gave_up(ended)) return Verdict::kNotStarted;
        if (ended.exited_with(0)) {
          if (zipfile_view(archive) == "\nsomefile\n") return Verdict::kCompleted;
          why = "status 0 without the archive";
          return Verdict::kFault;
        }
        if (ended.exited && ended.status != 0 && !ended.err.empty() &&
            !testing::file_exists(archive)) {
          return Verdict::kFailedCleanly;
        }
        why = "neither a start failure, nor a failure it reports with no archive, nor the archive";
        return Verdict::kFault;
      },
      [&] { fs::remove(archive); });
}

// =============================================================================
// A break key during a command line: a command that SIGINT or SIGQUIT ended
// stops the run there, as a shell's script would stop. No further line runs,
// README.NOW stays (line 6 never ran), no DONE!!!, no report, and the status
// is the one a shell gives that command: 130 or 131. tolvare itself must
// live through the signal and end with that status.

struct BreakCase {
  const char* name;
  bool from_the_terminal;  // the signal goes to the whole process group
  int signal_number;
  int lines_run;            // how many lines reached the interpreter
  const char* last_shown;   // the progress message of the line that was broken
  const char* never_shown;  // that of the line after it
};

void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.name; }

class BreakKey : public ::testing::TestWithParam<BreakCase> {};

TEST_P(BreakKey, StopsTheRunAtThatLine) {
  const BreakCase& c = GetParam();
  Board board;
  const std::string whole = board.notice();
  const std::string log = board / "lines.log";
  Launch launch = board.tolvare();
  if (c.from_the_terminal) {
    // A stand-in archiver that waits on its first call, as a long one
    // would, for the break key; later calls return at once.
    const std::string started = board / "started";
    write_script(board / "S/PKZIP", "printf '%s\\n' \"$*\" >>'" + log + "'\nif [ ! -e '" + started +
                                        "' ]; then : >'" + started + "'; exec sleep 30; fi\n");
    board.settings({"Hostile Board", "B", "O", "S", "N"});
  } else {
    // An interpreter that passes every line to ours, but ends itself by
    // the signal on line 3.
    write_script(board / "probe", "printf '%s\\n' \"$2\" >>'" + log +
                                      "'\ncase \"$2\" in *BULLET\\*.BBS*) kill -" +
                                      sigabbrev_np(c.signal_number) + " $$ ;; esac\nexec '" +
                                      kInterpreter + "' \"$@\"\n");
    launch.env.push_back("COMSPEC=" + (board / "probe"));
  }

  Child child(launch);
  if (c.from_the_terminal) {
    const auto deadline = Clock::now() + kHangGuard;
    while (!testing::file_exists(board / "started") && Clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    child.kill_all(c.signal_number);
  }
  const Ended ended = child.finish();

  EXPECT_TRUE(ended.exited_with(128 + c.signal_number)) << ended.describe();
  EXPECT_NE(ended.out.find(std::string("\r\n") + c.last_shown + "\r\n"), std::string::npos)
      << ended.out;
  EXPECT_EQ(ended.out.find(c.never_shown), std::string::npos) << ended.out;
  EXPECT_EQ(ended.out.find("DONE!!!"), std::string::npos) << ended.out;
  EXPECT_EQ(ended.out.find(" in module TOLVARE "), std::string::npos) << ended.out;
  const std::string lines = testing::read_file(log).value_or("");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), c.lines_run) << lines;
  EXPECT_EQ(board.contents("O/README.NOW"), whole);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, BreakKey,
    ::testing::Values(BreakCase{"interpreter_ended_by_sigint", false, SIGINT, 3,
                                "Adding ASCII bulletins...", "Adding comment"},
                      BreakCase{"interpreter_ended_by_sigquit", false, SIGQUIT, 3,
                                "Adding ASCII bulletins...", "Adding comment"},
                      BreakCase{"ctrl_c_during_the_archiver", true, SIGINT, 1,
                                "ZIPping bulletins menu...", "Adding ASCII"},
                      BreakCase{"ctrl_backslash_during_the_archiver", true, SIGQUIT, 1,
                                "ZIPping bulletins menu...", "Adding ASCII"}),
    [](const auto& info) { return std::string(info.param.name); });

// =============================================================================
// The key wait on a pseudo-terminal that is the run's controlling terminal:
// break keys typed during the pause after the prompt are thrown away with
// the other keys typed ahead, and do not end tolvare; the key typed after
// the pause ends the wait, and the run ends with the error's status.

struct KeyWaitCase {
  const char* name;
  std::string typed_in_the_pause;
  std::string key;
};

void PrintTo(const KeyWaitCase& c, std::ostream* os) { *os << c.name; }

class KeyWait : public ::testing::TestWithParam<KeyWaitCase> {};

const std::string kPrompt = "\r\nHit any key to return to system";

TEST_P(KeyWait, BreakKeysInThePauseDoNotEndTheRun) {
  const KeyWaitCase& c = GetParam();
  testing::TempDir board;  // no TOLVARE.CFG: error 53
  Pty pty;
  Launch launch;
  launch.argv = {TOLVARE_BINARY};
  launch.cwd = board.path();
  launch.in = launch.out = launch.err = Stream{Stream::kDescriptor, pty.slave};
  launch.controlling_terminal = pty.slave;
  const auto deadline = Clock::now() + kHangGuard;
  Child child(launch);

  ASSERT_TRUE(pty.wait_for(kPrompt, deadline)) << pty.shown;
  // Echo and the break keys go off together as the pause begins.
  ASSERT_TRUE(pty.wait_for_flags_off(ECHO, deadline));
  pty.type(c.typed_in_the_pause);
  const bool raw = pty.wait_for_flags_off(ICANON, deadline, [&] { return child.running(); });
  ASSERT_TRUE(raw && child.running())
      << "the keys typed in the pause ended the run: " << child.finish().describe();
  pty.type(c.key);
  const Ended ended = child.finish();
  pty.drain();

  EXPECT_TRUE(ended.exited_with(53)) << ended.describe();
  // Standard error is the terminal too: the cause line stands before the prompt.
  EXPECT_EQ(pty.shown, kBanner + report("File not found", "0001:0001") +
                           "tolvare: opening TOLVARE.CFG: " + board.path() +
                           "/TOLVARE.CFG: No such file or directory\n" + kPrompt + "\r\n");
}

// A signal that ends the run during the key wait, whichever it is, first
// gives the terminal back its settings (echo, lines, break keys).
TEST(Hostile, ASignalDuringTheKeyWaitGivesTheTerminalBack) {
  for (int signal_number : {SIGTERM, SIGUSR1, SIGALRM, SIGXCPU}) {
    SCOPED_TRACE(strsignal(signal_number));
    testing::TempDir board;  // no TOLVARE.CFG: error 53
    Pty pty;
    struct termios before;
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    Launch launch;
    launch.argv = {TOLVARE_BINARY};
    launch.cwd = board.path();
    launch.in = launch.out = launch.err = Stream{Stream::kDescriptor, pty.slave};
    launch.controlling_terminal = pty.slave;
    const auto deadline = Clock::now() + kHangGuard;
    Child child(launch);
    ASSERT_TRUE(pty.wait_for(kPrompt, deadline)) << pty.shown;
    ASSERT_TRUE(pty.wait_for_flags_off(ICANON, deadline, [&] { return child.running(); }));

    kill(child.pid(), signal_number);
    const Ended ended = child.finish();

    EXPECT_EQ(ended.signal, signal_number) << ended.describe();
    struct termios after;
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON | ISIG), before.c_lflag & (ECHO | ICANON | ISIG));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, KeyWait,
    ::testing::Values(KeyWaitCase{"ctrl_c_then_a_letter", "\x03", "k"},
                      KeyWaitCase{"ctrl_backslash_then_ctrl_c", "\x1c", "\x03"},
                      KeyWaitCase{"all_break_keys_then_ctrl_backslash", "\x03\x1c\x1a", "\x1c"}),
    [](const auto& info) { return std::string(info.param.name); });

// =============================================================================
// The README's recipes for a board's own event scheduler, which may run its
// events on a pseudo-terminal: the line for a scheduler that hands it to a
// shell, and the `sh -c` one for a scheduler that starts one program. A
// failed run there ends by itself with its status and never asks for a key;
// the same line without its `</dev/null` waits for one. A good run's
// archive is then tested: the line ends with 0, or with unzip's status when
// the archive does not test whole.

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// The README's line that begins with `start`, for the board `board` and
// this build's tolvare.
std::string recipe(const std::string& start, const std::string& board) {
  std::istringstream lines(testing::read_file(TOLVARE_SOURCE_DIR "/README.md").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(start)) continue;
    replace_all(line, "/usr/bin/tolvare", TOLVARE_BINARY);
    replace_all(line, "/bbs", board);
    return line;
  }
  ADD_FAILURE() << "the README has no line that begins with " << start;
  return "";
}

struct SchedulerCase {
  const char* name;
  const char* recipe_start;
  bool one_program;  // sh -c '...': sh is started with -c and what is quoted
  bool without_redirection;
  enum Board { kNoSettings, kGood, kDamagedArchive } board = kNoSettings;
  int status = 53;
};

void PrintTo(const SchedulerCase& c, std::ostream* os) { *os << c.name; }

class SchedulerOnATerminal : public ::testing::TestWithParam<SchedulerCase> {};

TEST_P(SchedulerOnATerminal, EndsWithTheRunsStatusOrTheChecks) {
  const SchedulerCase& c = GetParam();
  Board board;
  // The recipes' names: files/NEWS.ZIP.
  fs::create_directory(board / "files");
  board.settings({"Hostile Board", "B", "files", "U", "NEWS"});
  if (c.board == SchedulerCase::kDamagedArchive) {
    stand_in_archiver(board, "printf 'no zip' >'" + (board / "files/NEWS.ZIP") + "'\n");
    board.settings({"Hostile Board", "B", "files", "S", "NEWS"});
  }
  if (c.board == SchedulerCase::kNoSettings) fs::remove(board / "TOLVARE.CFG");  // error 53
  std::string line = recipe(c.recipe_start, board.path());
  ASSERT_NE(line.find(" </dev/null"), std::string::npos) << line;
  if (c.one_program) {
    ASSERT_TRUE(line.starts_with("sh -c '") && line.ends_with("'")) << line;
    line = line.substr(7, line.size() - 8);
  }
  if (c.without_redirection) replace_all(line, " </dev/null", "");
  Pty pty;
  Launch launch;
  launch.argv = {"/bin/sh", "-c", line};
  launch.in = launch.out = launch.err = Stream{Stream::kDescriptor, pty.slave};
  launch.controlling_terminal = pty.slave;
  const auto deadline = Clock::now() + kHangGuard;
  Child child(launch);

  if (c.without_redirection) {
    ASSERT_TRUE(pty.wait_for(kPrompt, deadline)) << pty.shown;
    ASSERT_TRUE(pty.wait_for_flags_off(ICANON, deadline));
    EXPECT_TRUE(child.running());
    pty.type("k");
  }
  const Ended ended = child.finish();
  pty.drain();

  EXPECT_TRUE(ended.exited_with(c.status)) << ended.describe() << pty.shown;
  if (c.board == SchedulerCase::kNoSettings) {
    EXPECT_NE(pty.shown.find(report("File not found", "0001:0001")), std::string::npos)
        << pty.shown;
  } else {
    EXPECT_NE(pty.shown.find(kDone), std::string::npos) << pty.shown;
  }
  EXPECT_EQ(pty.shown.find("Hit any key") != std::string::npos, c.without_redirection) << pty.shown;
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, SchedulerOnATerminal,
    ::testing::Values(SchedulerCase{"shell_line", "cd /bbs && ", false, false},
                      SchedulerCase{"one_program", "sh -c 'cd /bbs", true, false},
                      SchedulerCase{"one_program_without_its_redirection", "sh -c 'cd /bbs", true,
                                    true},
                      SchedulerCase{"shell_line_good_night", "cd /bbs && ", false, false,
                                    SchedulerCase::kGood, 0},
                      SchedulerCase{"one_program_good_night", "sh -c 'cd /bbs", true, false,
                                    SchedulerCase::kGood, 0},
                      // unzip -t's status for no ZIP archive.
                      SchedulerCase{"one_program_damaged_archive", "sh -c 'cd /bbs", true, false,
                                    SchedulerCase::kDamagedArchive, 9}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvare

namespace tolvare {
namespace {

// =============================================================================
// A failed night: each way in which a line's command can fail, or the run
// be stopped, ends the run with the report at that line's address, a non-zero
// status and the cause on standard error, with no DONE!!!, and puts the
// archive of the night before back, byte for byte, with nothing left beside
// it. Each case runs the real programs under a real limit or signal.

struct FailedNightCase {
  const char* name;
  // Puts the fault in place: on the board, in the launch.
  void (*make)(Board& board, Launch& launch);
  // What is done to the running tool, once `when` stands on its output.
  const char* when = nullptr;
  int signal_to_tool = 0;
  std::vector<int> statuses;  // any of these: the archiver may say 12 or 18
  std::string report_text;    // empty: no report (a signal); "*": any text
  std::string where;
  std::string cause;  // on standard error
  bool archive_erased = true;
  bool as_root_too = true;  // false: root's rights undo the fault
};

void PrintTo(const FailedNightCase& c, std::ostream* os) { *os << c.name; }

class FailedNight : public ::testing::TestWithParam<FailedNightCase> {};

TEST_P(FailedNight, ReportsItsCauseAndPutsTheOldArchiveBack) {
  const FailedNightCase& c = GetParam();
  if (!c.as_root_too && geteuid() == 0) GTEST_SKIP() << "root reads and writes it all the same";
#if defined(__SANITIZE_THREAD__)
  // Its runtime holds a signal's handler back until waitpid has returned,
  // which a signal to the tool alone never makes happen.
  if (c.signal_to_tool != 0) GTEST_SKIP() << "ThreadSanitizer defers signal handlers in waitpid";
#endif
  Board board;
  const std::string old_archive = board.old_archive();
  Launch launch = board.tolvare();
  c.make(board, launch);

  Child child(launch);
  if (c.signal_to_tool != 0) {
    ASSERT_TRUE(child.wait_for_output(c.when)) << child.finish().describe();
    // The archiver has started, and sleeps.
    const auto deadline = Clock::now() + kHangGuard;
    while (!testing::file_exists(board / "started") && Clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    kill(child.pid(), c.signal_to_tool);  // the tool alone, as kill(1) would
  }
  const Ended ended = child.finish();

  EXPECT_FALSE(ended.hung) << ended.describe();
  EXPECT_TRUE(ended.exited &&
              std::find(c.statuses.begin(), c.statuses.end(), ended.status) != c.statuses.end())
      << ended.describe();
  if (c.report_text.empty()) {
    EXPECT_EQ(ended.out.find(" in module TOLVARE "), std::string::npos) << ended.out;
  } else if (c.report_text == "*") {
    EXPECT_NE(ended.out.find(" in module TOLVARE  at address " + c.where + "\r\n"),
              std::string::npos)
        << ended.describe();
  } else {
    EXPECT_NE(ended.out.find("\r\n" + c.report_text + " in module TOLVARE  at address " + c.where),
              std::string::npos)
        << ended.describe();
  }
  EXPECT_EQ(ended.out.find("DONE!!!"), std::string::npos) << ended.out;
  EXPECT_NE(ended.err.find("tolvare: " + c.cause), std::string::npos) << ended.err;
  // Said only when line 1 had erased the archive.
  EXPECT_EQ(
      ended.err.find("tolvare: put back the archive of the night before") != std::string::npos,
      c.archive_erased)
      << ended.err;
  // Nothing of the run goes on: the tool's process group is empty.
  EXPECT_NE(kill(-child.pid(), 0), 0) << "a program of the run outlived it";
  EXPECT_EQ(board.contents("O/N.ZIP"), old_archive);
  std::vector<std::string> left = names_in(board / "O");
  std::erase(left, "README.NOW");
  EXPECT_EQ(left, std::vector<std::string>{"N.ZIP"});
}

// An archiver that waits, as a long one would, until a signal ends it.
void sleeping_archiver(Board& board, Launch&) {
  stand_in_archiver(board, ": >'" + (board / "started") + "'\nexec sleep 30\n");
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, FailedNight,
    ::testing::Values(
        FailedNightCase{"archiver_dir_wrong",
                        [](Board& board, Launch&) {
                          board.settings({"Hostile Board", "B", "O", "NOPE", "N"});
                        },
                        nullptr,
                        0,
                        {53},
                        "File not found",
                        "0004:0002",
                        "running command line 2: the archiver was not found at /"},
        FailedNightCase{"bulletin_dir_renamed",
                        [](Board& board, Launch&) { fs::rename(board / "B", board / "B.OLD"); },
                        nullptr,
                        0,
                        {53, 75},
                        "*",
                        "0004:0002",
                        "running command line 2: the archiver"},
        FailedNightCase{"archiver_killed_as_the_oom_killer_does",
                        [](Board& board, Launch&) { stand_in_archiver(board, "kill -9 $$\n"); },
                        nullptr,
                        0,
                        {7},
                        "Out of memory",
                        "0004:0002",
                        "running command line 2: the command was killed"},
        FailedNightCase{"archiver_out_of_memory",
                        [](Board& board, Launch&) { stand_in_archiver(board, "exit 1\n"); },
                        nullptr,
                        0,
                        {7},
                        "Out of memory",
                        "0004:0002",
                        "running command line 2: the archiver failed"},
        FailedNightCase{"file_size_limit",
                        [](Board& board, Launch& launch) {
                          std::string noise(std::size_t{64} * 1024, '\0');
                          uint32_t x = 7;
                          for (char& byte : noise) {
                            byte = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
                          }
                          board.write("B/BULLET2.BBS", noise);
                          launch.limits.push_back({RLIMIT_FSIZE, rlim_t{16} * 1024});
                        },
                        nullptr,
                        0,
                        {61},
                        "Disk full",
                        "0004:0003",
                        "running command line 3: the disk is full"},
        FailedNightCase{"bulletin_that_may_not_be_read",
                        [](Board& board, Launch&) {
                          fs::permissions(board / "B/BULLET1.BBS", fs::perms::none);
                        },
                        nullptr,
                        0,
                        {75},
                        "Path/File access error",
                        "0004:0003",
                        "running command line 3: the archiver could not",
                        true,
                        false},
        FailedNightCase{"old_archive_read_only",
                        [](Board& board, Launch&) {
                          fs::permissions(board / "O/N.ZIP",
                                          fs::perms::owner_read | fs::perms::group_read);
                        },
                        nullptr,
                        0,
                        {70},
                        "Permission denied",
                        "0004:0001",
                        "running command line 1: the file could not be erased",
                        false},
        FailedNightCase{"line_4_too_long",
                        [](Board& board, Launch&) {
                          // 79 fixed characters, three one-letter names and 49.
                          board.settings({"Hostile Board", "B", "O", std::string(49, 'U'), "N"});
                        },
                        nullptr,
                        0,
                        {5},
                        "Illegal function call",
                        "0003:0004",
                        "composing command line 4 (comment and ANSI bulletins): command line 4 is "
                        "131 characters, 7 over the limit of 124: shorter (relative) directories "
                        "in TOLVARE.CFG keep it within",
                        false},
        FailedNightCase{"sigterm_to_the_tool",
                        sleeping_archiver,
                        "ZIPping bulletins menu...",
                        SIGTERM,
                        {128 + SIGTERM},
                        "",
                        "",
                        "running command line 2: stopped by signal 15"},
        FailedNightCase{"sighup_to_the_tool",
                        sleeping_archiver,
                        "ZIPping bulletins menu...",
                        SIGHUP,
                        {128 + SIGHUP},
                        "",
                        "",
                        "running command line 2: stopped by signal 1"},
        FailedNightCase{"sigint_to_the_tool",
                        sleeping_archiver,
                        "ZIPping bulletins menu...",
                        SIGINT,
                        {128 + SIGINT},
                        "",
                        "",
                        "running command line 2: stopped by signal 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the board's night with an archiver that sleeps in line 2, and kills
// the tool and everything it started there, as SIGKILL to a job does.
void kill_during_line_2(Board& board, Launch launch) {
  Launch unused;
  sleeping_archiver(board, unused);
  Child child(std::move(launch));
  ASSERT_TRUE(child.wait_for_output("ZIPping bulletins menu...")) << child.finish().describe();
  const auto deadline = Clock::now() + kHangGuard;
  while (!testing::file_exists(board / "started") && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  child.kill_all(SIGKILL);
  child.finish();
  fs::remove(board / "started");
}

// A run killed outright leaves the kept archive; the next run puts it back
// before it starts, so that a failure then still leaves last night's archive.
TEST(Hostile, AKilledRunsKeptArchiveIsPutBackByTheNextRun) {
  // The archive as the settings spell it, and in another letter case.
  for (const std::string name : {"N.ZIP", "n.zip"}) {
    Board board;
    const std::string old_archive = board.old_archive("O/" + name);
    kill_during_line_2(board, board.tolvare());
    ASSERT_FALSE(testing::file_exists(board / ("O/" + name))) << "line 1 had erased it";
    board.settings({"Hostile Board", "B", "O", "NOPE", "N"});

    const Ended ended = run(board.tolvare());

    EXPECT_TRUE(ended.exited_with(53)) << ended.describe();
    EXPECT_NE(ended.err.find("tolvare: put back the archive that an interrupted run had kept"),
              std::string::npos)
        << name << ": " << ended.err;
    std::vector<std::string> left = names_in(board / "O");
    std::erase(left, "README.NOW");
    ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
    EXPECT_TRUE(same_ignoring_case(left[0], "N.ZIP")) << left[0];
    EXPECT_EQ(board.contents("O/" + left[0]), old_archive) << name;
  }
}

// =============================================================================
// The kept copy is put back only when its record proves it the night's own.
// A file at the kept name that matches no record, in any letter case, stops
// the night before line 1 with 75 at 0004:0008 and a cause that names it,
// and stays as it is: nothing is put in place, nothing removed.

// `launch` with the environment variable `name` set to `value`.
Launch with_variable(Launch launch, const std::string& name, const std::string& value) {
  std::erase_if(launch.env,
                [&](const std::string& entry) { return entry.starts_with(name + "="); });
  launch.env.push_back(name + "=" + value);
  return launch;
}

const std::string kPlanted = "PK\x03\x04 planted by another account";

// Cuts short the record that the tests' state directory holds of the
// board's kept archive (the one that names its path).
void damage_record_of(const Board& board) {
  const char* home = getenv("XDG_STATE_HOME");
  ASSERT_NE(home, nullptr);
  int damaged = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(home) / "tolvare")) {
    if (entry.path().extension() != ".kept") continue;
    const std::string bytes = testing::read_file(entry.path()).value_or("");
    if (bytes.find(fs::canonical(board.path()).string() + "/") == std::string::npos) continue;
    testing::write_file(entry.path(), bytes.substr(0, bytes.size() - 10));
    ++damaged;
  }
  ASSERT_EQ(damaged, 1);
}

struct UnprovenCopyCase {
  const char* name;
  // Leaves a file at the kept name; gives its path in the board.
  std::function<std::string(Board& board)> make;
};

void PrintTo(const UnprovenCopyCase& c, std::ostream* os) { *os << c.name; }

class UnprovenCopy : public ::testing::TestWithParam<UnprovenCopyCase> {};

TEST_P(UnprovenCopy, StopsTheNightBeforeLineOneAndStays) {
  Board board;
  board.old_archive();
  const std::string planted = GetParam().make(board);
  // A night that would fail anyway, as the night that published it did.
  board.settings({"Hostile Board", "B", "O", "NOPE", "N"});
  const std::string archive = board.contents("O/N.ZIP");
  // What a killed night left of its notice is not what this case is about.
  fs::remove(board / "O/README.NOW");
  const auto before = snapshot(board.path());

  const Ended ended = run(board.tolvare());

  EXPECT_TRUE(ended.exited_with(75)) << ended.describe();
  EXPECT_EQ(ended.out, kBanner + report("Path/File access error", "0004:0008"));
  EXPECT_NE(ended.err.find("tolvare: keeping the old archive until the new one is made: " +
                           fs::canonical(board.path()).string() + "/" + planted +
                           ": a file at the kept archive's name that no record"),
            std::string::npos)
      << ended.err;
  EXPECT_EQ(ended.err.find("put back"), std::string::npos) << ended.err;
  EXPECT_EQ(board.contents("O/N.ZIP"), archive);
  std::map<std::string, std::string> after = snapshot(board.path());
  after.erase("O/README.NOW");
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, UnprovenCopy,
    ::testing::Values(UnprovenCopyCase{"planted_copy",
                                       [](Board& b) {
                                         b.write("O/.N.ZIP.kept", kPlanted);
                                         return std::string("O/.N.ZIP.kept");
                                       }},
                      UnprovenCopyCase{"planted_copy_in_lower_case",
                                       [](Board& b) {
                                         b.write("O/.n.zip.kept", kPlanted);
                                         return std::string("O/.n.zip.kept");
                                       }},
                      UnprovenCopyCase{
                          "hard_link_to_a_private_file",
                          [](Board& b) {
                            b.write("private/notes", "the sysop's private notes\n");
                            fs::permissions(b / "private/notes",
                                            fs::perms::owner_read | fs::perms::owner_write);
                            fs::create_hard_link(b / "private/notes", b / "O/.N.ZIP.kept");
                            return std::string("O/.N.ZIP.kept");
                          }},
                      UnprovenCopyCase{"symbolic_link_to_a_private_file",
                                       [](Board& b) {
                                         b.write("private/notes", "the sysop's private notes\n");
                                         fs::create_symlink("../private/notes",
                                                            b / "O/.N.ZIP.kept");
                                         return std::string("O/.N.ZIP.kept");
                                       }},
                      // Opening it to read would wait for a writer for ever.
                      UnprovenCopyCase{"fifo",
                                       [](Board& b) {
                                         EXPECT_EQ(mkfifo((b / "O/.N.ZIP.kept").c_str(), 0644), 0);
                                         return std::string("O/.N.ZIP.kept");
                                       }},
                      // The copy is the night's own, but its record says so no more.
                      UnprovenCopyCase{"record_damaged_after_a_kill",
                                       [](Board& b) {
                                         kill_during_line_2(b, b.tolvare());
                                         damage_record_of(b);
                                         return std::string("O/.N.ZIP.kept");
                                       }},
                      // The archive of a night killed in line 2 was erased; its copy was
                      // then swapped for another file.
                      UnprovenCopyCase{"copy_swapped_after_a_kill",
                                       [](Board& b) {
                                         kill_during_line_2(b, b.tolvare());
                                         fs::remove(b / "O/.N.ZIP.kept");
                                         b.write("O/.N.ZIP.kept", kPlanted);
                                         return std::string("O/.N.ZIP.kept");
                                       }},
                      // ... or changed where it is.
                      UnprovenCopyCase{"copy_rewritten_in_place_after_a_kill",
                                       [](Board& b) {
                                         kill_during_line_2(b, b.tolvare());
                                         std::string bytes = b.contents("O/.N.ZIP.kept");
                                         bytes.back() ^= 1;
                                         b.write("O/.N.ZIP.kept", bytes);
                                         return std::string("O/.N.ZIP.kept");
                                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// A twin planted beside a killed night's own copy: the own copy goes back,
// and the night stops on the twin, which stays.
TEST(Hostile, ATwinBesideTheKeptCopyIsNamedAndTheOwnCopyGoesBack) {
  Board board;
  const std::string old_archive = board.old_archive();
  kill_during_line_2(board, board.tolvare());
  board.write("O/.n.zip.kept", kPlanted);
  board.settings({"Hostile Board", "B", "O", "U", "N"});

  const Ended ended = run(board.tolvare());

  EXPECT_TRUE(ended.exited_with(75)) << ended.describe();
  EXPECT_NE(ended.err.find("tolvare: put back the archive that an interrupted run had kept"),
            std::string::npos)
      << ended.err;
  EXPECT_NE(ended.err.find("/O/.n.zip.kept: a file at the kept archive's name"), std::string::npos)
      << ended.err;
  EXPECT_EQ(board.contents("O/N.ZIP"), old_archive);
  EXPECT_EQ(board.contents("O/.n.zip.kept"), kPlanted);
  std::vector<std::string> left = names_in(board / "O");
  std::erase(left, "README.NOW");
  EXPECT_EQ(left, (std::vector<std::string>{".n.zip.kept", "N.ZIP"}));
}

// A night killed outright at a chosen line, by an interpreter that kills
// the tool there: the next night, which fails, must end with the newest
// whole archive there is. Killed as line 5 began, the copy is yesterday's
// whole archive and goes back; killed once line 5 had made the new archive,
// the copy is older than that and goes; killed as line 1 began, nothing was
// erased and nothing is put back.
enum class NextNight { kPutsTheCopyBack, kRemovesTheOlderCopy, kHasNothingToPutBack };

struct KilledAtALineCase {
  const char* name;
  const char* line;  // a sh case pattern of the line
  bool after_it;     // killed once the line has run, else as it begins
  NextNight next;
};

void PrintTo(const KilledAtALineCase& c, std::ostream* os) { *os << c.name; }

class KilledAtALine : public ::testing::TestWithParam<KilledAtALineCase> {};

TEST_P(KilledAtALine, TheNextNightKeepsTheNewestWholeArchive) {
  const KilledAtALineCase& c = GetParam();
  Board board;
  const std::string old_archive = board.old_archive();
  const std::string kill = std::string("case \"$2\" in ") + c.line + ") kill -KILL $PPID; ";
  write_script(board / "comspec",
               c.after_it
                   ? "'" + kInterpreter + "' \"$@\"\nstatus=$?\n" + kill + ";; esac\nexit $status\n"
                   : kill + "exit 1;; esac\nexec '" + kInterpreter + "' \"$@\"\n");
  Launch night = with_variable(board.tolvare(), "COMSPEC", board / "comspec");
  const Ended killed = run(night);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();
  ASSERT_TRUE(testing::file_exists(board / "O/.N.ZIP.kept"));
  if (c.next == NextNight::kRemovesTheOlderCopy) {
    ASSERT_EQ(zipfile_view(board / "O/N.ZIP"), kWholeArchive);
  }
  const std::string newest =
      c.next == NextNight::kRemovesTheOlderCopy ? board.contents("O/N.ZIP") : old_archive;
  board.settings({"Hostile Board", "B", "O", "NOPE", "N"});

  const Ended ended = run(board.tolvare());

  EXPECT_TRUE(ended.exited_with(53)) << ended.describe();
  EXPECT_EQ(
      ended.err.find("put back the archive that an interrupted run had kept") != std::string::npos,
      c.next == NextNight::kPutsTheCopyBack)
      << ended.err;
  EXPECT_EQ(ended.err.find("removed the archive of the night before that a run ended after line 5 "
                           "had kept") != std::string::npos,
            c.next == NextNight::kRemovesTheOlderCopy)
      << ended.err;
  EXPECT_EQ(board.contents("O/N.ZIP"), newest);
  std::vector<std::string> left = names_in(board / "O");
  std::erase(left, "README.NOW");
  EXPECT_EQ(left, std::vector<std::string>{"N.ZIP"});
}

// Line 1 erases the archive; line 5 is the archiver's line that adds
// README.NOW.
INSTANTIATE_TEST_SUITE_P(
    Hostile, KilledAtALine,
    ::testing::Values(KilledAtALineCase{"once_line_5_made_it", "*PKZIP*README.NOW*", true,
                                        NextNight::kRemovesTheOlderCopy},
                      KilledAtALineCase{"as_line_5_began", "*PKZIP*README.NOW*", false,
                                        NextNight::kPutsTheCopyBack},
                      KilledAtALineCase{"once_line_1_erased", "ERASE*N.ZIP*", true,
                                        NextNight::kPutsTheCopyBack},
                      KilledAtALineCase{"as_line_1_began", "ERASE*N.ZIP*", false,
                                        NextNight::kHasNothingToPutBack}),
    [](const auto& info) { return std::string(info.param.name); });

// Two boards whose settings name one archive, each with its own
// TOLVARE.CFG (so the board lock does not hold them apart), the second by
// another path and letter case: they take turns on the archive, and each
// status is true. When the second fails, it puts back what it kept, and
// the archive is the first board's whole one either way.
const std::string kArchiveWaiting =
    "Another run of TOLVARE is making this archive: waiting for it to end...\r\n";

struct OneArchiveCase {
  const char* name;
  const char* second_starts_after;  // none: at once
  bool second_fails;
};

void PrintTo(const OneArchiveCase& c, std::ostream* os) { *os << c.name; }

class TwoBoardsOneArchive : public ::testing::TestWithParam<OneArchiveCase> {};

TEST_P(TwoBoardsOneArchive, TakeTurnsWithTrueStatuses) {
  const OneArchiveCase& c = GetParam();
  Board board;
  board.old_archive();
  board.write("other/TOLVARE.CFG", std::string("Other Board\r\n") + "..\\B\r\n..\\O\r\n" +
                                       (c.second_fails ? "..\\NOPE" : "..\\U") + "\r\nn\r\n");
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Ended ended_a, ended_b;
    ASSERT_NO_FATAL_FAILURE(run_two(board, c.second_starts_after, ended_a, ended_b));

    EXPECT_TRUE(ended_a.exited_with(0)) << ended_a.describe();
    EXPECT_TRUE(ended_a.out.ends_with(kDone)) << ended_a.out;
    EXPECT_EQ(ended_a.err, "");
    if (c.second_fails) {
      EXPECT_TRUE(ended_b.exited_with(53)) << ended_b.describe();
      EXPECT_EQ(ended_b.err.find("could not put back"), std::string::npos) << ended_b.err;
      EXPECT_NE(ended_b.err.find("tolvare: put back the archive of the night before"),
                std::string::npos)
          << ended_b.err;
    } else {
      EXPECT_TRUE(ended_b.exited_with(0)) << ended_b.describe();
      EXPECT_TRUE(ended_b.out.ends_with(kDone)) << ended_b.out;
    }
    if (c.second_starts_after) {
      EXPECT_NE(ended_b.out.find(kArchiveWaiting), std::string::npos) << ended_b.out;
    }
    // The second board's archiver writes the name it was given, n.ZIP,
    // after a line 1 that erased N.ZIP.
    std::vector<std::string> left = names_in(board / "O");
    std::erase(left, "README.NOW");
    ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
    EXPECT_TRUE(same_ignoring_case(left[0], "N.ZIP")) << left[0];
    const std::string archive = board / ("O/" + left[0]);
    EXPECT_TRUE(testing::unzip_accepts(archive));
    EXPECT_EQ(zipfile_view(archive), kWholeArchive);
    if (c.second_fails) {
      EXPECT_EQ(zipfile_entry(archive, "README.NOW"), board.notice());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, TwoBoardsOneArchive,
                         ::testing::Values(OneArchiveCase{"started_together", nullptr, false},
                                           OneArchiveCase{"second_started_during_line_2",
                                                          "ZIPping bulletins menu...", false},
                                           OneArchiveCase{"second_fails_started_together", nullptr,
                                                          true},
                                           OneArchiveCase{"second_fails_started_during_line_2",
                                                          "ZIPping bulletins menu...", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A state directory that cannot be used is optional: a good night is as
// always, a failed one still puts back its own copy. A copy that a night
// killed outright leaves can then not be proven: the next night stops on
// it, and it stays, as yesterday's archive, for the operator.
struct NoStateCase {
  const char* name;
  // Makes the state home in the board; gives XDG_STATE_HOME.
  std::function<std::string(Board& board)> make;
};

void PrintTo(const NoStateCase& c, std::ostream* os) { *os << c.name; }

class WithoutAStateDirectory : public ::testing::TestWithParam<NoStateCase> {};

TEST_P(WithoutAStateDirectory, TheNightIsMadeAndNoUnprovenCopyIsPublished) {
  Board board;
  const std::string old_archive = board.old_archive();
  const Launch night = with_variable(board.tolvare(), "XDG_STATE_HOME", GetParam().make(board));
  const auto state = snapshot(board / "state");

  const Ended good = run(night);
  EXPECT_TRUE(good.exited_with(0)) << good.describe();
  EXPECT_TRUE(good.out.ends_with(kDone)) << good.out;
  EXPECT_EQ(good.err, "");
  EXPECT_EQ(zipfile_view(board / "O/N.ZIP"), kWholeArchive);
  const std::string made = board.contents("O/N.ZIP");

  board.settings({"Hostile Board", "B", "O", "NOPE", "N"});
  const Ended failed = run(night);
  EXPECT_TRUE(failed.exited_with(53)) << failed.describe();
  EXPECT_NE(failed.err.find("tolvare: put back the archive of the night before"), std::string::npos)
      << failed.err;
  EXPECT_EQ(board.contents("O/N.ZIP"), made);

  kill_during_line_2(board, night);
  ASSERT_EQ(board.contents("O/.N.ZIP.kept"), made);
  board.settings({"Hostile Board", "B", "O", "U", "N"});
  const Ended next = run(night);
  EXPECT_TRUE(next.exited_with(75)) << next.describe();
  EXPECT_NE(next.err.find("/O/.N.ZIP.kept: a file at the kept archive's name"), std::string::npos)
      << next.err;
  EXPECT_EQ(board.contents("O/.N.ZIP.kept"), made);
  EXPECT_FALSE(testing::file_exists(board / "O/N.ZIP"));
  EXPECT_EQ(snapshot(board / "state"), state) << "the state home was used";
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, WithoutAStateDirectory,
    ::testing::Values(NoStateCase{"a_file_in_its_place",
                                  [](Board& b) {
                                    b.write("state/home", "no directory\n");
                                    return b / "state/home";
                                  }},
                      NoStateCase{"writable_by_the_group",
                                  [](Board& b) {
                                    fs::create_directories(b / "state/tolvare");
                                    fs::permissions(b / "state/tolvare",
                                                    fs::perms::owner_all | fs::perms::group_all);
                                    return b / "state";
                                  }},
                      // Only root can give it to another account; for any other user
                      // the case is a state home that is a file.
                      NoStateCase{"another_accounts",
                                  [](Board& b) {
                                    if (geteuid() != 0) {
                                      b.write("state/home", "no directory\n");
                                      return b / "state/home";
                                    }
                                    fs::create_directories(b / "state/tolvare");
                                    fs::permissions(b / "state/tolvare", fs::perms::owner_all,
                                                    fs::perm_options::replace);
                                    EXPECT_EQ(chown((b / "state/tolvare").c_str(), 65534, 65534),
                                              0);
                                    return b / "state";
                                  }},
                      NoStateCase{"a_link_to_another_directory",
                                  [](Board& b) {
                                    fs::create_directories(b / "state/elsewhere");
                                    fs::create_directory_symlink("elsewhere", b / "state/tolvare");
                                    return b / "state";
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// The state directory, where none was, is made as the user's own.
TEST(Hostile, TheStateDirectoryIsMadeForItsUserAlone) {
  Board board;
  board.old_archive();
  const Ended ended =
      run(with_variable(board.tolvare(), "XDG_STATE_HOME", board / "state/deeper/home"));
  EXPECT_TRUE(ended.exited_with(0)) << ended.describe();
  struct stat info;
  ASSERT_EQ(lstat((board / "state/deeper/home/tolvare").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, geteuid());
  // A good night leaves no record behind, only the archive's lock.
  for (const auto& entry : fs::directory_iterator(board / "state/deeper/home/tolvare")) {
    EXPECT_TRUE(entry.path().string().ends_with(".lock")) << entry.path();
  }
}

// An archive name with an extension is refused before anything is written:
// line 1 would erase NAME.ZIP while the archiver writes NAME. A dot in the
// output directory, or in a directory part of the archive name, is not.
TEST(Hostile, AnArchiveNameWithAnExtensionIsRefused) {
  for (const std::string name : {"N.V2", "N.", "..\\O\\N.V2"}) {
    SCOPED_TRACE(name);
    Board board;
    board.old_archive("O/N.V2");
    board.old_archive("O/N.V2.ZIP");
    board.settings({"Hostile Board", "B", "O", "U", name});
    const auto before = snapshot(board.path());

    const Ended ended = run(board.tolvare());

    EXPECT_TRUE(ended.exited_with(64)) << ended.describe();
    EXPECT_EQ(ended.out, kBanner + report("Bad file name", "0001:0008"));
    EXPECT_NE(ended.err.find("tolvare: checking the names in TOLVARE.CFG: the archive name \"" +
                             name + "\" has an extension: line 1 erases " + name + ".ZIP"),
              std::string::npos)
        << ended.err;
    EXPECT_EQ(snapshot(board.path()), before);
  }
  Board board;
  fs::create_directory(board / "O.D");
  board.settings({"Hostile Board", "B", "O.D", "U", "..\\O.D\\N"});
  const Ended ended = run(board.tolvare());
  EXPECT_TRUE(ended.exited_with(0)) << ended.describe();
  EXPECT_EQ(zipfile_view(board / "O.D/N.ZIP"), kWholeArchive);
}

// A good night, a first night and a board with a menu alone end in DONE!!!
// and 0 with nothing on standard error and nothing beside the archive. (On a
// board with a menu alone the archiver says on standard output that lines 3
// and 4 had nothing to add.)
struct GoodNightCase {
  const char* name;
  bool old_archive;
  bool bulletins;
};

void PrintTo(const GoodNightCase& c, std::ostream* os) { *os << c.name; }

class GoodNight : public ::testing::TestWithParam<GoodNightCase> {};

TEST_P(GoodNight, EndsInDoneWithNothingOnStandardError) {
  const GoodNightCase& c = GetParam();
  Board board;
  if (c.old_archive) board.old_archive();
  if (!c.bulletins) {
    fs::remove(board / "B/BULLET1.BBS");
    fs::remove(board / "B/BULLET1.CLR");
  }
  const Ended ended = run(board.tolvare());
  EXPECT_TRUE(ended.exited_with(0)) << ended.describe();
  EXPECT_TRUE(ended.out.ends_with(kDone)) << ended.out;
  EXPECT_EQ(ended.err, "");
  EXPECT_EQ(names_in(board / "O"), std::vector<std::string>{"N.ZIP"});
  EXPECT_TRUE(testing::unzip_accepts(board / "O/N.ZIP"));
}

INSTANTIATE_TEST_SUITE_P(Hostile, GoodNight,
                         ::testing::Values(GoodNightCase{"good_night", true, true},
                                           GoodNightCase{"first_night", false, true},
                                           GoodNightCase{"menu_only", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Files that would mislead a run are refused before line 1, with a report
// and a cause line, and every file stays as it was: TOLVARE.CFG that is no
// plain file (a FIFO would hang the open, /dev/zero reads NULs for ever), and
// an archive name that is a symbolic link (line 1 would erase the link and
// the file it names, the one that is published, keep yesterday's archive).
struct MisleadingFileCase {
  const char* name;
  std::function<void(const Board&)> make;
  int status;
  std::string report_text;
  std::string where;
  std::string cause;
};

void PrintTo(const MisleadingFileCase& c, std::ostream* os) { *os << c.name; }

class MisleadingFile : public ::testing::TestWithParam<MisleadingFileCase> {};

TEST_P(MisleadingFile, IsRefusedBeforeLineOne) {
  const MisleadingFileCase& c = GetParam();
  Board board;
  c.make(board);
  const auto before = snapshot(board.path());

  const Ended ended = run(board.tolvare());

  EXPECT_TRUE(ended.exited_with(c.status)) << ended.describe();
  EXPECT_NE(ended.out.find(report(c.report_text, c.where)), std::string::npos) << ended.out;
  EXPECT_EQ(ended.out.find("Housekeeping..."), std::string::npos) << ended.out;
  EXPECT_NE(ended.err.find(c.cause), std::string::npos) << ended.err;
  std::map<std::string, std::string> after = snapshot(board.path());
  after.erase("O/README.NOW");
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, MisleadingFile,
    ::testing::Values(MisleadingFileCase{"settings_fifo",
                                         [](const Board& b) {
                                           fs::remove(b / "TOLVARE.CFG");
                                           ASSERT_EQ(mkfifo((b / "TOLVARE.CFG").c_str(), 0644), 0);
                                         },
                                         75, "Path/File access error", "0001:0001",
                                         "tolvare: opening TOLVARE.CFG: "},
                      MisleadingFileCase{"settings_link_to_dev_zero",
                                         [](const Board& b) {
                                           fs::remove(b / "TOLVARE.CFG");
                                           fs::create_symlink("/dev/zero", b / "TOLVARE.CFG");
                                         },
                                         75, "Path/File access error", "0001:0001",
                                         "not a plain file"},
                      MisleadingFileCase{"archive_link",
                                         [](const Board& b) {
                                           b.old_archive("published.zip");
                                           fs::create_symlink("../published.zip", b / "O/N.ZIP");
                                         },
                                         75, "Path/File access error", "0004:0008",
                                         "the archive is a symbolic link"}),
    [](const auto& info) { return std::string(info.param.name); });

// README.NOW that is a hard link to another file (here TOLVARE.CFG itself)
// is written as a new file: the other name keeps its bytes.
TEST(Hostile, ANoticeThatIsAHardLinkIsWrittenAsANewFile) {
  Board board;
  const std::string settings = board.contents("TOLVARE.CFG");
  ASSERT_EQ(link((board / "TOLVARE.CFG").c_str(), (board / "O/README.NOW").c_str()), 0);

  const Ended ended = run(board.tolvare());

  EXPECT_TRUE(ended.exited_with(0)) << ended.describe();
  EXPECT_EQ(board.contents("TOLVARE.CFG"), settings);
  EXPECT_EQ(zipfile_entry(board / "O/N.ZIP", "README.NOW"), board.notice());
}

}  // namespace
}  // namespace tolvare

namespace tolvare {
namespace {

// =============================================================================
// Every ending is clean: every signal whose default action ends a process
// (and that the tool does not ignore), sent to the tool alone while any of
// lines 2 to 5 runs, is passed on, waited for, and ends the run with 128 + N
// and a cause line; yesterday's archive is back byte for byte, and no
// process of the night outlives the tool. SIGKILL to the tool alone kills
// its interpreter and archiver with it; the next run puts the archive back.

// An archiver that is ours on every line but line `line`, where it marks
// `started` and sleeps until a signal ends it.
void archiver_sleeping_at_line(Board& board, int line) {
  stand_in_archiver(board, "n=$(cat '" + (board / "calls") + "' 2>/dev/null || echo 2)\n" +
                               "echo $((n + 1)) >'" + (board / "calls") + "'\n" +
                               "if [ \"$n\" = " + std::to_string(line) + " ]; then\n" + "  : >'" +
                               (board / "started") + "'\n  exec sleep 30\nfi\n" + "exec '" +
                               kArchiver + "' \"$@\"\n");
}

bool wait_for_file(const std::string& path) {
  const auto deadline = Clock::now() + kHangGuard;
  while (!testing::file_exists(path)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct EndingSignalCase {
  const char* name;
  int signal;
  bool fault;  // a sanitizer's own handler may take it
};

void PrintTo(const EndingSignalCase& c, std::ostream* os) { *os << c.name; }

class EndingSignal : public ::testing::TestWithParam<EndingSignalCase> {};

TEST_P(EndingSignal, AtEveryArchiverLineEndsTheRunCleanly) {
  const EndingSignalCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer defers signal handlers in waitpid";
#endif
#if defined(__SANITIZE_ADDRESS__)
  if (c.fault) GTEST_SKIP() << "the sanitizer's handler takes the fault signals";
#endif
  for (int line = 2; line <= 5; ++line) {
    SCOPED_TRACE("line " + std::to_string(line));
    Board board;
    const std::string old_archive = board.old_archive();
    archiver_sleeping_at_line(board, line);

    Child child(board.tolvare());
    ASSERT_TRUE(wait_for_file(board / "started")) << child.finish().describe();
    kill(child.pid(), c.signal);  // the tool alone, as kill(1) would
    const Ended ended = child.finish();

    EXPECT_TRUE(ended.exited_with(128 + c.signal)) << ended.describe();
    EXPECT_EQ(ended.out.find(" in module TOLVARE "), std::string::npos) << ended.out;
    EXPECT_EQ(ended.out.find("DONE!!!"), std::string::npos) << ended.out;
    EXPECT_NE(ended.err.find("tolvare: running command line " + std::to_string(line) +
                             ": stopped by signal " + std::to_string(c.signal) + ";"),
              std::string::npos)
        << ended.err;
    EXPECT_FALSE(testing::process_group_still_running(child.pid()))
        << "a program of the run outlived it";
    EXPECT_EQ(board.contents("O/N.ZIP"), old_archive);
    std::vector<std::string> left = names_in(board / "O");
    std::erase(left, "README.NOW");
    EXPECT_EQ(left, std::vector<std::string>{"N.ZIP"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, EndingSignal,
    ::testing::Values(
        EndingSignalCase{"usr1", SIGUSR1, false}, EndingSignalCase{"usr2", SIGUSR2, false},
        EndingSignalCase{"alrm", SIGALRM, false}, EndingSignalCase{"vtalrm", SIGVTALRM, false},
        EndingSignalCase{"prof", SIGPROF, false}, EndingSignalCase{"xcpu", SIGXCPU, false},
        EndingSignalCase{"io", SIGIO, false}, EndingSignalCase{"pwr", SIGPWR, false},
        EndingSignalCase{"stkflt", SIGSTKFLT, false}, EndingSignalCase{"term", SIGTERM, false},
        EndingSignalCase{"hup", SIGHUP, false}, EndingSignalCase{"quit", SIGQUIT, false},
        EndingSignalCase{"rtmin", SIGRTMIN, false}, EndingSignalCase{"rtmax", SIGRTMAX, false},
        // Sent by another process, a fault signal asks to stop too.
        EndingSignalCase{"segv_sent", SIGSEGV, true}, EndingSignalCase{"bus_sent", SIGBUS, true},
        EndingSignalCase{"fpe_sent", SIGFPE, true}, EndingSignalCase{"ill_sent", SIGILL, true},
        EndingSignalCase{"abrt_sent", SIGABRT, true}, EndingSignalCase{"sys_sent", SIGSYS, true},
        EndingSignalCase{"trap_sent", SIGTRAP, true}),
    [](const auto& info) { return std::string(info.param.name); });

// SIGPIPE and SIGXFSZ are the signals of a failed write, which says why
// itself: the tool ignores them, and the night goes on to its end.
TEST(Hostile, TheSignalsOfAFailedWriteDoNotStopTheNight) {
  for (int signal_number : {SIGPIPE, SIGXFSZ}) {
    SCOPED_TRACE(strsignal(signal_number));
    Board board;
    board.old_archive();
    stand_in_archiver(board, "if [ ! -e '" + (board / "started") + "' ]; then\n" + "  : >'" +
                                 (board / "started") + "'\n  while [ ! -e '" + (board / "go") +
                                 "' ]; do sleep 0.01; done\nfi\nexec '" + kArchiver + "' \"$@\"\n");
    Child child(board.tolvare());
    ASSERT_TRUE(wait_for_file(board / "started")) << child.finish().describe();
    kill(child.pid(), signal_number);
    board.write("go", "");
    const Ended ended = child.finish();
    EXPECT_TRUE(ended.exited_with(0)) << ended.describe();
    EXPECT_TRUE(ended.out.ends_with(kDone)) << ended.out;
    EXPECT_EQ(zipfile_view(board / "O/N.ZIP"), kWholeArchive);
  }
}

// Killed outright, the tool takes its interpreter and the archiver with it
// at whichever line it was; the next run puts yesterday's archive back
// before it starts (and here fails at line 2, so that it stays).
TEST(Hostile, AToolKilledOutrightLeavesNoProgramOfItsNightRunning) {
  for (int line = 2; line <= 5; ++line) {
    SCOPED_TRACE("line " + std::to_string(line));
    Board board;
    const std::string old_archive = board.old_archive();
    archiver_sleeping_at_line(board, line);
    {
      Child child(board.tolvare());
      ASSERT_TRUE(wait_for_file(board / "started")) << child.finish().describe();
      kill(child.pid(), SIGKILL);
      const Ended ended = child.finish();
      EXPECT_EQ(ended.signal, SIGKILL) << ended.describe();
      EXPECT_FALSE(testing::process_group_still_running(child.pid()))
          << "a program of the run outlived it";
    }
    board.settings({"Hostile Board", "B", "O", "NOPE", "N"});

    const Ended next = run(board.tolvare());

    EXPECT_TRUE(next.exited_with(53)) << next.describe();
    EXPECT_EQ(board.contents("O/N.ZIP"), old_archive);
  }
}

// Under every limit on open files a night either completes, with the whole
// archive and its comment, or fails and puts yesterday's archive back; a
// pipe or a process that line 4 cannot get is such a failure (the
// interpreter says which), never a DONE!!! over an archive without its
// comment. The tool itself needs more descriptors than line 4's pipe
// does, so the sweep may never reach that case; the interpreter's own
// tests hold it under 5 and 6 open files.
TEST(Hostile, EveryLimitOnOpenFilesGivesAWholeArchiveOrYesterdays) {
  SKIP_UNDER_SANITIZERS("need descriptors of their own");
  for (rlim_t limit = 5; limit <= 16; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    Board board;
    const std::string old_archive = board.old_archive();
    Launch launch = board.tolvare();
    launch.limits.push_back({RLIMIT_NOFILE, limit});

    const Ended ended = run(launch);

    ASSERT_TRUE(ended.started && !ended.hung && ended.exited) << ended.describe();
    if (ended.status == 0) {
      EXPECT_TRUE(ended.out.ends_with(kDone)) << ended.out;
      EXPECT_EQ(zipfile_view(board / "O/N.ZIP"), kWholeArchive) << ended.describe();
    } else {
      EXPECT_EQ(ended.out.find("DONE!!!"), std::string::npos) << ended.out;
      EXPECT_NE(("\n" + ended.err).find("\ntolvare: "), std::string::npos) << ended.err;
      EXPECT_EQ(board.contents("O/N.ZIP"), old_archive) << ended.describe();
    }
    if (ended.out.find(" at address 0004:0004") != std::string::npos) {
      EXPECT_NE(ended.err.find("tolvare-command: pipe: Too many open files"), std::string::npos)
          << ended.err;
    }
  }
}

// A TOLVARE.CFG larger than any valid one is refused once the bytes that
// every valid file's five lines end within (32,760) have been read: a
// sparse file of 50 GiB of NUL bytes is not read to its end (it would take
// minutes, well past the hang guard), nor is one long line.
TEST(Hostile, ASettingsFileLargerThanAnyValidOneIsRefusedAtOnce) {
  const std::pair<const char*, std::function<void(const Board&)>> files[] = {
      {"sparse 50 GiB of NUL bytes",
       [](const Board& b) { fs::resize_file(b / "TOLVARE.CFG", 50ull << 30); }},
      {"one line of 1 MiB",
       [](const Board& b) { b.write("TOLVARE.CFG", std::string(1 << 20, 'B')); }},
  };
  for (const auto& [name, make] : files) {
    SCOPED_TRACE(name);
    Board board;
    const std::string old_archive = board.old_archive();
    board.write("TOLVARE.CFG", "");
    make(board);

    const Ended ended = run(board.tolvare());

    EXPECT_TRUE(ended.exited_with(5)) << ended.describe();
    EXPECT_EQ(ended.out, kBanner + report("Illegal function call", "0001:0002"));
    EXPECT_NE(
        ended.err.find("tolvare: reading line 1 of TOLVARE.CFG (board name): " + board.path() +
                       "/TOLVARE.CFG: the five lines of every valid TOLVARE.CFG end "
                       "within its first 32,760 bytes"),
        std::string::npos)
        << ended.err;
    EXPECT_EQ(board.contents("O/N.ZIP"), old_archive);
    EXPECT_EQ(names_in(board / "O"), std::vector<std::string>{"N.ZIP"});
  }
}

// Each mistake is named for what it is in the cause line.
struct NamedMistakeCase {
  const char* name;
  std::function<void(Board&, Launch&)> make;
  int status;
  std::string where;  // empty: a good night
  std::string cause;  // {board} stands for the board's directory
};

void PrintTo(const NamedMistakeCase& c, std::ostream* os) { *os << c.name; }

class NamedMistake : public ::testing::TestWithParam<NamedMistakeCase> {};

TEST_P(NamedMistake, HasACauseLineThatSaysWhatItIs) {
  const NamedMistakeCase& c = GetParam();
  Board board;
  const std::string old_archive = board.old_archive();
  Launch launch = board.tolvare();
  c.make(board, launch);

  const Ended ended = run(launch);

  EXPECT_TRUE(ended.exited_with(c.status)) << ended.describe();
  if (c.where.empty()) {
    EXPECT_TRUE(ended.out.ends_with(kDone)) << ended.out;
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(zipfile_view(board / "O/N.ZIP"), kWholeArchive);
    return;
  }
  EXPECT_NE(ended.out.find(" in module TOLVARE  at address " + c.where + "\r\n"), std::string::npos)
      << ended.out;
  const std::string cause = "tolvare: " + testing::replace_all(c.cause, "{board}", board.path());
  EXPECT_NE(ended.err.find(cause), std::string::npos) << ended.err;
  EXPECT_EQ(board.contents("O/N.ZIP"), old_archive);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, NamedMistake,
    ::testing::Values(
        NamedMistakeCase{
            "lf_line_ends",
            [](Board& b, Launch&) { b.write("TOLVARE.CFG", "Hostile Board\nB\nO\nU\nN\n"); }, 62,
            "0001:0003",
            "reading line 2 of TOLVARE.CFG (bulletin directory): TOLVARE.CFG has LF "
            "line ends, and a line ends only at CR LF (or CR), so it reads as fewer "
            "than five lines; write it with CR LF line ends"},
        NamedMistakeCase{"four_lines",
                         [](Board& b, Launch&) {
                           b.settings({"Hostile Board", "B", "O", "U"});
                         },
                         62, "0001:0006",
                         "reading line 5 of TOLVARE.CFG (archive name): TOLVARE.CFG ends before "
                         "line 5 (archive name)"},
        NamedMistakeCase{"blank_after_the_archive_name",
                         [](Board& b, Launch&) {
                           b.settings({"Hostile Board", "B", "O", "U", "N "});
                         },
                         64, "0001:0008",
                         "checking the names in TOLVARE.CFG: line 5 of TOLVARE.CFG (archive "
                         "name), \"N \", has a blank after the name"},
        NamedMistakeCase{"tab_before_the_bulletin_directory",
                         [](Board& b, Launch&) {
                           b.settings({"Hostile Board", "\tB", "O", "U", "N"});
                         },
                         64, "0001:0008",
                         "checking the names in TOLVARE.CFG: line 2 of TOLVARE.CFG (bulletin "
                         "directory), \"_B\", has a blank before the name"},
        NamedMistakeCase{"comspec_naming_a_missing_file",
                         [](Board&, Launch& l) { l.env.push_back("COMSPEC=/nonexistent/cmd"); }, 5,
                         "0004:0001",
                         "running command line 1: cannot start the interpreter that COMSPEC "
                         "names, /nonexistent/cmd: No such file or directory"},
        NamedMistakeCase{"empty_comspec_is_as_if_unset",
                         [](Board&, Launch& l) { l.env.push_back("COMSPEC="); }, 0, "", ""},
        NamedMistakeCase{"missing_archiver",
                         [](Board& b, Launch&) {
                           b.settings({"Hostile Board", "B", "O", "NOPE", "N"});
                         },
                         53, "0004:0002",
                         "running command line 2: the archiver was not found at "
                         "{board}\\NOPE\\PKZIP: no program PKZIP, in any letter case, in the "
                         "archiver directory of line 4 of TOLVARE.CFG"},
        NamedMistakeCase{"missing_archiver_named_from_the_root",
                         [](Board& b, Launch&) {
                           b.settings({"Hostile Board", "B", "O", b / "NOPE", "N"});
                         },
                         53, "0004:0002",
                         "running command line 2: the archiver was not found at "
                         "{board}/NOPE\\PKZIP: "}),
    [](const auto& info) { return std::string(info.param.name); });

// No control or escape character of a setting or a file name reaches the
// console raw, from the tool or from the interpreter: each is shown as an
// underscore.
TEST(Hostile, NoEscapeSequenceOfASettingReachesTheConsole) {
  const std::string escape = "\x1b[31m";
  const std::vector<std::string> settings[] = {
      {"Hostile Board", "B", "O" + escape, "U", "N"},
      {"Hostile Board", "B", "O", "U", "N" + escape},
      {"Hostile Board", "B" + escape, "O", "U", "N"},
      {"Hostile Board", "B", "O", "U" + escape, "N"},
  };
  for (const std::vector<std::string>& lines : settings) {
    SCOPED_TRACE(::testing::PrintToString(lines));
    Board board;
    board.old_archive();
    board.settings(lines);

    const Ended ended = run(board.tolvare());

    EXPECT_FALSE(ended.exited_with(0)) << ended.describe();
    EXPECT_EQ(ended.out.find('\x1b'), std::string::npos) << ended.describe();
    EXPECT_EQ(ended.err.find('\x1b'), std::string::npos) << ended.describe();
    EXPECT_NE(ended.err.find("_[31m"), std::string::npos) << ended.describe();
  }
}

}  // namespace
}  // namespace tolvare

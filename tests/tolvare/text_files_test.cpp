// Text files on channels: the line rules of read_line, what write_line and
// close leave on the disk, the channel rules, and what every failing system
// call becomes.

#include "text_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "each_call_failing.h"
#include "faulty_file_system.h"
#include "run_error.h"
#include "subprocess.h"

namespace tolvare {
namespace {

using testing::FaultyFileSystem;
using Call = FaultyFileSystem::Call;

// The run-time error that `step` raises, or 0.
int error_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const RunError& error) {
    return error.number();
  }
  return 0;
}

// A scratch directory, made current for the test's duration.
class TextFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_), 0); }

  std::string file(const std::string& name) const { return dir_ / name; }
  std::string contents(const std::string& name) const {
    return testing::read_file(file(name)).value_or("<missing>");
  }

  testing::TempDir dir_;
  char saved_[PATH_MAX] = {};
};

// Reads lines from `bytes` until read_line raises; gives the lines and the error.
struct LinesRead {
  std::vector<std::string> lines;
  int error = 0;
};

LinesRead read_all(const std::string& path, const std::string& bytes) {
  testing::write_file(path, bytes);
  PosixFileSystem system;
  TextSpace text;
  TextFiles files(system, text);
  files.open_for_reading("IN.TXT", 1);
  LinesRead result;
  for (int guard = 0; guard < 10 && result.error == 0; ++guard) {
    result.error = error_of([&] { result.lines.push_back(files.read_line(1)); });
  }
  return result;
}

TEST_F(TextFilesTest, ReadLineRules) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;  // then error 62
  };
  const std::string a511(511, 'a');
  const Case cases[] = {
      {"cr lf", "abc\r\n", {"abc"}},
      {"cr lf alone", "\r\n", {""}},
      {"cr alone, then text", "\rabc", {"", "abc"}},
      {"cr ends, text follows", "one\rtwo\rthree\r", {"one", "two", "three"}},
      {"two cr in a row", "a\r\rb", {"a", "", "b"}},
      {"cr cr lf", "a\r\r\nb", {"a", "", "b"}},
      {"lf alone never ends a line", "a\nb\nc\n", {"a\nb\nc\n"}},
      {"lf cr stays in the line", "a\n\rb\n\r", {"a\n\rb\n\r"}},
      {"lf lf cr", "a\n\n\rb\r", {"a\n\n\rb"}},
      {"nul between lf and cr: the cr ends the line", std::string("a\n\0\rb\r", 6), {"a\n", "b"}},
      {"nul dropped", std::string("A\0B\r\n", 5), {"AB"}},
      {"nul only", std::string("\0\0\r\n", 4), {""}},
      {"nul only, no line end", std::string("\0\0", 2), {""}},
      {"ctrl-z mid-line",
       "ab\x1A"
       "cd\r\nef\r\n",
       {"ab"}},
      {"ctrl-z after a line", "ab\r\n\x1A", {"ab"}},
      {"ctrl-z after a cr",
       "ab\r\x1A"
       "cd",
       {"ab"}},
      {"ctrl-z first",
       "\x1A"
       "ab\r\n",
       {}},
      {"empty file", "", {}},
      {"last line without a line end", "one\r\nlast", {"one", "last"}},
      {"four lines", "1\r\n2\r\n3\r\n4\r\n", {"1", "2", "3", "4"}},
      {"four lines and ctrl-z",
       "1\r\n2\r\n3\r\n4\r\n\x1A"
       "5\r\n",
       {"1", "2", "3", "4"}},
      {"every other byte kept", " \t\"x,y\x7F\x80\xFF \r\n", {" \t\"x,y\x7F\x80\xFF "}},
      {"cr lf across the buffer", a511 + "\r\nb", {a511, "b"}},
      {"put back across the buffer", a511 + "\rb", {a511, "b"}},
      {"ctrl-z opens the second buffer",
       std::string(512, 'a') + "\x1A"
                               "b",
       {std::string(512, 'a')}},
  };
  for (const Case& c : cases) {
    LinesRead read = read_all(file("IN.TXT"), c.bytes);
    EXPECT_EQ(read.lines, c.lines) << c.name;
    EXPECT_EQ(read.error, kInputPastEnd) << c.name;
  }
}

TEST_F(TextFilesTest, LineLengthAndTextSpace) {
  struct Case {
    const char* name;
    std::size_t length;
    std::size_t space_taken;  // before the read
    int error;
  };
  const Case cases[] = {
      {"longest line", 32766, 0, 0},
      {"one too long", 32767, 0, kIllegalFunctionCall},
      {"far too long", 100000, 0, kIllegalFunctionCall},
      {"fits the space left", 1000, kTextSpace - 1000, 0},
      {"does not fit the space left", 1001, kTextSpace - 1000, kOutOfStringSpace},
  };
  for (const Case& c : cases) {
    testing::write_file(file("IN.TXT"), std::string(c.length, 'x') + "\r\n");
    TextSpace text;
    if (c.space_taken > 0) {
      text.make(std::string(c.space_taken / 2, 'f'));
      text.make(std::string(c.space_taken - c.space_taken / 2, 'f'));
    }
    PosixFileSystem system;
    TextFiles files(system, text);
    files.open_for_reading("in.txt", 1);
    Text line;
    EXPECT_EQ(error_of([&] { line = files.read_line(1); }), c.error) << c.name;
    if (c.error == 0) {
      EXPECT_EQ(line.size(), c.length) << c.name;
    }
  }
}

TEST_F(TextFilesTest, WrittenLinesEndInCrLfAndAreNeverBroken) {
  PosixFileSystem system;
  TextSpace text;
  TextFiles files(system, text);
  files.open_for_writing("OUT.TXT", 1);
  const std::string long_line(300, 'L');
  files.write_line(1, "abc");
  files.write_line(1, "");
  files.write_line(1, long_line);
  files.write_line(1, std::string("\0\x1A\r\n\xFF", 5));
  files.close_file(1);
  EXPECT_EQ(contents("OUT.TXT"),
            "abc\r\n\r\n" + long_line + "\r\n" + std::string("\0\x1A\r\n\xFF\r\n", 7));
}

// An existing file is opened, not re-created: it keeps its mode and inode,
// and its old content stays until the first write to the disk (or close).
TEST_F(TextFilesTest, AnExistingFileIsCutAtTheFirstWriteAndKeepsItself) {
  struct Case {
    const char* name;
    std::size_t bytes_written;  // through write_line, in lines of 8 bytes + CR LF
    bool close;
    std::string on_disk;  // what the file holds afterwards ("OLD" = unchanged)
  };
  const std::string old_content(10000, 'o');
  std::string five_hundred_twelve;
  for (int i = 0; i < 52; ++i) five_hundred_twelve += "12345678\r\n";  // 520 bytes
  const Case cases[] = {
      {"open only", 0, false, old_content},
      {"less than a buffer, not closed", 10, false, old_content},
      {"less than a buffer, closed", 20, true, "12345678\r\n12345678\r\n"},
      {"nothing written, closed", 0, true, ""},
      {"past one buffer, not closed", 520, false, five_hundred_twelve.substr(0, 512)},
      {"past one buffer, closed", 520, true, five_hundred_twelve},
  };
  for (const Case& c : cases) {
    testing::write_file(file("README.NOW"), old_content);
    ASSERT_EQ(chmod(file("README.NOW").c_str(), 0604), 0);
    struct stat before;
    ASSERT_EQ(stat(file("README.NOW").c_str(), &before), 0);
    {
      PosixFileSystem system;
      TextSpace text;
      TextFiles files(system, text);
      files.open_for_writing("readme.now", 1);
      for (std::size_t n = 0; n < c.bytes_written; n += 10) files.write_line(1, "12345678");
      if (c.close) files.close_file(1);
      EXPECT_EQ(contents("README.NOW"), c.on_disk) << c.name;
    }
    struct stat after;
    ASSERT_EQ(stat(file("README.NOW").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode & 07777, 0604u) << c.name;
  }
}

TEST_F(TextFilesTest, AMissingFileIsCreatedPlain) {
  PosixFileSystem system;
  TextSpace text;
  TextFiles files(system, text);
  files.open_for_writing("New.Txt", 7);
  EXPECT_TRUE(testing::file_exists(file("New.Txt")));
  files.write_line(7, "x");
  files.close_file(7);
  EXPECT_EQ(contents("New.Txt"), "x\r\n");
  struct stat info;
  ASSERT_EQ(stat(file("New.Txt").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0111, 0u);
}

TEST_F(TextFilesTest, ChannelsAndNames) {
  testing::write_file(file("Bbs/TOLVARE.CFG"), "line\r\n");
  testing::write_file(file("other.txt"), "x");
  ASSERT_EQ(mkdir(file("Dir").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::function<void(TextFiles&)> step;
    int error;
  };
  const Case cases[] = {
      {"mixed case and ..",
       [](TextFiles& f) { f.open_for_reading("dir\\..\\BBS\\tolvare.cfg", 1); }, 0},
      {"channel 255", [](TextFiles& f) { f.open_for_reading("bbs/tolvare.cfg", 255); }, 0},
      {"missing file", [](TextFiles& f) { f.open_for_reading("NOPE.CFG", 1); }, kFileNotFound},
      {"missing directory, reading",
       [](TextFiles& f) { f.open_for_reading("nope\\TOLVARE.CFG", 1); }, kPathNotFound},
      {"missing directory, writing",
       [](TextFiles& f) { f.open_for_writing("nope\\README.NOW", 1); }, kPathNotFound},
      {"a file as directory", [](TextFiles& f) { f.open_for_writing("other.txt\\x", 1); },
       kPathNotFound},
      {"drive letter", [](TextFiles& f) { f.open_for_reading("C:\\BBS\\TOLVARE.CFG", 1); },
       kDeviceUnavailable},
      {"device", [](TextFiles& f) { f.open_for_writing("LPT1:", 1); }, kDeviceUnavailable},
      {"refused character", [](TextFiles& f) { f.open_for_writing("a+b", 1); }, kBadFileName},
      {"wildcard", [](TextFiles& f) { f.open_for_writing("bbs\\*.CFG", 1); }, kBadFileName},
      {"empty name", [](TextFiles& f) { f.open_for_reading("", 1); }, kBadFileNameOrNumber},
      {"reading a directory", [](TextFiles& f) { f.open_for_reading("DIR", 1); },
       kPathFileAccessError},
      {"writing a directory", [](TextFiles& f) { f.open_for_writing("dir", 1); },
       kPathFileAccessError},
      {"channel 0", [](TextFiles& f) { f.open_for_reading("other.txt", 0); }, kBadFileNameOrNumber},
      {"channel 256", [](TextFiles& f) { f.open_for_writing("other.txt", 256); },
       kBadFileNameOrNumber},
      {"name checked before channel", [](TextFiles& f) { f.open_for_reading("a+b", 0); },
       kBadFileName},
      {"channel already open",
       [](TextFiles& f) {
         f.open_for_reading("other.txt", 3);
         f.open_for_writing("new.txt", 3);
       },
       kFileAlreadyOpen},
      {"same file on another channel",
       [](TextFiles& f) {
         f.open_for_reading("bbs\\tolvare.cfg", 1);
         f.open_for_writing("BBS/TOLVARE.CFG", 2);
       },
       kFileAlreadyOpen},
      {"read from a channel never opened", [](TextFiles& f) { f.read_line(1); },
       kBadFileNameOrNumber},
      {"read from channel 0", [](TextFiles& f) { f.read_line(0); }, kBadFileNameOrNumber},
      {"read from a channel open for writing",
       [](TextFiles& f) {
         f.open_for_writing("new.txt", 1);
         f.read_line(1);
       },
       kInputPastEnd},
      {"write to a channel never opened", [](TextFiles& f) { f.write_line(9, "x"); },
       kBadFileNameOrNumber},
      {"write to a channel open for reading",
       [](TextFiles& f) {
         f.open_for_reading("other.txt", 1);
         f.write_line(1, "x");
       },
       kBadFileMode},
      {"close a channel never opened, or out of range",
       [](TextFiles& f) {
         f.close_file(1);
         f.close_file(0);
         f.close_file(1000);
       },
       0},
      {"a closed channel is free again",
       [](TextFiles& f) {
         f.open_for_reading("other.txt", 1);
         f.close_file(1);
         f.open_for_writing("other.txt", 1);
       },
       0},
  };
  for (const Case& c : cases) {
    PosixFileSystem system;
    TextSpace text;
    TextFiles files(system, text);
    EXPECT_EQ(error_of([&] { c.step(files); }), c.error) << c.name;
  }
}

TEST_F(TextFilesTest, CloseAllClosesEveryChannelAndWritesWhatIsPending) {
  PosixFileSystem system;
  TextSpace text;
  TextFiles files(system, text);
  files.open_for_writing("A.TXT", 1);
  files.open_for_writing("B.TXT", 200);
  testing::write_file(file("C.TXT"), "c\r\n");
  files.open_for_reading("C.TXT", 255);
  files.write_line(1, "a");
  files.write_line(200, "b");
  files.close_all();
  EXPECT_EQ(contents("A.TXT"), "a\r\n");
  EXPECT_EQ(contents("B.TXT"), "b\r\n");
  EXPECT_EQ(error_of([&] { files.read_line(255); }), kBadFileNameOrNumber);
  files.close_all();  // nothing left: no error
}

// ---- Each call failing in turn ----

// Each system error, met by each kind of call, and the run-time error it
// becomes.
struct SystemError {
  Call call;
  int code;
  int error;
};

const SystemError kSystemErrors[] = {
    {Call::kOpenForReading, ENOENT, kFileNotFound},
    {Call::kOpenForReading, EACCES, kPathFileAccessError},
    {Call::kOpenForReading, EPERM, kPathFileAccessError},
    {Call::kOpenForReading, EISDIR, kPathFileAccessError},
    {Call::kOpenForReading, ETXTBSY, kPermissionDenied},
    {Call::kOpenForReading, EAGAIN, kPermissionDenied},
    {Call::kOpenForReading, EMFILE, kTooManyFiles},
    {Call::kOpenForReading, ENFILE, kTooManyFiles},
    {Call::kOpenForReading, ENOTDIR, kPathNotFound},
    {Call::kOpenForReading, ELOOP, kPathNotFound},
    {Call::kOpenForReading, ENAMETOOLONG, kBadFileName},
    {Call::kOpenForReading, ENXIO, kDeviceUnavailable},
    {Call::kOpenForReading, ENODEV, kDeviceUnavailable},
    {Call::kOpenForReading, EIO, kDeviceIoError},
    {Call::kOpenForReading, ENOMEDIUM, kDiskNotReady},
    {Call::kOpenForReading, EMEDIUMTYPE, kDiskMediaError},
    {Call::kOpenForReading, ENOMEM, kOutOfMemory},
    {Call::kOpenForReading, EINVAL, kFileNotFound},
    {Call::kOpenExisting, EACCES, kPathFileAccessError},
    {Call::kOpenExisting, EISDIR, kPathFileAccessError},
    {Call::kOpenExisting, EROFS, kPermissionDenied},
    {Call::kOpenExisting, ETXTBSY, kPermissionDenied},
    {Call::kOpenExisting, EMFILE, kTooManyFiles},
    {Call::kOpenExisting, EIO, kDeviceIoError},
    {Call::kOpenExisting, EINVAL, kTooManyFiles},
    {Call::kCreate, ENOENT, kFileNotFound},
    {Call::kCreate, EACCES, kPathFileAccessError},
    {Call::kCreate, EROFS, kPermissionDenied},
    {Call::kCreate, ENOSPC, kDiskFull},
    {Call::kCreate, EDQUOT, kDiskFull},
    {Call::kCreate, EINVAL, kTooManyFiles},
    {Call::kRead, EIO, kDeviceIoError},
    {Call::kRead, EACCES, kPathFileAccessError},
    {Call::kRead, EAGAIN, kPermissionDenied},
    {Call::kRead, EINVAL, kPathFileAccessError},
    {Call::kWrite, ENOSPC, kDiskFull},
    {Call::kWrite, EDQUOT, kDiskFull},
    {Call::kWrite, EFBIG, kDiskFull},
    {Call::kWrite, 0, kDiskFull},  // took fewer bytes without a word
    {Call::kWrite, EIO, kDeviceIoError},
    {Call::kWrite, ENXIO, kDeviceUnavailable},
    {Call::kWrite, EINVAL, kPathFileAccessError},
    {Call::kTruncate, EIO, kDeviceIoError},
    {Call::kTruncate, EPERM, kPathFileAccessError},
    {Call::kClose, EIO, kDeviceIoError},
    {Call::kClose, ENOSPC, kDiskFull},
    {Call::kClose, EDQUOT, kDiskFull},
    {Call::kClose, EINVAL, kPathFileAccessError},
};

// How a fault is shaped: how long it lasts, and what a failing write still
// takes of its bytes.
struct Shape {
  testing::Lasting lasting;
  std::size_t takes;
};

std::vector<Shape> shapes_of(Call call) {
  using testing::Lasting;
  if (call != Call::kWrite) return {{Lasting::kOnce, 0}, {Lasting::kFromThenOn, 0}};
  return {{Lasting::kOnce, 0},
          {Lasting::kOnce, 30},
          {Lasting::kFromThenOn, 0},
          {Lasting::kFromThenOn, 100}};
}

// Four and a half buffers of numbered lines: a line lost, doubled or out of
// place shows.
const std::vector<std::string> kLines = [] {
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) lines.push_back("line " + std::to_string(i) + " of the notice");
  return lines;
}();

// The first `count` lines, each ended by CR LF.
std::string joined(std::size_t count) {
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) bytes += kLines[i] + "\r\n";
  return bytes;
}

// The lines whose CR LF lies within the first `fetched` bytes of the file.
std::vector<std::string> lines_within(std::size_t fetched) {
  std::size_t count = 0;
  while (count < kLines.size() && joined(count + 1).size() <= fetched) ++count;
  return {kLines.begin(), kLines.begin() + static_cast<std::ptrdiff_t>(count)};
}

// The ending of a run: close_all until it has nothing left to report.
// Gives the first error it met, or 0. A channel that a failure left open
// would fail every time and never let it stop.
int close_as_the_ending_does(TextFiles& files) {
  int first = 0;
  for (int guard = 0; guard <= TextFiles::kLastChannel; ++guard) {
    int error = error_of([&] { files.close_all(); });
    if (error == 0) return first;
    if (first == 0) first = error;
  }
  ADD_FAILURE() << "close_all never stopped reporting";
  return first;
}

enum class Scenario { kReading, kWritingOverAFile, kWritingANewFile };

struct ScenarioInfo {
  Scenario scenario;
  const char* name;
  std::vector<Call> calls;  // the kinds of call it makes
};

const ScenarioInfo kScenarios[] = {
    {Scenario::kReading, "reading", {Call::kOpenForReading, Call::kRead, Call::kClose}},
    {Scenario::kWritingOverAFile,
     "writing over a file",
     {Call::kOpenExisting, Call::kTruncate, Call::kWrite, Call::kClose}},
    {Scenario::kWritingANewFile,
     "writing a new file",
     {Call::kOpenExisting, Call::kCreate, Call::kTruncate, Call::kWrite, Call::kClose}},
};

// Reads every line of a file and closes it; the lines read are the file's,
// in order, as far as the reads that went through brought them.
void read_with_a_fault(testing::FaultRun& r, const SystemError& c, const std::string& path) {
  const std::string bytes = joined(kLines.size());
  testing::write_file(path, bytes);
  TextSpace text;
  TextFiles files(r.system, text);
  std::vector<std::string> read;
  int error = error_of([&] {
    files.open_for_reading("IN.TXT", 1);
    for (;;) read.push_back(files.read_line(1));
  });
  if (error == kInputPastEnd) error = error_of([&] { files.close_file(1); });
  EXPECT_EQ(close_as_the_ending_does(files), 0);
  EXPECT_EQ(r.system.open_handles(), 0u);
  EXPECT_EQ(testing::read_file(path), bytes) << "reading changed the file";
  if (!r.met()) {
    EXPECT_EQ(error, 0);
    EXPECT_EQ(read, kLines);
    return;
  }
  EXPECT_EQ(error, c.error);
  const std::size_t fetched = c.call == Call::kOpenForReading ? 0
                              : c.call == Call::kRead         ? TextFiles::kBufferSize * (r.n - 1)
                                                              : bytes.size();
  EXPECT_EQ(read, lines_within(fetched));
}

// Writes every line to a file and closes it, then ends as a run does.
void write_with_a_fault(testing::FaultRun& r, const SystemError& c, const Shape& shape,
                        const std::string& path, bool over_a_file) {
  const std::optional<std::string> before =
      over_a_file ? std::optional<std::string>(std::string(5000, 'o')) : std::nullopt;
  if (before) testing::write_file(path, *before);
  TextSpace text;
  TextFiles files(r.system, text);
  std::size_t lines_taken = 0;
  int error = error_of([&] {
    files.open_for_writing(over_a_file ? "out.txt" : "NEW.TXT", 1);
    for (const std::string& line : kLines) {
      files.write_line(1, line);
      ++lines_taken;
    }
  });
  const bool at_close = error == 0;
  if (at_close) error = error_of([&] { files.close_file(1); });
  const int ending = close_as_the_ending_does(files);
  EXPECT_EQ(r.system.open_handles(), 0u);
  const std::optional<std::string> after = testing::read_file(path);
  if (!r.met()) {
    EXPECT_EQ(error, 0);
    EXPECT_EQ(after, joined(kLines.size()));
    return;
  }
  EXPECT_EQ(error, c.error);
  // What reached the disk is what the system took, in order; when it took
  // nothing, the file may also be as it was before.
  const std::string taken = joined(kLines.size()).substr(0, r.system.bytes_written());
  EXPECT_TRUE(after == taken || (after == before && r.system.bytes_written() == 0))
      << (after ? after->size() : 0) << " bytes on the disk, " << r.system.bytes_written()
      << " taken";
  const bool buffer_given_up = at_close && (c.call == Call::kWrite || c.call == Call::kTruncate);
  if (shape.lasting == testing::Lasting::kOnce && !buffer_given_up) {
    // A fault that clears again loses nothing the channel had taken: the
    // ending writes what was still pending.
    EXPECT_EQ(ending, 0);
    EXPECT_GE(after.value_or("").size(), joined(lines_taken).size()) << "lines lost";
  }
  if (shape.lasting == testing::Lasting::kFromThenOn && !at_close &&
      (c.call == Call::kWrite || c.call == Call::kTruncate)) {
    // Bytes still pending when the disk stays full: the ending says so.
    EXPECT_EQ(ending, c.error) << "the ending dropped pending bytes without a word";
  }
}

TEST_F(TextFilesTest, EachCallFailingInTurnBecomesItsRunTimeErrorAndLosesNothingElse) {
  for (const SystemError& c : kSystemErrors) {
    for (const Shape& shape : shapes_of(c.call)) {
      for (const ScenarioInfo& info : kScenarios) {
        if (std::find(info.calls.begin(), info.calls.end(), c.call) == info.calls.end()) continue;
        testing::fail_each_call_in_turn(
            {c.call, c.code, 1, 1, shape.takes}, shape.lasting, [&](testing::FaultRun& r) {
              SCOPED_TRACE(::testing::Message()
                           << info.name << ": call " << static_cast<int>(c.call) << " errno "
                           << c.code << ", call " << r.n << " failing"
                           << (shape.lasting == testing::Lasting::kOnce ? " once" : " from then on")
                           << ", taking " << shape.takes);
              testing::TempDir dir;
              ASSERT_EQ(chdir(dir.path().c_str()), 0);
              switch (info.scenario) {
                case Scenario::kReading:
                  read_with_a_fault(r, c, dir / "IN.TXT");
                  break;
                case Scenario::kWritingOverAFile:
                  write_with_a_fault(r, c, shape, dir / "OUT.TXT", true);
                  break;
                case Scenario::kWritingANewFile:
                  write_with_a_fault(r, c, shape, dir / "NEW.TXT", false);
                  break;
              }
              ASSERT_EQ(chdir(dir_.path().c_str()), 0);
            });
      }
    }
  }
}

// The first open finds no file, so it is created and opened again.
TEST_F(TextFilesTest, TheSecondOpenAfterCreating) {
  const std::pair<int, int> cases[] = {
      {ENOENT, kFileNotFound},
      {EACCES, kPathFileAccessError},
      {EMFILE, kTooManyFiles},
  };
  for (auto [code, expected] : cases) {
    FaultyFileSystem system({{Call::kOpenExisting, code, 2, 2}});
    TextSpace text;
    TextFiles files(system, text);
    const std::string name = "NEW" + std::to_string(code) + ".TXT";
    EXPECT_EQ(error_of([&] { files.open_for_writing(name, 1); }), expected) << code;
    EXPECT_EQ(system.calls(Call::kCreate), 1);
  }
}

// A failing write at close is reported, not the close that follows it; the
// handle is released all the same.
TEST_F(TextFilesTest, AFailedFlushAtCloseStillReleasesTheHandle) {
  FaultyFileSystem system({{Call::kWrite, EIO}, {Call::kClose, ENOSPC}});
  TextSpace text;
  TextFiles files(system, text);
  files.open_for_writing("OUT.TXT", 1);
  files.write_line(1, "lost");
  EXPECT_EQ(error_of([&] { files.close_file(1); }), kDeviceIoError);
  EXPECT_EQ(system.calls(Call::kClose), 1);
  EXPECT_EQ(contents("OUT.TXT"), "");
}

}  // namespace
}  // namespace tolvare

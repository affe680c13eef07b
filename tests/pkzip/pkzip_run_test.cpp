// The archiver run in-process, on the real file system with one call made
// to fail: whatever fails, the message names the file, the exit status
// says what kind of failure it was, and the old archive stays exactly as
// it was, with no temporary file left beside it. Also the paths that need
// a fake console or a small whole-file limit: typed comments, large files.

#include "pkzip_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "python_zip.h"
#include "subprocess.h"

namespace tolvare {
namespace {

using testing::listing_of;
using testing::TempDir;

// The real file system, with one call that fails.
class FaultyFiles : public PosixArchiverFiles {
 public:
  struct Fault {
    std::string call;
    std::string path_part;  // in the path the call is about
    int error = 0;
    int pass = 0;  // matching calls let through first
  };
  std::optional<Fault> fault;

  int list_directory(const std::string& path, std::vector<std::string>& names) override {
    if (hit("list_directory", path)) return fault->error;
    return PosixArchiverFiles::list_directory(path, names);
  }
  int open_for_reading(const std::string& path, int& fd) override {
    if (hit("open_for_reading", path)) return fault->error;
    const int error = PosixArchiverFiles::open_for_reading(path, fd);
    return remember(error, fd, path);
  }
  int read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size,
              std::size_t& got) override {
    if (hit("read_at", paths_[fd])) return fault->error;
    return PosixArchiverFiles::read_at(fd, offset, buffer, size, got);
  }
  int create_temporary(const std::string& beside, std::string& path, int& fd) override {
    if (hit("create_temporary", beside)) return fault->error;
    const int error = PosixArchiverFiles::create_temporary(beside, path, fd);
    return remember(error, fd, path);
  }
  int write_at(int fd, std::uint64_t offset, const void* data, std::size_t size) override {
    if (hit("write_at", paths_[fd])) return fault->error;
    return PosixArchiverFiles::write_at(fd, offset, data, size);
  }
  int set_mode(int fd, unsigned mode) override {
    if (hit("set_mode", paths_[fd])) return fault->error;
    return PosixArchiverFiles::set_mode(fd, mode);
  }
  int sync(int fd) override {
    if (hit("sync", paths_[fd])) return fault->error;
    return PosixArchiverFiles::sync(fd);
  }
  int close(int fd) override {
    const bool fails = hit("close", paths_[fd]);
    const int error = PosixArchiverFiles::close(fd);
    return fails ? fault->error : error;
  }
  int rename(const std::string& from, const std::string& to) override {
    if (hit("rename", to)) return fault->error;
    return PosixArchiverFiles::rename(from, to);
  }

 private:
  bool hit(std::string_view call, const std::string& path) {
    if (!fault || fault->call != call || path.find(fault->path_part) == std::string::npos) {
      return false;
    }
    return fault->pass-- <= 0;
  }
  int remember(int error, int fd, const std::string& path) {
    if (error == 0) paths_[fd] = path;
    return error;
  }

  std::map<int, std::string> paths_;
};

class FakeConsole : public ArchiverConsole {
 public:
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::string input;
  bool terminal = false;
  int input_error = 0;

  void out_line(std::string_view line) override { out.emplace_back(line); }
  void err_line(std::string_view line) override { err.emplace_back(line); }
  bool input_is_terminal() override { return terminal; }
  int read_input(char* buffer, std::size_t size, std::size_t& got) override {
    if (input_error != 0) return input_error;
    got = std::min(size, input.size() - taken_);
    std::copy_n(input.data() + taken_, got, buffer);
    taken_ += got;
    return 0;
  }

 private:
  std::size_t taken_ = 0;
};

const std::string kRun(10000, 'A');
const std::string kMenu = "menu\r\n";
// Small enough that BIG.TXT (read in two pieces and an end) is measured
// and streamed, while PACKED.TXT is deflated whole and STORED.TXT stored.
constexpr std::uint64_t kSmallLimit = 1000;

std::string big_text() { return std::string(100000, 'B'); }

struct FaultCase {
  const char* name;
  FaultyFiles::Fault fault;
  int status;
  std::string message;  // {dir} stands for the directory; the archive's fate follows
  bool needs_old_archive = false;
  bool at_commit = true;  // the fault strikes when libzip writes the archive
};

// Each case with and without an old archive, unless it needs one.
std::vector<std::tuple<FaultCase, bool>> with_and_without(const std::vector<FaultCase>& cases) {
  std::vector<std::tuple<FaultCase, bool>> params;
  for (const FaultCase& c : cases) {
    if (!c.needs_old_archive) params.emplace_back(c, false);
    params.emplace_back(c, true);
  }
  return params;
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> directory_names(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class PkzipFault : public ::testing::TestWithParam<std::tuple<FaultCase, bool>> {};

TEST_P(PkzipFault, LeavesTheOldArchive) {
  const auto& [c, with_old_archive] = GetParam();
  TempDir dir;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  testing::write_file(root + "/BUL/BIG.TXT", big_text());
  testing::write_file(root + "/BUL/PACKED.TXT", std::string(900, 'C'));
  testing::write_file(root + "/BUL/STORED.TXT", kMenu);
  std::filesystem::create_directories(root + "/OUT");
  const std::vector<std::string> arguments = {root + "/OUT/NEWS", "-A", root + "/BUL/*.TXT", "-Z"};
  if (with_old_archive) {
    PosixArchiverFiles files;
    FakeConsole console;
    testing::write_file(root + "/OLD.TXT", "old");
    ASSERT_EQ(run_pkzip({root + "/OUT/NEWS", root + "/OLD.TXT"}, files, console), 0);
  }
  const std::optional<std::string> before = testing::read_file(root + "/OUT/NEWS.ZIP");
  const std::vector<std::string> names_before = directory_names(root + "/OUT");

  FaultyFiles files;
  files.fault = c.fault;
  FakeConsole console;
  console.input = "comment\r\n";
  // No deflate stream is kept, so packed files are read again at the commit,
  // where some of the faults strike.
  EXPECT_EQ(run_pkzip(arguments, files, console, kSmallLimit, 0), c.status);
  if (c.at_commit) {
    EXPECT_EQ(console.out, (std::vector<std::string>{"Adding BIG.TXT  deflated 99%",
                                                     "Adding PACKED.TXT  deflated 98%",
                                                     "Adding STORED.TXT  stored 0%"}));
  }
  const std::string fate = with_old_archive ? " (archive left unchanged)" : " (no archive made)";
  std::string message = c.message;
  message.replace(message.find("{dir}"), 5, root);
  EXPECT_EQ(console.err, std::vector<std::string>{"pkzip: " + message + fate});
  EXPECT_EQ(testing::read_file(root + "/OUT/NEWS.ZIP"), before);
  EXPECT_EQ(directory_names(root + "/OUT"), names_before);
}

const std::string kWrite = "{dir}/OUT/NEWS.ZIP: cannot write the new archive: ";

INSTANTIATE_TEST_SUITE_P(
    Faults, PkzipFault,
    ::testing::ValuesIn(with_and_without({
        FaultCase{"disk_full_at_once",
                  {"write_at", "/.NEWS.ZIP.", ENOSPC},
                  14,
                  kWrite + "No space left on device"},
        FaultCase{"disk_full_halfway",
                  {"write_at", "/.NEWS.ZIP.", ENOSPC, 4},
                  14,
                  kWrite + "No space left on device"},
        FaultCase{"quota_used_up",
                  {"write_at", "/.NEWS.ZIP.", EDQUOT, 1},
                  14,
                  kWrite + "Disk quota exceeded"},
        FaultCase{"file_size_limit",
                  {"write_at", "/.NEWS.ZIP.", EFBIG, 2},
                  14,
                  kWrite + "File too large"},
        FaultCase{
            "write_error", {"write_at", "/.NEWS.ZIP.", EIO}, 18, kWrite + "Input/output error"},
        FaultCase{"no_temporary_file",
                  {"create_temporary", "/OUT/NEWS.ZIP", EACCES},
                  18,
                  "{dir}/OUT/NEWS.ZIP: cannot create the new archive beside it: Permission denied"},
        FaultCase{"mode_refused",
                  {"set_mode", "/.NEWS.ZIP.", EPERM},
                  18,
                  kWrite + "Operation not permitted"},
        FaultCase{"sync_fails", {"sync", "/.NEWS.ZIP.", EIO}, 18, kWrite + "Input/output error"},
        FaultCase{"close_fails", {"close", "/.NEWS.ZIP.", EIO}, 18, kWrite + "Input/output error"},
        FaultCase{"no_room_at_close",
                  {"close", "/.NEWS.ZIP.", ENOSPC},
                  14,
                  kWrite + "No space left on device"},
        FaultCase{"rename_refused",
                  {"rename", "/OUT/NEWS.ZIP", EXDEV},
                  18,
                  "{dir}/OUT/NEWS.ZIP: cannot replace it by the new archive: Invalid cross-device "
                  "link"},
        FaultCase{"a_file_that_cannot_be_opened",
                  {"open_for_reading", "/BUL/STORED.TXT", EACCES},
                  18,
                  "{dir}/BUL/STORED.TXT: cannot open: Permission denied",
                  false,
                  false},
        FaultCase{"a_stored_file_that_cannot_be_opened_when_written",
                  {"open_for_reading", "/BUL/STORED.TXT", EACCES, 1},
                  18,
                  "{dir}/BUL/STORED.TXT: cannot open: Permission denied"},
        FaultCase{"a_packed_file_that_cannot_be_opened_when_written",
                  {"open_for_reading", "/BUL/PACKED.TXT", EACCES, 1},
                  18,
                  "{dir}/BUL/PACKED.TXT: cannot open: Permission denied"},
        FaultCase{"a_file_that_cannot_be_read",
                  {"read_at", "/BUL/PACKED.TXT", EIO},
                  18,
                  "{dir}/BUL/PACKED.TXT: cannot read: Input/output error",
                  false,
                  false},
        FaultCase{"a_packed_file_that_cannot_be_read_when_written",
                  {"read_at", "/BUL/PACKED.TXT", EIO, 2},
                  18,
                  "{dir}/BUL/PACKED.TXT: cannot read: Input/output error"},
        FaultCase{"a_stored_file_that_cannot_be_read_when_written",
                  {"read_at", "/BUL/STORED.TXT", EIO, 2},
                  18,
                  "{dir}/BUL/STORED.TXT: cannot read: Input/output error"},
        FaultCase{"a_large_file_that_cannot_be_read",
                  {"read_at", "/BUL/BIG.TXT", EIO, 1},
                  18,
                  "{dir}/BUL/BIG.TXT: cannot read: Input/output error",
                  false,
                  false},
        FaultCase{"a_large_file_that_cannot_be_read_when_streamed",
                  {"read_at", "/BUL/BIG.TXT", EIO, 3},
                  18,
                  "{dir}/BUL/BIG.TXT: cannot read: Input/output error"},
        FaultCase{"a_directory_that_cannot_be_read",
                  {"list_directory", "/BUL", EACCES},
                  18,
                  "{dir}/BUL: cannot read the directory: Permission denied",
                  false,
                  false},
        FaultCase{"an_old_archive_that_cannot_be_opened",
                  {"open_for_reading", "/OUT/NEWS.ZIP", EACCES},
                  18,
                  "{dir}/OUT/NEWS.ZIP: cannot open: Permission denied",
                  true,
                  false},
        FaultCase{"an_old_archive_that_cannot_be_read",
                  {"read_at", "/OUT/NEWS.ZIP", EIO},
                  18,
                  "{dir}/OUT/NEWS.ZIP: cannot read: Input/output error",
                  true,
                  false},
    })),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_with_an_old_archive" : "_without");
    });

struct Scratch {
  TempDir dir;
  std::string root = std::filesystem::canonical(dir.path()).string();
  PosixArchiverFiles files;
  FakeConsole console;
};

// Files over the whole-file limit are measured in pieces, then stored or
// deflated by libzip in a stream; they come out as DOS entries too.
TEST(PkzipRun, LargeFilesAreStreamed) {
  Scratch s;
  std::string noise;
  for (unsigned x = 1; noise.size() < 5000;) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 16);
  }
  testing::write_file(s.root + "/BIG.TXT", big_text());
  testing::write_file(s.root + "/NOISE.BIN", noise);
  testing::write_file(s.root + "/SMALL.TXT", kMenu);
  ASSERT_EQ(run_pkzip({s.root + "/NEWS", s.root + "/*.*"}, s.files, s.console, kSmallLimit), 0);
  EXPECT_EQ(s.console.out,
            (std::vector<std::string>{"Adding BIG.TXT  deflated 99%", "Adding NOISE.BIN  stored 0%",
                                      "Adding SMALL.TXT  stored 0%"}));
  const std::string archive = s.root + "/NEWS.ZIP";
  EXPECT_EQ(testing::zip_listing(archive),
            listing_of("", {{"BIG.TXT", big_text()}, {"NOISE.BIN", noise}, {"SMALL.TXT", kMenu}}));
  EXPECT_EQ(testing::zip_headers(archive),
            "zip64=no\n"
            "BIG.TXT made-by=0/63 needs=20 flags=0x2 method=8 attributes=0x20 extra=0/0 "
            "local=20/0x2/8\n"
            "NOISE.BIN made-by=0/63 needs=20 flags=0x0 method=0 attributes=0x20 extra=0/0 "
            "local=20/0x0/0\n"
            "SMALL.TXT made-by=0/63 needs=20 flags=0x0 method=0 attributes=0x20 extra=0/0 "
            "local=20/0x0/0\n");
  EXPECT_TRUE(testing::unzip_accepts(archive));
}

// Files of different bytes, so that entries taken in the wrong order or
// mixed up show; one of them is over the whole-file limit used with them.
std::vector<std::pair<std::string, std::string>> mixed_files() {
  std::vector<std::pair<std::string, std::string>> files = {{"A.TXT", std::string(900, 'A')},
                                                            {"BIG.TXT", big_text()},
                                                            {"MENU.TXT", kMenu + kMenu + kMenu}};
  std::string text;
  for (int i = 0; i < 16; ++i) {
    text += "Bulletin " + std::to_string(i) + ": the board is open from " + std::to_string(i) +
            " to " + std::to_string(i * 7 % 24) + " o'clock.\r\n";
    files.emplace_back("F" + std::to_string(10 + i) + ".TXT", text);
  }
  return files;
}

// Whether a deflate stream is kept from the deciding read or made again at
// the commit, and on however many workers the files are deflated, the
// archive is the same, byte for byte.
TEST(PkzipRun, TheArchiveIsTheSameWhateverIsKeptAndHoweverManyWorkers) {
  struct Case {
    unsigned workers;
    std::uint64_t budget;
  };
  const Case cases[] = {{1, 0},    {1, 1000}, {1, kKeptStreamBudget},
                        {2, 1000}, {4, 0},    {8, kKeptStreamBudget}};
  const std::uint64_t limit = 50000;                                // BIG.TXT is streamed
  const auto when = std::filesystem::file_time_type::clock::now();  // one time for all runs
  std::optional<std::string> first;
  for (const Case& c : cases) {
    Scratch s;
    for (const auto& [name, bytes] : mixed_files()) {
      testing::write_file(s.root + "/" + name, bytes);
      std::filesystem::last_write_time(s.root + "/" + name, when);
    }
    ASSERT_EQ(run_pkzip({s.root + "/NEWS", s.root + "/*.TXT"}, s.files, s.console, limit, c.budget,
                        c.workers),
              0);
    const std::optional<std::string> archive = testing::read_file(s.root + "/NEWS.ZIP");
    ASSERT_TRUE(archive.has_value());
    EXPECT_TRUE(testing::unzip_accepts(s.root + "/NEWS.ZIP")) << c.workers << " " << c.budget;
    if (!first) {
      first = archive;
      EXPECT_EQ(testing::zip_listing(s.root + "/NEWS.ZIP"), listing_of("", [] {
                  std::vector<std::pair<std::string, std::string>> sorted = mixed_files();
                  std::sort(sorted.begin(), sorted.end());
                  return sorted;
                }()));
    }
    EXPECT_EQ(archive, first) << c.workers << " workers, budget " << c.budget;
  }
}

// Records which files are opened for reading and on which threads the
// file system is used; opening one file fails.
class WatchedFiles : public PosixArchiverFiles {
 public:
  std::string failing;  // the name of the file that cannot be opened
  std::vector<std::string> opened;
  std::set<std::thread::id> threads;

  int open_for_reading(const std::string& path, int& fd) override {
    const std::string name = path.substr(path.rfind('/') + 1);
    watch(name);
    if (name == failing) return EACCES;
    return PosixArchiverFiles::open_for_reading(path, fd);
  }
  int read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size,
              std::size_t& got) override {
    watch("");
    return PosixArchiverFiles::read_at(fd, offset, buffer, size, got);
  }

 private:
  void watch(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.insert(std::this_thread::get_id());
    if (!name.empty()) opened.push_back(name);
  }
  std::mutex mutex_;
};

// Files are read in turn on the calling thread, however many workers
// deflate them; a file that cannot be read ends the update after the
// files before it were reported, and no file after it is read.
TEST(PkzipRun, FilesAreReadInTurnOnTheCallingThread) {
  struct Case {
    unsigned workers;
    std::string failing;
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::vector<std::string> opened_first;  // the start of what was opened, in order
  };
  const std::vector<std::string> all = {"A.TXT", "B.TXT", "C.TXT", "D.TXT", "E.TXT"};
  const std::vector<std::string> reports = {
      "Adding A.TXT  deflated 98%", "Adding B.TXT  deflated 99%", "Adding C.TXT  stored 0%",
      "Adding D.TXT  deflated 98%", "Adding E.TXT  deflated 98%"};
  const std::string d_refused = "pkzip: {dir}/D.TXT: cannot open: Permission denied";
  const Case cases[] = {
      {1, "", reports, {}, all},
      {4, "", reports, {}, all},
      {1,
       "D.TXT",
       {reports.begin(), reports.begin() + 3},
       {d_refused},
       {"A.TXT", "B.TXT", "C.TXT", "D.TXT"}},
      {4,
       "D.TXT",
       {reports.begin(), reports.begin() + 3},
       {d_refused},
       {"A.TXT", "B.TXT", "C.TXT", "D.TXT"}},
      {8, "A.TXT", {}, {"pkzip: {dir}/A.TXT: cannot open: Permission denied"}, {"A.TXT"}},
  };
  for (const Case& c : cases) {
    Scratch s;
    testing::write_file(s.root + "/A.TXT", std::string(900, 'A'));
    testing::write_file(s.root + "/B.TXT", big_text());  // streamed
    testing::write_file(s.root + "/C.TXT", kMenu);
    testing::write_file(s.root + "/D.TXT", std::string(900, 'D'));
    testing::write_file(s.root + "/E.TXT", std::string(900, 'E'));
    WatchedFiles files;
    files.failing = c.failing;
    const int status = run_pkzip({s.root + "/NEWS", s.root + "/*.TXT"}, files, s.console,
                                 kSmallLimit, kKeptStreamBudget, c.workers);
    const std::string label = std::to_string(c.workers) + " workers, failing " + c.failing;
    EXPECT_EQ(status, c.failing.empty() ? 0 : 18) << label;
    EXPECT_EQ(s.console.out, c.out) << label;
    std::vector<std::string> err = c.err;
    for (std::string& line : err) {
      line.replace(line.find("{dir}"), 5, s.root);
      line += " (no archive made)";
    }
    EXPECT_EQ(s.console.err, err) << label;
    const std::vector<std::string> first(
        files.opened.begin(),
        files.opened.begin() + std::min(files.opened.size(), c.opened_first.size()));
    EXPECT_EQ(first, c.opened_first) << label;
    if (!c.failing.empty()) {
      EXPECT_EQ(files.opened, c.opened_first) << label;
    }
    EXPECT_EQ(files.threads, std::set<std::thread::id>{std::this_thread::get_id()}) << label;
  }
}

// At a terminal the comment is typed: a prompt, lines up to an empty one.
TEST(PkzipRun, TypedComment) {
  Scratch s;
  testing::write_file(s.root + "/A.TXT", kMenu);
  s.console.terminal = true;
  s.console.input = "Bulletins of the board\nupdated weekly\n\nA.TXT\n";
  ASSERT_EQ(run_pkzip({s.root + "/NEWS", s.root + "/A.TXT", "-Z"}, s.files, s.console), 0);
  EXPECT_EQ(s.console.err,
            std::vector<std::string>{"Type the archive comment; an empty line ends it:"});
  EXPECT_EQ(testing::zip_listing(s.root + "/NEWS.ZIP"),
            listing_of("Bulletins of the board\r\nupdated weekly", {{"A.TXT", kMenu}}));
}

TEST(PkzipRun, CommentFailures) {
  struct Case {
    const char* name;
    std::string input;
    int input_error;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"too long", std::string(65536, 'c') + "\r\n", 0, 16,
       "pkzip: the comment is longer than 65535 bytes (archive left unchanged)"},
      {"unreadable", "", EIO, 18,
       "pkzip: standard input: cannot read: Input/output error (archive left unchanged)"},
  };
  for (const Case& c : cases) {
    Scratch s;
    testing::write_file(s.root + "/A.TXT", kMenu);
    testing::make_zip(s.root + "/NEWS.ZIP", "old", {{"OLD.TXT", "old"}});
    const std::optional<std::string> before = testing::read_file(s.root + "/NEWS.ZIP");
    s.console.input = c.input;
    s.console.input_error = c.input_error;
    EXPECT_EQ(run_pkzip({s.root + "/NEWS", s.root + "/A.TXT", "-Z"}, s.files, s.console), c.status)
        << c.name;
    EXPECT_EQ(s.console.err, std::vector<std::string>{c.message}) << c.name;
    EXPECT_EQ(testing::read_file(s.root + "/NEWS.ZIP"), before) << c.name;
  }
}

}  // namespace
}  // namespace tolvare

// The archiver run in-process, on the real file system with one call made
// to fail: whatever fails, the message names the file, the exit status
// says what kind of failure it was, and the old archive stays exactly as
// it was, with no temporary file left beside it. Also the paths that need
// a fake console or a small whole-file limit: typed comments, large files.

#include "pkzip_run.h"
#include "posix_archiver_system.h"
#include "posix_calls.h"
#include "stepped_cpu_clock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "blind_names.h"
#include "faulty_archiver_system.h"
#include "python_zip.h"
#include "subprocess.h"

namespace tolvare {
namespace {

using testing::listing_of;
using testing::TempDir;

using Faulty = testing::FaultyArchiverSystem;
using Call = Faulty::Call;

// The real system, with one call that fails from its `pass`+1-th use on.
Faulty failing_at(Call call, std::string path_part, int error, int pass) {
  return Faulty({{call, std::move(path_part), error, pass + 1}});
}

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
  Result<SystemError, std::size_t> read_input(char* buffer, std::size_t size) override {
    if (input_error != 0) return SystemError{input_error};
    const std::size_t got = std::min(size, input.size() - taken_);
    std::copy_n(input.data() + taken_, got, buffer);
    taken_ += got;
    return got;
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

const std::string kWrite = "{dir}/OUT/NEWS.ZIP: cannot write the new archive: ";
const std::string kLeftOut = "pkzip: some files were left out: see above";

std::vector<std::string> directory_names(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A board of three bulletins, one of each way in (streamed, deflated whole,
// stored), with or without an old archive that holds another entry.
struct FaultBoard {
  TempDir dir;
  std::string root = std::filesystem::canonical(dir.path()).string();
  std::vector<std::string> arguments = {root + "/OUT/NEWS", "-A", root + "/BUL/*.TXT", "-Z"};
  std::optional<std::string> before;
  std::vector<std::string> names_before;

  explicit FaultBoard(bool with_old_archive) {
    testing::write_file(root + "/BUL/BIG.TXT", big_text());
    testing::write_file(root + "/BUL/PACKED.TXT", std::string(900, 'C'));
    testing::write_file(root + "/BUL/STORED.TXT", kMenu);
    std::filesystem::create_directories(root + "/OUT");
    if (with_old_archive) testing::make_zip(root + "/OUT/NEWS.ZIP", "old", {{"OLD.TXT", "old"}});
    before = testing::read_file(root + "/OUT/NEWS.ZIP");
    names_before = directory_names(root + "/OUT");
  }
  std::string in_place(std::string text) const {
    if (const std::size_t at = text.find("{dir}"); at != std::string::npos) {
      text.replace(at, 5, root);
    }
    return text;
  }
};

struct Fault {
  Call call;
  const char* path_part;  // in the path the call is about
  int error;
  int status;
  std::string message;  // {dir} stands for the directory; the archive's fate follows
};

// Every call that makes the new archive or puts it in place, failed at its
// first, second, ... use until a run no longer meets it: the old archive
// stays as it was, byte for byte, nothing is left beside it (no temporary
// file, no empty archive), and the status says what kind of failure it was.
TEST(PkzipRun, AFailureOfTheNewArchiveLeavesTheOldOne) {
  const Fault faults[] = {
      {Call::kWriteAt, "/.NEWS.ZIP.", ENOSPC, 14, kWrite + "No space left on device"},
      {Call::kWriteAt, "/.NEWS.ZIP.", EDQUOT, 14, kWrite + "Disk quota exceeded"},
      {Call::kWriteAt, "/.NEWS.ZIP.", EFBIG, 14, kWrite + "File too large"},
      {Call::kWriteAt, "/.NEWS.ZIP.", EIO, 18, kWrite + "Input/output error"},
      {Call::kTruncate, "/.NEWS.ZIP.", EIO, 18, kWrite + "Input/output error"},
      {Call::kSetMode, "/.NEWS.ZIP.", EPERM, 18, kWrite + "Operation not permitted"},
      {Call::kSync, "/.NEWS.ZIP.", EIO, 18, kWrite + "Input/output error"},
      {Call::kClose, "/.NEWS.ZIP.", EIO, 18, kWrite + "Input/output error"},
      {Call::kClose, "/.NEWS.ZIP.", ENOSPC, 14, kWrite + "No space left on device"},
      {Call::kCreateTemporary, "/OUT/.NEWS.ZIP.", EACCES, 18,
       "{dir}/OUT/NEWS.ZIP: cannot create the new archive beside it: Permission denied"},
      {Call::kRename, "/OUT/NEWS.ZIP", EXDEV, 18,
       "{dir}/OUT/NEWS.ZIP: cannot replace it by the new archive: Invalid cross-device link"},
      {Call::kOpenLocked, "/OUT/NEWS.ZIP", EACCES, 18,
       "{dir}/OUT/NEWS.ZIP: cannot open: Permission denied"},
      {Call::kReadAt, "/OUT/NEWS.ZIP", EIO, 18,
       "{dir}/OUT/NEWS.ZIP: cannot read: Input/output error"},
  };
  for (bool with_old_archive : {false, true}) {
    for (const Fault& f : faults) {
      for (int pass = 0;; ++pass) {
        FaultBoard board(with_old_archive);
        Faulty files = failing_at(f.call, f.path_part, f.error, pass);
        FakeConsole console;
        console.input = "comment\r\n";
        const int status =
            run_pkzip(board.arguments, files, console, testing::still_clock(), kSmallLimit);
        const std::string label = std::string(Faulty::name_of(f.call)) + " " +
                                  std::to_string(f.error) + " at " + std::to_string(pass + 1) +
                                  (with_old_archive ? " with an old archive" : "");
        if (!files.struck()) {
          EXPECT_EQ(status, 0) << label;
          // Only an old archive is ever read.
          if (with_old_archive || f.call != Call::kReadAt) {
            EXPECT_GT(pass, 0) << label << ": the call was never made";
          }
          break;
        }
        const std::string fate =
            with_old_archive ? " (archive left unchanged)" : " (no archive made)";
        EXPECT_EQ(status, f.status) << label;
        ASSERT_FALSE(console.err.empty()) << label;
        EXPECT_EQ(console.err.back(), "pkzip: " + board.in_place(f.message) + fate) << label;
        EXPECT_EQ(testing::read_file(board.root + "/OUT/NEWS.ZIP"), board.before) << label;
        EXPECT_EQ(directory_names(board.root + "/OUT"), board.names_before) << label;
      }
    }
  }
}

// Temporary names that others hold (runs at once, or a killed one's
// leftovers) are passed over for fresh ones, each tried once, each
// `.NEWS.ZIP.` and six letters and digits; when every name tried is taken
// the run fails as where the new archive cannot be made, and the old
// archive stays as it was.
TEST(PkzipRun, TemporaryNamesThatAreTakenArePassedOver) {
  struct Case {
    int taken;
    bool made;
  };
  for (const Case c : {Case{1, true}, Case{99, true}, Case{100, false}}) {
    SCOPED_TRACE(c.taken);
    FaultBoard board(true);
    const std::string prefix = board.root + "/OUT/.NEWS.ZIP.";
    Faulty files({{Call::kCreateTemporary, prefix, EEXIST, 1, c.taken}});
    std::vector<std::string> tried;  // the paths create_temporary was given
    files.watch = [&tried](Call call, const std::string& path) {
      if (call == Call::kCreateTemporary) tried.push_back(path);
    };
    FakeConsole console;
    console.input = "comment\r\n";
    const int status =
        run_pkzip(board.arguments, files, console, testing::still_clock(), kSmallLimit);
    EXPECT_EQ(status, c.made ? 0 : 18);
    EXPECT_EQ(tried.size(), static_cast<std::size_t>(c.made ? c.taken + 1 : 100));
    EXPECT_EQ(std::set<std::string>(tried.begin(), tried.end()).size(), tried.size());
    for (const std::string& path : tried) {
      EXPECT_TRUE(path.size() == prefix.size() + 6 && path.starts_with(prefix) &&
                  std::all_of(path.begin() + static_cast<std::ptrdiff_t>(prefix.size()), path.end(),
                              [](char l) { return std::isalnum(l) != 0; }))
          << path;
    }
    EXPECT_EQ(directory_names(board.root + "/OUT"), board.names_before);
    if (!c.made) {
      ASSERT_FALSE(console.err.empty());
      EXPECT_EQ(console.err.back(),
                "pkzip: " + board.root +
                    "/OUT/NEWS.ZIP: cannot create the new archive beside it: File exists"
                    " (archive left unchanged)");
      EXPECT_EQ(testing::read_file(board.root + "/OUT/NEWS.ZIP"), board.before);
    }
  }
}

// What the run learns after the new archive is in its place, or before it
// writes anything: a directory that cannot be forced onto the disk is
// reported (18, or 14 for a full disk) with the new archive in place; an
// archive that may not be written is refused (15) and left as it is; a
// directory that cannot be locked for a new archive costs nothing.
TEST(PkzipRun, AfterTheRenameAndBeforeTheWrite) {
  struct Case {
    Call call;
    int error;
    bool old;
    int status;
    std::string message;  // {dir}: the root; empty: none
    bool committed;
  };
  const std::string kNotDurable = " (new archive in place, but a crash may undo it)";
  const Case cases[] = {
      {Call::kSyncDirectory, EIO, true, 18,
       "{dir}/OUT/NEWS.ZIP: cannot force its directory onto the disk: Input/output error" +
           kNotDurable,
       true},
      {Call::kSyncDirectory, ENOSPC, false, 14,
       "{dir}/OUT/NEWS.ZIP: cannot force its directory onto the disk: No space left on device" +
           kNotDurable,
       true},
      {Call::kMayWrite, EPERM, true, 15,
       "{dir}/OUT/NEWS.ZIP: the archive may not be written: Operation not permitted (archive left "
       "unchanged)",
       false},
      {Call::kMayWrite, EROFS, true, 15,
       "{dir}/OUT/NEWS.ZIP: the archive may not be written: Read-only file system (archive left "
       "unchanged)",
       false},
      {Call::kMayWrite, EACCES, false, 0, "", true},  // asked only of an archive there before
      {Call::kLockDirectory, EACCES, false, 0, "", true},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(Faulty::name_of(c.call)) + " " + std::to_string(c.error) +
                              (c.old ? " with an old archive" : "");
    FaultBoard board(c.old);
    Faulty files = failing_at(c.call, "/OUT", c.error, 0);
    FakeConsole console;
    console.input = "comment\r\n";
    EXPECT_EQ(run_pkzip(board.arguments, files, console, testing::still_clock(), kSmallLimit),
              c.status)
        << label;
    EXPECT_EQ(console.err, c.message.empty()
                               ? std::vector<std::string>{}
                               : std::vector<std::string>{"pkzip: " + board.in_place(c.message)})
        << label;
    if (c.committed) {
      std::vector<std::pair<std::string, std::string>> entries = {
          {"BIG.TXT", big_text()}, {"PACKED.TXT", std::string(900, 'C')}, {"STORED.TXT", kMenu}};
      if (c.old) entries.insert(entries.begin(), {"OLD.TXT", "old"});
      EXPECT_EQ(testing::zip_listing(board.root + "/OUT/NEWS.ZIP"), listing_of("comment", entries))
          << label;
    } else {
      EXPECT_EQ(testing::read_file(board.root + "/OUT/NEWS.ZIP"), board.before) << label;
    }
    std::vector<std::string> names = directory_names(board.root + "/OUT");
    EXPECT_EQ(names, std::vector<std::string>{"NEWS.ZIP"}) << label;
  }
}

// A bulletin that cannot be opened or read, at any of its calls, is left
// out with a message that names it: the others go in, the archive is
// committed, and the status tells that something was left out.
TEST(PkzipRun, ABulletinThatCannotBeReadIsLeftOut) {
  struct Case {
    Call call;
    const char* file;
    int error;
    const char* action;
  };
  const Case cases[] = {
      {Call::kOpenForReading, "BIG.TXT", EACCES, "cannot open: Permission denied"},
      {Call::kOpenForReading, "PACKED.TXT", EACCES, "cannot open: Permission denied"},
      {Call::kOpenForReading, "STORED.TXT", ENOENT, "cannot open: No such file or directory"},
      {Call::kReadAt, "BIG.TXT", EIO, "cannot read: Input/output error"},
      {Call::kReadAt, "PACKED.TXT", EIO, "cannot read: Input/output error"},
      {Call::kReadAt, "STORED.TXT", EIO, "cannot read: Input/output error"},
  };
  const std::vector<std::pair<std::string, std::string>> bulletins = {
      {"BIG.TXT", big_text()}, {"PACKED.TXT", std::string(900, 'C')}, {"STORED.TXT", kMenu}};
  for (bool with_old_archive : {false, true}) {
    for (const Case& c : cases) {
      for (int pass = 0;; ++pass) {
        FaultBoard board(with_old_archive);
        Faulty files = failing_at(c.call, std::string("/BUL/") + c.file, c.error, pass);
        FakeConsole console;
        console.input = "comment\r\n";
        const int status =
            run_pkzip(board.arguments, files, console, testing::still_clock(), kSmallLimit);
        const std::string label = std::string(Faulty::name_of(c.call)) + " " + c.file + " at " +
                                  std::to_string(pass + 1) +
                                  (with_old_archive ? " with an old archive" : "");
        if (!files.struck()) {
          EXPECT_EQ(status, 0) << label;
          break;
        }
        EXPECT_EQ(status, 18) << label;
        EXPECT_EQ(console.err,
                  (std::vector<std::string>{
                      "pkzip: " + board.root + "/BUL/" + c.file + ": " + c.action, kLeftOut}))
            << label;
        std::vector<std::pair<std::string, std::string>> kept;
        if (with_old_archive) kept.emplace_back("OLD.TXT", "old");
        for (const auto& bulletin : bulletins) {
          if (bulletin.first != c.file) kept.push_back(bulletin);
        }
        EXPECT_EQ(console.out.size(), 2u) << label;
        for (const std::string& line : console.out) {
          EXPECT_EQ(line.find(c.file), std::string::npos) << label << ": " << line;
        }
        EXPECT_EQ(testing::zip_listing(board.root + "/OUT/NEWS.ZIP"), listing_of("comment", kept))
            << label;
        EXPECT_TRUE(testing::unzip_accepts(board.root + "/OUT/NEWS.ZIP")) << label;
      }
    }
  }
}

// A directory that cannot be listed leaves nothing to add.
TEST(PkzipRun, ADirectoryThatCannotBeReadLeavesTheArchive) {
  for (bool with_old_archive : {false, true}) {
    FaultBoard board(with_old_archive);
    Faulty files = failing_at(Call::kListDirectory, "/BUL", EACCES, 0);
    FakeConsole console;
    EXPECT_EQ(run_pkzip(board.arguments, files, console, testing::still_clock(), kSmallLimit), 18);
    EXPECT_EQ(
        console.err,
        (std::vector<std::string>{
            "pkzip: " + board.root + "/BUL: cannot read the directory: Permission denied",
            kLeftOut + (with_old_archive ? " (archive left unchanged)" : " (no archive made)")}));
    EXPECT_EQ(testing::read_file(board.root + "/OUT/NEWS.ZIP"), board.before);
    EXPECT_EQ(directory_names(board.root + "/OUT"), board.names_before);
  }
}

struct Scratch {
  TempDir dir;
  std::string root = std::filesystem::canonical(dir.path()).string();
  PosixArchiverSystem files;
  FakeConsole console;
};

// Files over the whole-file limit are deflated by zlib in pieces as they
// are read, or stored when that does not shrink them; they come out as DOS
// entries too.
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
  ASSERT_EQ(run_pkzip({s.root + "/NEWS", s.root + "/*.*"}, s.files, s.console,
                      testing::still_clock(), kSmallLimit),
            0);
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

// Bytes that deflate does not shrink, so that entries stay as large as the
// files: `size` of them, different for each `seed`.
std::string noise_of(std::size_t size, unsigned seed) {
  std::string noise;
  noise.reserve(size);
  for (unsigned x = seed * 2654435761u + 1; noise.size() < size;) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 16);
  }
  return noise;
}

// An old archive of megabytes, its many small entries and one larger than
// a megabyte read and copied in large pieces, with one entry replaced and
// new files, small ones and one of more than a megabyte, after them: every
// kept entry comes through byte for byte, in its place.
TEST(PkzipRun, AnOldArchiveOfManyEntriesIsCopiedWhole) {
  Scratch s;
  testing::Entries old;
  for (unsigned i = 0; i < 300; ++i) {
    old.emplace_back("E" + std::to_string(1000 + i) + ".BIN", noise_of(1000 + 37 * i, i));
    if (i == 150) old.emplace_back("HUGE.BIN", noise_of((3u << 20) / 2, 9999));
  }
  // Made by zipfile, from files: too large to be given on a command line.
  std::vector<std::string> arguments = {s.root + "/NEWS.ZIP", s.root + "/OLD"};
  for (const auto& [name, bytes] : old) {
    testing::write_file(s.root + "/OLD/" + name, bytes);
    arguments.push_back(name);
  }
  testing::run_python(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    z.comment = b'old comment'\n"
      "    for name in sys.argv[3:]:\n"
      "        z.write(sys.argv[2] + '/' + name, name)\n",
      arguments);
  testing::Entries added = {{"E1100.BIN", "replaced\r\n"},
                            {"NEWBIG.BIN", noise_of((5u << 20) / 4, 7777)}};
  for (unsigned i = 0; i < 40; ++i) {
    added.emplace_back("N" + std::to_string(100 + i) + ".TXT",
                       "Bulletin " + std::to_string(i) + "\r\n" + std::string(200 + i, 'x'));
  }
  for (const auto& [name, bytes] : added) testing::write_file(s.root + "/IN/" + name, bytes);
  ASSERT_EQ(
      run_pkzip({s.root + "/NEWS", s.root + "/IN/*.*"}, s.files, s.console, testing::still_clock()),
      0);

  testing::Entries expected;
  for (const auto& entry : old) {
    if (entry.first != "E1100.BIN") expected.push_back(entry);
  }
  std::sort(added.begin(), added.end());  // the order the directory is read in
  expected.insert(expected.end(), added.begin(), added.end());
  const std::string archive = s.root + "/NEWS.ZIP";
  EXPECT_EQ(testing::zip_listing(archive), listing_of("old comment", expected));
  EXPECT_TRUE(testing::unzip_accepts(archive));
}

// What changes the file `name` as it is opened for reading, after its size was
// taken, to hold `contents`.
std::function<void(const std::string&)> changing(const std::string& name,
                                                 const std::string& contents) {
  return [name, contents](const std::string& path) {
    if (path.ends_with("/" + name)) testing::write_file(path, contents);
  };
}

// A file that grows or shrinks between its choice and its reading goes in
// as it is read, whole.
TEST(PkzipRun, AFileThatChangesBeforeItIsReadGoesInAsItIsRead) {
  struct Case {
    const char* label;
    std::size_t before;
    std::size_t after;
  };
  const Case cases[] = {{"grown", 3000, 70000},
                        {"shrunk", 70000, 3000},
                        {"emptied", 3000, 0},
                        {"grown from empty", 0, 5000},
                        {"same size", 3000, 3000}};
  for (const Case& c : cases) {
    Scratch s;
    const std::string contents = noise_of(c.after, 1).substr(0, c.after / 2) +
                                 std::string(c.after / 2, 'b') + std::string(c.after % 2, 'c');
    Faulty files;
    files.before_opening = changing("B.TXT", contents);
    testing::write_file(s.root + "/IN/A.TXT", kMenu);
    testing::write_file(s.root + "/IN/B.TXT", std::string(c.before, 'a'));
    testing::write_file(s.root + "/IN/C.TXT", kMenu + kMenu);
    ASSERT_EQ(run_pkzip({s.root + "/NEWS", s.root + "/IN/*.TXT"}, files, s.console,
                        testing::still_clock()),
              0)
        << c.label;
    EXPECT_EQ(testing::zip_listing(s.root + "/NEWS.ZIP"),
              listing_of("", {{"A.TXT", kMenu}, {"B.TXT", contents}, {"C.TXT", kMenu + kMenu}}))
        << c.label;
  }
}

// What puts a link to `secret` in the place of the file `name` as it is opened
// for reading, after it was chosen: a co-operator's loop in a directory
// she may write in.
std::function<void(const std::string&)> swapping(const std::string& name,
                                                 const std::string& secret) {
  return [name, secret](const std::string& path) {
    if (path.ends_with("/" + name)) {
      std::filesystem::remove(path);
      std::filesystem::create_symlink(secret, path);
    }
  };
}

// In a directory that others may write in, what is read is the file that
// was chosen: one put in its place since is left out (18), read whole or
// streamed. Where only the operator writes, the file there is read as
// before.
TEST(PkzipRun, AFileSwappedForALinkAfterItWasChosenIsNotRead) {
  struct Case {
    const char* label;
    mode_t directory_mode;
    std::uint64_t whole_file_limit;
    int status;
  };
  const Case cases[] = {{"shared, read whole", 0777, kWholeFileLimit, 18},
                        {"shared, streamed", 01777, 1, 18},
                        {"the operator's own", 0755, kWholeFileLimit, 0}};
  const std::string kSecret = "the operator's private key";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scratch s;
    Faulty files;
    files.before_opening = swapping("B.TXT", s.root + "/secret");
    testing::write_file(s.root + "/secret", kSecret);
    testing::write_file(s.root + "/IN/A.TXT", kMenu);
    testing::write_file(s.root + "/IN/B.TXT", "a bulletin");
    ASSERT_EQ(chmod((s.root + "/IN").c_str(), c.directory_mode), 0);
    EXPECT_EQ(run_pkzip({s.root + "/NEWS", s.root + "/IN/*.TXT"}, files, s.console,
                        testing::still_clock(), c.whole_file_limit, 1),
              c.status);
    const std::string listing = testing::zip_listing(s.root + "/NEWS.ZIP");
    if (c.status == 0) {
      EXPECT_EQ(listing, listing_of("", {{"A.TXT", kMenu}, {"B.TXT", kSecret}}));
      continue;
    }
    EXPECT_EQ(listing, listing_of("", {{"A.TXT", kMenu}}));
    EXPECT_NE(std::find(s.console.err.begin(), s.console.err.end(),
                        "pkzip: " + s.root +
                            "/IN/B.TXT: another entry took its place since it was chosen, in a "
                            "directory that others may write in; it is not read"),
              s.console.err.end());
  }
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

// On however many workers the files are deflated, the archive is the
// same, byte for byte.
TEST(PkzipRun, TheArchiveIsTheSameHoweverManyWorkers) {
  struct Case {
    unsigned workers;
  };
  const Case cases[] = {{1}, {2}, {3}, {4}, {8}};
  const std::uint64_t limit = 50000;                                // BIG.TXT is streamed
  const auto when = std::filesystem::file_time_type::clock::now();  // one time for all runs
  std::optional<std::string> first;
  for (const Case& c : cases) {
    Scratch s;
    for (const auto& [name, bytes] : mixed_files()) {
      testing::write_file(s.root + "/" + name, bytes);
      std::filesystem::last_write_time(s.root + "/" + name, when);
    }
    ASSERT_EQ(run_pkzip({s.root + "/NEWS", s.root + "/*.TXT"}, s.files, s.console,
                        testing::still_clock(), limit, c.workers),
              0);
    const std::optional<std::string> archive = testing::read_file(s.root + "/NEWS.ZIP");
    ASSERT_TRUE(archive.has_value());
    EXPECT_TRUE(testing::unzip_accepts(s.root + "/NEWS.ZIP")) << c.workers;
    if (!first) {
      first = archive;
      EXPECT_EQ(testing::zip_listing(s.root + "/NEWS.ZIP"), listing_of("", [] {
                  std::vector<std::pair<std::string, std::string>> sorted = mixed_files();
                  std::sort(sorted.begin(), sorted.end());
                  return sorted;
                }()));
    }
    EXPECT_EQ(archive, first) << c.workers << " workers";
  }
}

// Which files are opened for reading, and on which threads files are
// opened and read.
struct Watched {
  std::mutex mutex;
  std::vector<std::string> opened;
  std::set<std::thread::id> threads;

  void operator()(Call call, const std::string& path) {
    if (call != Call::kOpenForReading && call != Call::kReadAt) return;
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
    if (call == Call::kOpenForReading) opened.push_back(path.substr(path.rfind('/') + 1));
  }
};

// Files are read in turn on the calling thread, however many workers
// deflate them; a file that cannot be opened is left out and the files
// after it still go in.
TEST(PkzipRun, FilesAreReadInTurnOnTheCallingThread) {
  const std::vector<std::string> all = {"A.TXT", "B.TXT", "C.TXT", "D.TXT", "E.TXT"};
  const std::vector<std::string> reports = {
      "Adding A.TXT  deflated 98%", "Adding B.TXT  deflated 99%", "Adding C.TXT  stored 0%",
      "Adding D.TXT  deflated 98%", "Adding E.TXT  deflated 98%"};
  for (unsigned workers : {1u, 4u, 8u}) {
    for (std::size_t failing : {all.size(), std::size_t{0}, std::size_t{3}}) {
      Scratch s;
      testing::write_file(s.root + "/A.TXT", std::string(900, 'A'));
      testing::write_file(s.root + "/B.TXT", big_text());  // streamed
      testing::write_file(s.root + "/C.TXT", kMenu);
      testing::write_file(s.root + "/D.TXT", std::string(900, 'D'));
      testing::write_file(s.root + "/E.TXT", std::string(900, 'E'));
      const std::string failing_name = failing < all.size() ? all[failing] : "";
      std::vector<Faulty::Fault> faults;
      if (!failing_name.empty())
        faults.push_back({Call::kOpenForReading, "/" + failing_name, EACCES});
      Faulty files(faults);
      Watched watched;
      files.watch = std::ref(watched);
      const int status = run_pkzip({s.root + "/NEWS", s.root + "/*.TXT"}, files, s.console,
                                   testing::still_clock(), kSmallLimit, workers);
      const std::string label = std::to_string(workers) + " workers, failing " + failing_name;
      std::vector<std::string> out = reports;
      std::vector<std::string> err;
      if (failing < all.size()) {
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(failing));
        err = {"pkzip: " + s.root + "/" + all[failing] + ": cannot open: Permission denied",
               kLeftOut};
      }
      EXPECT_EQ(status, failing < all.size() ? 18 : 0) << label;
      EXPECT_EQ(s.console.out, out) << label;
      EXPECT_EQ(s.console.err, err) << label;
      EXPECT_EQ(watched.opened, all) << label;
      EXPECT_EQ(watched.threads, std::set<std::thread::id>{std::this_thread::get_id()}) << label;
    }
  }
}

// At a terminal the comment is typed: a prompt, lines up to an empty one.
TEST(PkzipRun, TypedComment) {
  Scratch s;
  testing::write_file(s.root + "/A.TXT", kMenu);
  s.console.terminal = true;
  s.console.input = "Bulletins of the board\nupdated weekly\n\nA.TXT\n";
  ASSERT_EQ(run_pkzip({s.root + "/NEWS", s.root + "/A.TXT", "-Z"}, s.files, s.console,
                      testing::still_clock()),
            0);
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
    EXPECT_EQ(run_pkzip({s.root + "/NEWS", s.root + "/A.TXT", "-Z"}, s.files, s.console,
                        testing::still_clock()),
              c.status)
        << c.name;
    EXPECT_EQ(s.console.err, std::vector<std::string>{c.message}) << c.name;
    EXPECT_EQ(testing::read_file(s.root + "/NEWS.ZIP"), before) << c.name;
  }
}

}  // namespace
}  // namespace tolvare

namespace tolvare {
namespace {

// Name resolution runs through the archiver's seam: a directory the seam
// cannot list, or a current directory it cannot give, reaches the names.
using testing::BlindNames;

// The real system, its names resolved through `blind`.
struct BlindFiles {
  PosixArchiverSystem real;
  BlindNames blind;
  operator ArchiverSystem() {
    return {blind, real.files, real.cache, real.helpers, real.machine, real.environment};
  }
};

TEST(PkzipRun, NamesResolveThroughTheSeam) {
  Scratch s;
  testing::write_file(s.root + "/Bul/A.TXT", kMenu);
  {
    // "bul" is found as "Bul" only by listing the root directory: a file
    // named that is not found is left out (18).
    BlindFiles files;
    files.blind.unlistable = s.root;
    EXPECT_EQ(run_pkzip({s.root + "/NEWS", s.root + "/bul/A.TXT"}, files, s.console,
                        testing::still_clock()),
              18);
    EXPECT_FALSE(testing::file_exists(s.root + "/NEWS.ZIP"));
  }
  {
    BlindFiles files;
    files.blind.no_current_directory = true;
    FakeConsole console;
    EXPECT_EQ(run_pkzip({"NEWS", "A.TXT"}, files, console, testing::still_clock()), 16);
    EXPECT_EQ(console.err,
              std::vector<std::string>{
                  "pkzip: NEWS.ZIP: drive letters and device names are not supported (no archive "
                  "made)"});
  }
  BlindFiles files;
  EXPECT_EQ(run_pkzip({s.root + "/NEWS", s.root + "/bul/A.TXT"}, files, s.console,
                      testing::still_clock()),
            0);
}

}  // namespace
}  // namespace tolvare

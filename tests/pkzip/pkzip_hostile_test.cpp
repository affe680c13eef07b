// The pkzip executable against what a hostile user, or a hostile moment,
// does to it: two runs on one archive, a run killed halfway, links where
// the archive is, a self-extractor, names that no DOS name can hold, files
// that are no files or stop being files, comments that would hide the
// entries, the ending signals and a file size limit, a memory limit,
// damaged and zip64 old archives, and what the binary links. Every case
// says what must hold afterwards: the archive as Python's zipfile,
// `unzip -t`, 7z and bsdtar read it, or the old archive byte for byte; the
// exit status and the messages; and no temporary file of the archive left
// beside it. A program a test starts that has not ended after 30 seconds
// is killed, and the test fails.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "python_zip.h"
#include "subprocess.h"

namespace tolvare {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::Ended;
using testing::hex;
using testing::Launch;
using testing::read_file;
using testing::Stream;
using testing::TempDir;
using testing::write_file;

const std::string kComment = "*** Made using TOLVARE V1.0 ***";

// ---------------------------------------------------------------------------
// Running programs.

// Each case's programs start in a directory of the test's with standard
// input a pipe fed with `input`; standard output and standard error go to
// memory files, so that a program never blocks on a pipe nobody reads.
Launch in(const std::string& directory, std::string input = "") {
  Launch launch;
  launch.cwd = directory;
  launch.in = Stream{Stream::kPipe};
  launch.input = std::move(input);
  launch.out = launch.err = Stream{Stream::kMemoryFile};
  return launch;
}

Launch launched(const std::vector<std::string>& argv, Launch launch = in("")) {
  launch.argv = argv;
  return launch;
}

Ended run(const std::vector<std::string>& argv, const Launch& launch = in("")) {
  return testing::run(launched(argv, launch));
}

std::vector<std::string> pkzip_argv(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {PKZIP_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

Ended pkzip(const std::string& directory, const std::vector<std::string>& arguments,
            const std::string& input = "") {
  return run(pkzip_argv(arguments), in(directory, input));
}

std::string python(const char* script, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {PYTHON3_PATH, "-c", script});
  const Ended ended = run(arguments);
  EXPECT_EQ(ended.status, 0) << ended;
  return ended.out;
}

// ---------------------------------------------------------------------------
// Archives as the real readers see them.

// zipfile's reading, every entry's CRC tested (reading an entry whole
// tests it, as testzip() does): "comment=<hex>", then for each entry in
// central directory order its name's raw bytes in hex, the size and CRC of
// the bytes zipfile extracts, and its UTF-8 flag.
constexpr const char* kListing = R"(
import os, sys, zipfile, zlib
if not os.path.exists(sys.argv[1]):
    print('missing')
    sys.exit()
with zipfile.ZipFile(sys.argv[1]) as z:
    print('comment=' + z.comment.hex())
    for i in z.infolist():
        data = z.read(i)
        utf8 = (i.flag_bits & 0x800) != 0
        name = i.orig_filename.encode('utf-8' if utf8 else 'cp437')
        print('%s size=%d crc=%08x utf8=%d' % (name.hex(), len(data), zlib.crc32(data), utf8))
)";

// Each entry's local header and data exactly as they lie in the file
// (a digest), after the bytes before the first entry.
constexpr const char* kRaw = R"(
import hashlib, struct, sys, zipfile
data = open(sys.argv[1], 'rb').read()
with zipfile.ZipFile(sys.argv[1]) as z:
    infos = z.infolist()
    first = min([i.header_offset for i in infos] + [z.start_dir])
    print('preamble=' + data[:first].hex())
    for i in infos:
        name_length, extra_length = struct.unpack('<HH', data[i.header_offset + 26:i.header_offset + 30])
        end = i.header_offset + 30 + name_length + extra_length + i.compress_size
        name = i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
        print(name.hex() + ' ' + hashlib.sha256(data[i.header_offset:end]).hexdigest())
)";

// The entries' bytes come in files: an argument holds at most 128 KB.
constexpr const char* kMake = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for k in range(3, len(sys.argv), 2):
        z.writestr(sys.argv[k], open(sys.argv[k + 1], 'rb').read())
    z.comment = bytes.fromhex(sys.argv[2])
)";

struct Entry {
  std::string name;
  std::string bytes;
};

std::string listing(const std::string& archive) { return python(kListing, {archive}); }

std::string entry_line(const Entry& entry) {
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(entry.bytes.data()),
                         static_cast<uInt>(entry.bytes.size()));
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08lx", static_cast<unsigned long>(crc));
  return hex(entry.name) + " size=" + std::to_string(entry.bytes.size()) + " crc=" + digits +
         " utf8=0\n";
}

std::string listing_of(std::string_view comment, const std::vector<Entry>& entries) {
  std::string text = "comment=" + hex(comment) + "\n";
  for (const Entry& entry : entries) text += entry_line(entry);
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines = lines_of(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// What unzip -t, 7z t and bsdtar -tf hold against the archive: nothing
// when all three find it sound.
std::string complaints(const std::string& archive) {
  const std::pair<const char*, std::vector<std::string>> readers[] = {
      {"unzip", {UNZIP_PATH, "-tqq", archive}},
      {"7z", {SEVEN_ZIP_PATH, "t", "-bd", archive}},
      {"bsdtar", {BSDTAR_PATH, "-tf", archive}},
  };
  std::string said;
  for (const auto& [reader, argv] : readers) {
    const Ended ended = run(argv);
    if (ended.status != 0) said += std::string(reader) + ": " + ended.out + ended.err + "\n";
  }
  return said;
}

// zipfile's listing of an archive that the other three readers find sound.
// zipfile's listing runs beside the other readers; every child is begun
// from the test's one thread, as a fork beside other threads may leave the
// child waiting for ever on a lock one of them held (so under qemu-user).
std::string checked_listing(const std::string& archive) {
  Child listed(launched({PYTHON3_PATH, "-c", kListing, archive}));
  EXPECT_EQ(complaints(archive), "") << archive;
  const Ended ended = listed.finish();
  EXPECT_EQ(ended.status, 0) << ended;
  return ended.out;
}

void make_zip(const std::string& archive, std::string_view comment,
              const std::vector<Entry>& entries) {
  const TempDir bytes;
  std::vector<std::string> arguments = {archive, hex(comment)};
  for (const Entry& entry : entries) {
    arguments.push_back(entry.name);
    arguments.push_back(bytes / std::to_string(arguments.size()));
    write_file(arguments.back(), entry.bytes);
  }
  python(kMake, arguments);
}

// ---------------------------------------------------------------------------
// Scratch files.

std::string scratch(const TempDir& dir) { return fs::canonical(dir.path()).string(); }

// How the archiver names the account the test runs as.
std::string own_account() {
  const passwd* entry = getpwuid(geteuid());
  return "user " + (entry != nullptr ? std::string(entry->pw_name) : std::to_string(geteuid()));
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Temporary files of the archive `leaf` in `directory`: .LEAF.XXXXXX.
std::vector<std::string> temporaries(const std::string& directory,
                                     const std::string& leaf = "NEWS.ZIP") {
  const std::string stem = "." + leaf + ".";
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(directory, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(stem) && name.size() == stem.size() + 6) names.push_back(name);
  }
  return names;
}

const std::vector<std::string> kNone;

// Bytes deflate cannot shrink.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Random letters, sixteen of them: deflate takes them to about half.
std::string letters(std::size_t size, std::uint32_t seed) {
  std::string bytes = noise(size, seed);
  for (char& c : bytes) c = static_cast<char>('a' + (static_cast<unsigned char>(c) & 15));
  return bytes;
}

void make_link(const std::string& target, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

void make_fifo(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
}

std::string link_target(const std::string& path) {
  std::error_code error;
  const fs::path target = fs::read_symlink(path, error);
  return error ? "(no link)" : target.string();
}

bool is_fifo(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// ---------------------------------------------------------------------------
// One run at a time on an archive.

// The lines of /proc/locks, each split into its words: a holder's line
// reads "N: FLOCK ADVISORY WRITE PID MAJOR:MINOR:INODE 0 EOF", and a
// waiter's has "->" after the number.
std::vector<std::vector<std::string>> lock_lines() {
  std::vector<std::vector<std::string>> lines;
  std::istringstream text(read_file("/proc/locks").value_or(""));
  for (std::string line; std::getline(text, line);) {
    std::istringstream words(line);
    std::vector<std::string>& tokens = lines.emplace_back();
    for (std::string token; words >> token;) tokens.push_back(token);
  }
  return lines;
}

// Whether `pid` holds a lock on the file now at `path`.
bool holds_lock_on(pid_t pid, const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  const std::string inode = ":" + std::to_string(info.st_ino);
  for (const std::vector<std::string>& tokens : lock_lines()) {
    if (tokens.size() > 5 && tokens[1] != "->" && tokens[4] == std::to_string(pid) &&
        tokens[5].ends_with(inode)) {
      return true;
    }
  }
  return false;
}

// Whether `pid` waits for a lock.
bool waits_for_lock(pid_t pid) {
  for (const std::vector<std::string>& tokens : lock_lines()) {
    if (tokens.size() > 1 && tokens[1] == "->" &&
        std::find(tokens.begin(), tokens.end(), std::to_string(pid)) != tokens.end()) {
      return true;
    }
  }
  return false;
}

// Whether `pid` has stopped: the state in /proc/PID/stat, after the name.
bool has_stopped(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.size() > name_end + 2 &&
         (stat[name_end + 2] == 'T' || stat[name_end + 2] == 't');
}

// A second run started while the first deflates a large file waits for it
// and then adds its own file to what the first made, whether there was an
// archive before or both runs find none. The first is held stopped, with
// the lock, until the second waits for it, so that each round shows the
// wait. Runs started at once, which may meet while one makes the archive
// the other opens, both go in too, whichever locks it first.
TEST(PkzipHostile, TwoRunsOnOneArchiveBothGoIn) {
  TempDir dir;
  const std::string root = scratch(dir);
  // Over the whole-file limit: streamed through zlib, which takes a while.
  const std::string big = letters(6u << 20, 1);
  write_file(root + "/BIG.TXT", big);
  write_file(root + "/FIRST.TXT", "first\r\n");
  write_file(root + "/SECOND.TXT", "second\r\n");
  const std::string archive = root + "/NEWS.ZIP";
  for (const bool old : {true, false}) {
    for (int round = 0; round < 11; ++round) {
      const bool in_turn = round == 0;
      SCOPED_TRACE((old ? "into an old archive, " : "both creating it, ") +
                   (in_turn ? std::string("in turn") : "at once, round " + std::to_string(round)));
      const Entry first_file = in_turn ? Entry{"BIG.TXT", big} : Entry{"FIRST.TXT", "first\r\n"};
      std::vector<Entry> expected = {first_file, {"SECOND.TXT", "second\r\n"}};
      if (old) expected.push_back({"OLD.TXT", "old"});
      std::optional<Child> first;
      // Stopped while it holds the lock of the archive. Not that of its
      // directory alone: a run that makes the archive does so under the
      // directory's lock and then locks the empty file it made, and a run
      // that locks that file in between takes it for its own, rightly. And
      // a run stopped just past its rename holds the lock of a file no
      // longer there. A loaded machine may stop it at either, so such a
      // round is begun again.
      for (int attempt = 0; attempt < 10; ++attempt) {
        fs::remove(archive);
        if (old) make_zip(archive, kComment, {{"OLD.TXT", "old"}});
        first.emplace(launched(pkzip_argv({"NEWS", "-A", first_file.name}), in(root)));
        if (!in_turn) break;
        const bool holds = first->wait_until([&] { return holds_lock_on(first->pid(), archive); });
        ASSERT_TRUE(holds) << "the first run took no lock: " << first->finish();
        kill(first->pid(), SIGSTOP);
        ASSERT_TRUE(first->wait_until([&] { return has_stopped(first->pid()); }));
        if (holds_lock_on(first->pid(), archive)) break;
        kill(first->pid(), SIGCONT);
        static_cast<void>(first->finish());
        first.reset();
      }
      ASSERT_TRUE(first.has_value()) << "the first run was never stopped holding the lock";
      Child second(launched(pkzip_argv({"NEWS", "-A", "SECOND.TXT"}), in(root)));
      if (in_turn) {
        const bool waits = second.wait_until([&] { return waits_for_lock(second.pid()); });
        kill(first->pid(), SIGCONT);
        ASSERT_TRUE(waits) << "the second run did not wait for the lock: " << second.finish();
      }
      const Ended a = first->finish();
      const Ended b = second.finish();
      EXPECT_EQ(a.status, 0) << a;
      EXPECT_EQ(a.err, "");
      EXPECT_EQ(b.status, 0) << b;
      EXPECT_EQ(b.out, "Adding SECOND.TXT  stored 0%\r\n");
      EXPECT_EQ(b.err, "");
      EXPECT_EQ(sorted_lines(checked_listing(archive)),
                sorted_lines(listing_of(old ? kComment : "", expected)));
      EXPECT_EQ(temporaries(root), kNone);
    }
  }
}

// pkzip waits for a lock the test holds on the archive, touching nothing
// meanwhile, and once it has the lock it reads the archive as the holder
// left it: the same file, another one put in its place, none, or an empty
// one. A signal ends the wait with nothing changed.
TEST(PkzipHostile, ARunWaitsForTheLockAndReadsWhatTheHolderLeft) {
  struct Case {
    const char* name;
    std::function<void(const std::string& archive)> holder_does;
    std::optional<std::string> listing;  // none: the waiting run is sent SIGTERM
  };
  const Entry added = {"NEW.TXT", "new\r\n"};
  const Case cases[] = {
      {"the holder leaves the archive as it was", [](const std::string&) {},
       listing_of(kComment, {{"OLD.TXT", "old"}, added})},
      {"the holder puts another archive in its place",
       [](const std::string& archive) {
         make_zip(archive + ".new", "other", {{"OTHER.TXT", "other"}});
         fs::rename(archive + ".new", archive);
       },
       listing_of("other", {{"OTHER.TXT", "other"}, added})},
      {"the holder removes the archive", [](const std::string& archive) { fs::remove(archive); },
       listing_of("", {added})},
      {"the holder empties the archive",
       [](const std::string& archive) { fs::resize_file(archive, 0); }, listing_of("", {added})},
      {"the waiting run is ended", [](const std::string&) {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = scratch(dir);
    write_file(root + "/NEW.TXT", added.bytes);
    const std::string archive = root + "/NEWS.ZIP";
    make_zip(archive, kComment, {{"OLD.TXT", "old"}});
    const std::optional<std::string> before = read_file(archive);

    const int held = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Child waiting(launched(pkzip_argv({"NEWS", "-A", "NEW.TXT"}), in(root)));
    const bool waits = waiting.wait_until([&] { return waits_for_lock(waiting.pid()); });
    if (!waits) close(held);
    ASSERT_TRUE(waits) << "pkzip did not wait for the lock: " << waiting.finish();
    EXPECT_EQ(read_file(archive), before);
    EXPECT_EQ(temporaries(root), kNone);

    if (!c.listing) {
      kill(waiting.pid(), SIGTERM);
      const Ended ended = waiting.finish();
      close(held);
      EXPECT_EQ(ended.signal, SIGTERM) << ended;
      EXPECT_EQ(read_file(archive), before);
    } else {
      c.holder_does(archive);
      close(held);
      const Ended ended = waiting.finish();
      EXPECT_EQ(ended.status, 0) << ended;
      EXPECT_EQ(ended.out, "Adding NEW.TXT  stored 0%\r\n");
      EXPECT_EQ(checked_listing(archive), *c.listing);
    }
    EXPECT_EQ(temporaries(root), kNone);
  }
}

// ---------------------------------------------------------------------------
// What a killed run leaves.

// SIGKILL leaves the temporary file (and an empty file where a new archive
// was to be); the next run on that archive removes the file and reads the
// empty one as no archive yet.
TEST(PkzipHostile, AKilledRunsTemporaryFileGoesWithTheNextRun) {
  TempDir dir;
  const std::string root = scratch(dir);
  write_file(root + "/BIG.BIN", noise(30u << 20, 2));
  write_file(root + "/SMALL.TXT", "small\r\n");
  for (const bool old : {true, false}) {
    SCOPED_TRACE(old ? "with an old archive" : "with no archive before");
    const std::string out = root + (old ? "/OLD" : "/NEW");
    fs::create_directories(out);
    const std::string archive = out + "/NEWS.ZIP";
    if (old) make_zip(archive, kComment, {{"OLD.TXT", "old"}});
    const std::optional<std::string> before = read_file(archive);

    Child killed(launched(pkzip_argv({out + "/NEWS", "-A", "BIG.BIN"}), in(root)));
    ASSERT_TRUE(killed.wait_until([&] { return !temporaries(out).empty(); }))
        << "no temporary file while pkzip ran: " << killed.finish();
    kill(killed.pid(), SIGKILL);
    EXPECT_EQ(killed.finish().signal, SIGKILL);
    EXPECT_EQ(temporaries(out).size(), 1u);
    EXPECT_EQ(read_file(archive), old ? before : std::optional<std::string>(""));

    const Ended next = pkzip(root, {out + "/NEWS", "-A", "SMALL.TXT"});
    EXPECT_EQ(next.status, 0) << next;
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(temporaries(out), kNone);
    std::vector<Entry> entries = {{"SMALL.TXT", "small\r\n"}};
    if (old) entries.insert(entries.begin(), {"OLD.TXT", "old"});
    EXPECT_EQ(checked_listing(archive), listing_of(old ? kComment : "", entries));
  }
}

// Under the lock a run removes the regular files named as its temporary
// files are, .NEWS.ZIP. and six characters, whether or not it then has
// anything to add; nothing else, however like one it looks.
TEST(PkzipHostile, OnlyTheArchivesOwnTemporaryFilesAreRemoved) {
  enum class Kind { kFile, kDirectory, kLink, kFifo };
  struct Planted {
    const char* name;
    Kind kind;
    bool removed;
  };
  const Planted planted[] = {
      {".NEWS.ZIP.abc123", Kind::kFile, true},  {".NEWS.ZIP.XXXXXX", Kind::kFile, true},
      {".NEWS.ZIP.ab123", Kind::kFile, false},  {".NEWS.ZIP.abc1234", Kind::kFile, false},
      {".news.zip.abc123", Kind::kFile, false}, {".OTHER.ZIP.abc123", Kind::kFile, false},
      {"NEWS.ZIP.abc123", Kind::kFile, false},  {".NEWS.ZIP.dir123", Kind::kDirectory, false},
      {".NEWS.ZIP.lnk123", Kind::kLink, false}, {".NEWS.ZIP.fif123", Kind::kFifo, false},
  };
  struct Run {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    bool archive_changes;
  };
  const Run runs[] = {
      {"a run that adds a file", {"NEWS", "-A", "NEW.TXT"}, 0, true},
      {"a run with nothing to add", {"NEWS", "-A", "BUL\\*.TXT"}, 12, false},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const std::string root = scratch(dir);
    write_file(root + "/NEW.TXT", "new\r\n");
    write_file(root + "/KEEP.TXT", "keep\r\n");
    make_zip(root + "/NEWS.ZIP", "", {{"OLD.TXT", "old"}});
    const std::optional<std::string> before = read_file(root + "/NEWS.ZIP");
    for (const Planted& p : planted) {
      const std::string path = root + "/" + p.name;
      if (p.kind == Kind::kFile) write_file(path, "planted");
      if (p.kind == Kind::kDirectory) fs::create_directory(path);
      if (p.kind == Kind::kLink) make_link("KEEP.TXT", path);
      if (p.kind == Kind::kFifo) make_fifo(path);
    }
    const Ended ended = pkzip(root, r.arguments);
    EXPECT_EQ(ended.status, r.status) << ended;
    for (const Planted& p : planted) {
      const std::string path = root + "/" + p.name;
      EXPECT_EQ(fs::exists(fs::symlink_status(path)), !p.removed) << p.name;
      if (!p.removed && p.kind == Kind::kFile) {
        EXPECT_EQ(read_file(path), "planted") << p.name;
      }
    }
    EXPECT_EQ(read_file(root + "/KEEP.TXT"), "keep\r\n");
    EXPECT_EQ(link_target(root + "/.NEWS.ZIP.lnk123"), "KEEP.TXT");
    if (r.archive_changes) {
      EXPECT_EQ(checked_listing(root + "/NEWS.ZIP"),
                listing_of("", {{"OLD.TXT", "old"}, {"NEW.TXT", "new\r\n"}}));
    } else {
      EXPECT_EQ(read_file(root + "/NEWS.ZIP"), before);
    }
  }
}

// ---------------------------------------------------------------------------
// Links where the archive is.

// A symbolic link at the archive's name stays a link: the file it leads
// to, in the end, is the archive, replaced beside itself, and made when
// there is none. A link that cannot lead to a regular file is refused
// with nothing made.
TEST(PkzipHostile, ALinkedArchiveKeepsItsLinks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // path, target ({dir}: the root)
    bool old;                                                // www/NEWS.ZIP before the run
    int status;
    std::string err;
  };
  const std::string kLoop =
      "pkzip: {dir}/files/NEWS.ZIP: cannot open: Too many levels of "
      "symbolic links (no archive made)\r\n";
  const Case cases[] = {
      {"a link", {{"files/NEWS.ZIP", "../www/NEWS.ZIP"}}, true, 0, ""},
      {"a dangling link", {{"files/NEWS.ZIP", "../www/NEWS.ZIP"}}, false, 0, ""},
      {"a chain of two links",
       {{"www/CURRENT.ZIP", "NEWS.ZIP"}, {"files/NEWS.ZIP", "../www/CURRENT.ZIP"}},
       true,
       0,
       ""},
      {"an absolute link", {{"files/NEWS.ZIP", "{dir}/www/NEWS.ZIP"}}, true, 0, ""},
      {"a link to itself", {{"files/NEWS.ZIP", "NEWS.ZIP"}}, false, 18, kLoop},
      {"a link into a missing directory",
       {{"files/NEWS.ZIP", "../gone/NEWS.ZIP"}},
       false,
       18,
       "pkzip: {dir}/files/../gone/NEWS.ZIP: cannot open: No such file or directory (no archive "
       "made)\r\n"},
      {"a link to a FIFO",
       {{"files/NEWS.ZIP", "../www/PIPE"}},
       false,
       18,
       "pkzip: {dir}/files/../www/PIPE: not a regular file (no archive made)\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = scratch(dir);
    write_file(root + "/NEW.TXT", "new\r\n");
    fs::create_directories(root + "/files");
    fs::create_directories(root + "/www");
    make_fifo(root + "/www/PIPE");
    write_file(root + "/www/.NEWS.ZIP.abc123", "left by a killed run");
    if (c.old) make_zip(root + "/www/NEWS.ZIP", kComment, {{"OLD.TXT", "old"}});
    for (const auto& [path, target] : c.links) {
      make_link(replaced(target, "{dir}", root), root + "/" + path);
    }

    const Ended ended = pkzip(root, {"files\\NEWS", "-A", "NEW.TXT"});
    EXPECT_EQ(ended.status, c.status) << ended;
    EXPECT_EQ(ended.err, replaced(c.err, "{dir}", root));
    for (const auto& [path, target] : c.links) {
      EXPECT_EQ(link_target(root + "/" + path), replaced(target, "{dir}", root)) << path;
    }
    EXPECT_TRUE(is_fifo(root + "/www/PIPE"));
    EXPECT_EQ(temporaries(root + "/files"), kNone);
    if (c.status == 0) {
      EXPECT_EQ(temporaries(root + "/www"), kNone);
      std::vector<Entry> entries = {{"NEW.TXT", "new\r\n"}};
      if (c.old) entries.insert(entries.begin(), {"OLD.TXT", "old"});
      EXPECT_EQ(checked_listing(root + "/www/NEWS.ZIP"),
                listing_of(c.old ? kComment : "", entries));
    } else {
      EXPECT_FALSE(fs::exists(root + "/www/NEWS.ZIP"));
      EXPECT_FALSE(fs::exists(root + "/gone"));
    }
  }
}

// The new archive takes the old one's name, not its inode: a second hard
// link keeps the old archive, as with every tool that replaces a file by
// renaming.
TEST(PkzipHostile, AHardLinkedArchiveIsSplit) {
  TempDir dir;
  const std::string root = scratch(dir);
  write_file(root + "/NEW.TXT", "new\r\n");
  fs::create_directories(root + "/www");
  fs::create_directories(root + "/mirror");
  make_zip(root + "/www/NEWS.ZIP", kComment, {{"OLD.TXT", "old"}});
  fs::create_hard_link(root + "/www/NEWS.ZIP", root + "/mirror/NEWS.ZIP");
  const std::optional<std::string> before = read_file(root + "/www/NEWS.ZIP");

  const Ended ended = pkzip(root, {"www\\NEWS", "-A", "NEW.TXT"});
  EXPECT_EQ(ended.status, 0) << ended;
  EXPECT_EQ(checked_listing(root + "/www/NEWS.ZIP"),
            listing_of(kComment, {{"OLD.TXT", "old"}, {"NEW.TXT", "new\r\n"}}));
  EXPECT_EQ(read_file(root + "/mirror/NEWS.ZIP"), before);
  EXPECT_EQ(fs::hard_link_count(root + "/www/NEWS.ZIP"), 1u);
  EXPECT_EQ(fs::hard_link_count(root + "/mirror/NEWS.ZIP"), 1u);
}

// ---------------------------------------------------------------------------
// A self-extractor.

// The stub before the first entry stays byte for byte, and so does every
// entry kept, local header and data, whether Info-ZIP fixed the offsets
// after the stub was put in front (zip -A) or not; the new archive's
// offsets are right either way, so that unzip finds nothing to correct.
TEST(PkzipHostile, ASelfExtractorKeepsItsStubAndItsEntries) {
  std::string stub = "MZ" + noise(4000, 3);
  std::replace(stub.begin(), stub.end(), 'P', 'p');  // no signature in it
  const std::string one = std::string(std::size_t{50} * 5, 'o') + "one\r\n";
  for (const bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "offsets fixed by zip -A" : "offsets as they were");
    TempDir dir;
    const std::string root = scratch(dir);
    write_file(root + "/OLD/ONE.TXT", one);
    write_file(root + "/OLD/TWO.TXT", "two\r\n");
    write_file(root + "/NEW/TWO.TXT", "two, new\r\n");
    write_file(root + "/NEW/THREE.TXT", "three\r\n");
    ASSERT_EQ(
        run({ZIP_PATH, "-q", "-j", root + "/old.zip", root + "/OLD/ONE.TXT", root + "/OLD/TWO.TXT"})
            .status,
        0);
    const std::string archive = root + "/NEWS.ZIP";
    write_file(archive, stub + *read_file(root + "/old.zip"));
    if (fixed) {
      ASSERT_EQ(run({ZIP_PATH, "-A", archive}).status, 0);
    }
    const std::vector<std::string> raw_before = lines_of(python(kRaw, {archive}));
    ASSERT_EQ(raw_before.size(), 3u);
    ASSERT_EQ(raw_before[0], "preamble=" + hex(stub));

    const Ended ended = pkzip(root, {"NEWS", "-A", "NEW\\TWO.TXT", "NEW\\THREE.TXT"});
    EXPECT_EQ(ended.status, 0) << ended;
    EXPECT_EQ(ended.out, "Replacing TWO.TXT  stored 0%\r\nAdding THREE.TXT  stored 0%\r\n");
    EXPECT_EQ(read_file(archive)->substr(0, stub.size()), stub);
    const std::vector<std::string> raw_after = lines_of(python(kRaw, {archive}));
    ASSERT_EQ(raw_after.size(), 4u);
    EXPECT_EQ(raw_after[0], raw_before[0]);
    EXPECT_EQ(raw_after[1], raw_before[1]) << "ONE.TXT's header or data changed";
    EXPECT_EQ(checked_listing(archive),
              listing_of(
                  "", {{"ONE.TXT", one}, {"TWO.TXT", "two, new\r\n"}, {"THREE.TXT", "three\r\n"}}));
    EXPECT_EQ(temporaries(root), kNone);
  }
}

// ---------------------------------------------------------------------------
// Names.

// Entry names are DOS names in code page 437: a character CP437 has
// becomes its byte, one it lacks an underscore, and so does every
// character a DOS name cannot hold, also where CP437 gives a control byte
// for a glyph. A name that is not UTF-8 is kept byte for byte but for those
// characters. No entry has the UTF-8 flag. Each file whose name changed
// gets a warning that names it, and goes in. On the console a name never
// holds a control character (each is an underscore, as in the stored name)
// nor a byte that is not UTF-8 (shown as its CP437 character).
TEST(PkzipHostile, NamesBecomeDosNamesInCp437) {
  struct Case {
    const char* why;
    std::string file;
    std::string stored;
    bool warned;
    std::string shown = {};         // the file's name on the console, when not `file`
    std::string stored_shown = {};  // the stored name on the console, when not `stored`
  };
  const Case cases[] = {
      {"a backslash", "A\\B.BBS", "A_B.BBS", true},
      {"a colon", "C:D.BBS", "C_D.BBS", true},
      {"a control character",
       "E\x01"
       "F.BBS",
       "E_F.BBS", true, "E_F.BBS"},
      {"an escape sequence", "G\x1b[2JH.BBS", "G__2JH.BBS", true, "G_[2JH.BBS"},
      {"tab, CR and LF", "I\tJ\rK\nL.BBS", "I_J_K_L.BBS", true, "I_J_K_L.BBS"},
      {"DEL", "M\x7fN.BBS", "M_N.BBS", true, "M_N.BBS"},
      {"a C1 control in UTF-8",
       "C\xc2\x9b"
       "1m.BBS",
       "C_1m.BBS", true, "C_1m.BBS"},
      {"wildcards", "O*P?.BBS", "O_P_.BBS", true},
      {"quotes and redirections", "Q\"R<S>T|.BBS", "Q_R_S_T_.BBS", true},
      {"the other characters DOS refuses", "U+V,W;X=Y[Z].BBS", "U_V_W_X_Y_Z_.BBS", true},
      {"glyphs CP437 keeps at control bytes", "\xe2\x98\xba\xe2\x99\xaa.BBS", "__.BBS", true},
      {"a character CP437 lacks", "X\xe2\x82\xac.BBS", "X_.BBS", true},
      {"box drawing, stored as the bytes of UTF-8 e acute", "\xe2\x94\x9c\xe2\x8c\x90.BBS",
       "\xc3\xa9.BBS", false},
      {"e acute", "\xc3\xa9.BBS", "\x82.BBS", false},
      {"not UTF-8", "\xff\xfe.BBS", "\xff\xfe.BBS", false, "\xc2\xa0\xe2\x96\xa0.BBS"},
      {"not UTF-8, with a backslash", "\xff\\.BBS", "\xff_.BBS", true, "\xc2\xa0\\.BBS",
       "\xc2\xa0_.BBS"},
      {"a plain name", "PLAIN.BBS", "PLAIN.BBS", false},
  };
  TempDir dir;
  const std::string root = scratch(dir);
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string bytes = "bulletin " + std::to_string(i) + "\r\n";
    write_file(root + "/BUL/" + cases[i].file, bytes);
    entries.push_back({cases[i].stored, bytes});
  }
  const Ended ended = pkzip(root, {"NEWS", "-A", "BUL\\*.BBS"});
  EXPECT_EQ(ended.status, 0) << ended;
  // Each expected line is taken out, and nothing else may be left.
  std::string out = ended.out;
  std::string err = ended.err;
  const auto take = [](std::string& from, const std::string& line) {
    const std::size_t at = from.find(line);
    if (at != std::string::npos) from.erase(at, line.size());
    return at != std::string::npos;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string shown = c.shown.empty() ? c.file : c.shown;
    const std::string stored_shown = c.stored_shown.empty() ? c.stored : c.stored_shown;
    EXPECT_TRUE(take(out, "Adding " + shown + "  stored 0%\r\n"));
    const std::string warning = "pkzip: " + root + "/BUL/" + shown + ": stored as " + stored_shown +
                                ": a character that CP437 or a DOS name cannot hold became an "
                                "underscore\r\n";
    EXPECT_EQ(take(err, warning), c.warned);
  }
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(sorted_lines(checked_listing(root + "/NEWS.ZIP")),
            sorted_lines(listing_of("", entries)));
}

// ---------------------------------------------------------------------------
// Files that are no files.

// Among the bulletins, what cannot be looked at (a link that loops) is
// left out with a warning and status 18, what is no regular file (a
// dangling link, a FIFO, a directory) passes unmentioned in a pattern, or
// with a warning and status 18 when named, as does a named file that is
// missing; the good files go in and the archive is committed. With nothing
// good left, the archive stays as it was.
TEST(PkzipHostile, AFileThatCannotBeReadIsLeftOutAndTheRestGoIn) {
  struct Case {
    const char* name;
    std::function<void(const std::string& bul)> make;
    std::vector<std::string> files;  // the file arguments
    int status;
    std::string err;  // {dir}: the root
    bool committed;
  };
  const std::string kAll = "BUL\\BULLET*.BBS";
  const std::string kLeftOut = "pkzip: some files were left out: see above";
  const std::string kLoop = ": cannot open: Too many levels of symbolic links\r\n";
  const auto loop = [](const std::string& bul) { make_link("BULLETL.BBS", bul + "/BULLETL.BBS"); };
  const auto fifo = [](const std::string& bul) { make_fifo(bul + "/BULLETF.BBS"); };
  const Case cases[] = {
      {"a link to itself",
       loop,
       {kAll},
       18,
       "pkzip: {dir}/BUL/BULLETL.BBS" + kLoop + kLeftOut + "\r\n",
       true},
      {"two links that lead to each other",
       [](const std::string& bul) {
         make_link("BULLETB.BBS", bul + "/BULLETA.BBS");
         make_link("BULLETA.BBS", bul + "/BULLETB.BBS");
       },
       {kAll},
       18,
       "pkzip: {dir}/BUL/BULLETA.BBS" + kLoop + "pkzip: {dir}/BUL/BULLETB.BBS" + kLoop + kLeftOut +
           "\r\n",
       true},
      {"a dangling link",
       [](const std::string& bul) { make_link("GONE.BBS", bul + "/BULLETD.BBS"); },
       {kAll},
       18,
       "pkzip: {dir}/BUL/BULLETD.BBS ({user}'s) is a symbolic link that leads nowhere: mend "
       "the link or remove it\r\n" +
           kLeftOut + "\r\n",
       true},
      {"a FIFO", fifo, {kAll}, 0, "", true},
      {"a directory",
       [](const std::string& bul) { fs::create_directory(bul + "/BULLETX.BBS"); },
       {kAll},
       0,
       "",
       true},
      {"a link to a directory",
       [](const std::string& bul) {
         fs::create_directory(bul + "/SUB");
         make_link("SUB", bul + "/BULLETY.BBS");
       },
       {kAll},
       0,
       "",
       true},
      {"a link to itself, named",
       loop,
       {"BUL\\BULLET1.BBS", "BUL\\BULLETL.BBS", "BUL\\BULLET2.BBS"},
       18,
       "pkzip: {dir}/BUL/BULLETL.BBS" + kLoop + kLeftOut + "\r\n",
       true},
      {"a FIFO, named",
       fifo,
       {"BUL\\BULLET1.BBS", "BUL\\BULLETF.BBS", "BUL\\BULLET2.BBS"},
       18,
       "pkzip: BUL\\BULLETF.BBS: not a regular file\r\n" + kLeftOut + "\r\n",
       true},
      {"a missing file, named",
       fifo,
       {"BUL\\BULLET1.BBS", "BUL\\BULLET9.BBS", "BUL\\BULLET2.BBS"},
       18,
       "pkzip: BUL\\BULLET9.BBS: cannot open: No such file or directory\r\n" + kLeftOut + "\r\n",
       true},
      {"only a link to itself",
       loop,
       {"BUL\\BULLETL.BBS"},
       18,
       "pkzip: {dir}/BUL/BULLETL.BBS" + kLoop + kLeftOut + " (archive left unchanged)\r\n",
       false},
      {"only a FIFO",
       fifo,
       {"BUL\\BULLETF.BBS"},
       18,
       "pkzip: BUL\\BULLETF.BBS: not a regular file\r\n" + kLeftOut +
           " (archive left unchanged)\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = scratch(dir);
    write_file(root + "/BUL/BULLET1.BBS", "one\r\n");
    write_file(root + "/BUL/BULLET2.BBS", "two\r\n");
    c.make(root + "/BUL");
    make_zip(root + "/NEWS.ZIP", kComment, {{"OLD.TXT", "old"}});
    const std::optional<std::string> before = read_file(root + "/NEWS.ZIP");
    std::vector<std::string> arguments = {"NEWS", "-A"};
    arguments.insert(arguments.end(), c.files.begin(), c.files.end());

    const Ended ended = pkzip(root, arguments);
    EXPECT_EQ(ended.status, c.status) << ended;
    EXPECT_EQ(ended.err, replaced(replaced(c.err, "{dir}", root), "{user}", own_account()));
    if (c.committed) {
      EXPECT_EQ(ended.out, "Adding BULLET1.BBS  stored 0%\r\nAdding BULLET2.BBS  stored 0%\r\n");
      EXPECT_EQ(
          checked_listing(root + "/NEWS.ZIP"),
          listing_of(kComment,
                     {{"OLD.TXT", "old"}, {"BULLET1.BBS", "one\r\n"}, {"BULLET2.BBS", "two\r\n"}}));
    } else {
      EXPECT_EQ(ended.out, "");
      EXPECT_EQ(read_file(root + "/NEWS.ZIP"), before);
    }
    EXPECT_EQ(temporaries(root), kNone);
  }
}

// A file chosen as a regular file can be something else by the time it is
// read: here it changes while pkzip waits for the comment on standard
// input, after it has chosen the files. It is left out with status 18,
// never waited for (a FIFO with no writer) nor read without end (a
// device); the others go in.
TEST(PkzipHostile, AFileThatStopsBeingAFileBeforeItIsReadIsLeftOut) {
  struct Case {
    const char* name;
    const char* file;  // in BUL
    std::function<void(const std::string& path)> change;
    const char* reason;
  };
  const Case cases[] = {
      {"a FIFO", "BULLET2.BBS",
       [](const std::string& path) {
         fs::remove(path);
         make_fifo(path);
       },
       "Invalid argument"},
      {"a large file that becomes a FIFO", "BULLET4.BBS",
       [](const std::string& path) {
         fs::remove(path);
         make_fifo(path);
       },
       "Invalid argument"},
      {"a link to a device that never ends", "BULLET2.BBS",
       [](const std::string& path) {
         fs::remove(path);
         make_link("/dev/zero", path);
       },
       "Invalid argument"},
      {"a directory", "BULLET2.BBS",
       [](const std::string& path) {
         fs::remove(path);
         fs::create_directory(path);
       },
       "Is a directory"},
      {"a link to itself", "BULLET2.BBS",
       [](const std::string& path) {
         fs::remove(path);
         make_link("BULLET2.BBS", path);
       },
       "Too many levels of symbolic links"},
      {"gone", "BULLET2.BBS", [](const std::string& path) { fs::remove(path); },
       "No such file or directory"},
      // Right after the file before it went in.
      {"a large file gone", "BULLET4.BBS", [](const std::string& path) { fs::remove(path); },
       "No such file or directory"},
  };
  const std::string large = letters(5u << 20, 4);  // over the whole-file limit: streamed
  const std::vector<Entry> files = {{"BULLET1.BBS", "one\r\n"},
                                    {"BULLET2.BBS", "two\r\n"},
                                    {"BULLET3.BBS", "three\r\n"},
                                    {"BULLET4.BBS", large}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = scratch(dir);
    for (const Entry& f : files) write_file(root + "/BUL/" + f.name, f.bytes);
    make_zip(root + "/NEWS.ZIP", "", {{"OLD.TXT", "old"}});

    Launch options = in(root, kComment + "\r\n");
    options.input_stays_open = true;
    // A guard should the file be read without end (the sanitizers' shadow
    // memory alone is larger).
    if (!PKZIP_SANITIZED) options.limits.push_back({RLIMIT_AS, rlim_t{2} << 30});
    Child child(launched(pkzip_argv({"NEWS", "-A", "BUL\\BULLET*.BBS", "-Z"}), options));
    ASSERT_TRUE(child.wait_until([&] { return child.input_taken(); }))
        << "pkzip did not read the comment: " << child.finish();
    c.change(root + "/BUL/" + c.file);
    child.end_input();
    const Ended ended = child.finish();

    EXPECT_EQ(ended.status, 18) << ended;
    EXPECT_EQ(ended.err, "pkzip: " + root + "/BUL/" + c.file + ": cannot open: " + c.reason +
                             "\r\npkzip: some files were left out: see above\r\n");
    std::vector<Entry> expected = {{"OLD.TXT", "old"}};
    for (const Entry& f : files) {
      if (f.name != c.file) expected.push_back(f);
    }
    EXPECT_EQ(checked_listing(root + "/NEWS.ZIP"), listing_of(kComment, expected));
    EXPECT_EQ(ended.out.find(c.file), std::string::npos) << ended.out;
    EXPECT_EQ(temporaries(root), kNone);
  }
}

// ---------------------------------------------------------------------------
// The comment.

// A comment holding an end signature would make readers take it for the
// archive's end and miss the entries: it is refused, as is one that is too
// long, and nothing changes. Any other bytes are stored as they are.
TEST(PkzipHostile, ACommentThatWouldHideTheEntriesIsRefused) {
  struct Case {
    const char* name;
    std::string comment;
    bool old;
    int status;
    std::string err;  // without the suffix that says what became of the archive
  };
  const std::string kSignature = "pkzip: the comment holds the signature of a ZIP end record";
  std::string longest = letters(65535, 5);
  longest[100] = '\x1b';
  longest[200] = '\xdb';
  const Case cases[] = {
      {"an end signature", "before PK\x05\x06 after", true, 16, kSignature},
      {"an end signature first", "PK\x05\x06", true, 16, kSignature},
      {"a zip64 end signature", "x PK\x06\x06 y", true, 16, kSignature},
      {"a zip64 locator signature", "PK\x06\x07", true, 16, kSignature},
      {"an end signature on the second line", "line one\r\nPK\x05\x06", true, 16, kSignature},
      {"an end signature, no archive yet", "PK\x05\x06", false, 16, kSignature},
      {"one byte too long", letters(65536, 6), true, 16,
       "pkzip: the comment is longer than 65535 bytes"},
      {"ANSI colours and CP437 art", "\x1b[1;33mWelcome\x1b[0m \xb0\xb1\xb2\xdb\xc9\xcd\xbb", true,
       0, ""},
      {"signatures that end nothing", "PK\x03\x04 PK\x01\x02 PK\x07\x08 PK\x05 \x06", true, 0, ""},
      {"NUL bytes", std::string("a\0b\0", 4), true, 0, ""},
      {"the longest comment", longest, true, 0, ""},
      {"ANSI, no archive yet", "\x1b[0m\xfe", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = scratch(dir);
    write_file(root + "/A.TXT", "a\r\n");
    const std::string archive = root + "/NEWS.ZIP";
    if (c.old) make_zip(archive, kComment, {{"OLD.TXT", "old"}});
    const std::optional<std::string> before = read_file(archive);

    const Ended ended = pkzip(root, {"NEWS", "-A", "A.TXT", "-Z"}, c.comment + "\r\n");
    EXPECT_EQ(ended.status, c.status) << ended;
    EXPECT_EQ(temporaries(root), kNone);
    if (c.status != 0) {
      EXPECT_EQ(ended.err,
                c.err + (c.old ? " (archive left unchanged)\r\n" : " (no archive made)\r\n"));
      EXPECT_EQ(read_file(archive), before);
      continue;
    }
    EXPECT_EQ(ended.err, "");
    std::vector<Entry> entries = {{"A.TXT", "a\r\n"}};
    if (c.old) entries.insert(entries.begin(), {"OLD.TXT", "old"});
    EXPECT_EQ(checked_listing(archive), listing_of(c.comment, entries));
  }
}

// ---------------------------------------------------------------------------
// Archives that may not be written, and new ones spelt two ways.

// An archive this run may not write is refused with status 15 and left as
// it is, as DOS refused a read-only one, rather than replaced by a rename
// in its directory: no write permission for anyone (also for root), none
// for this user, immutable, append-only.
TEST(PkzipHostile, AnArchiveThatMayNotBeWrittenIsRefused) {
  struct Case {
    const char* name;
    mode_t mode;
    const char* attribute;  // for chattr, or nullptr
    bool as_nobody;         // run as user and group 65534
    std::string reason;     // after "{archive}"
  };
  const std::string kMayNot = ": the archive may not be written: ";
  const Case cases[] = {
      {"mode 0444", 0444, nullptr, false, ": the archive is read-only"},
      {"mode 0400", 0400, nullptr, false, ": the archive is read-only"},
      // In a directory others may write in, another user's archive is
      // refused by the rule that the archiver writes only its own.
      {"mode 0644, another user's", 0644, nullptr, true,
       " (user root's) is not the operator's, in a directory that others may write in, and is "
       "not written, replaced or erased: remove it, or let its owner remove it"},
      {"immutable", 0644, "+i", false, kMayNot + "Operation not permitted"},
      {"append only", 0644, "+a", false, kMayNot + "Operation not permitted"},
  };
  if (geteuid() != 0) GTEST_SKIP() << "needs root: chattr, and a run as another user";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = scratch(dir);
    ASSERT_EQ(chmod(root.c_str(), 01777), 0);
    write_file(root + "/A.TXT", "a\r\n");
    const std::string archive = root + "/NEWS.ZIP";
    make_zip(archive, kComment, {{"OLD.TXT", "old"}});
    ASSERT_EQ(chmod(archive.c_str(), c.mode), 0);
    if (c.attribute != nullptr && run({"/usr/bin/chattr", c.attribute, archive}).status != 0) {
      continue;  // a file system without the attribute
    }
    const std::optional<std::string> before = read_file(archive);
    std::vector<std::string> argv = pkzip_argv({"NEWS", "-A", "A.TXT"});
    if (c.as_nobody) {
      argv.insert(argv.begin(),
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    const Ended ended = run(argv, in(root));
    if (c.attribute != nullptr) run({"/usr/bin/chattr", "-ia", archive});
    EXPECT_EQ(ended.status, 15) << ended;
    EXPECT_EQ(ended.err, "pkzip: " + archive + c.reason + " (archive left unchanged)\r\n");
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(read_file(archive), before);
    EXPECT_EQ(temporaries(root), kNone);
  }
}

// Two runs that name one new archive in two spellings at once (as DOS
// names go, one name) make one archive that holds what both added.
TEST(PkzipHostile, TwoSpellingsOfOneNewArchiveMakeOneArchive) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const std::string root = scratch(dir);
    write_file(root + "/ONE.TXT", "one\r\n");
    write_file(root + "/TWO.TXT", "two\r\n");
    Child upper(launched(pkzip_argv({"Y", "-A", "ONE.TXT"}), in(root)));
    Child lower(launched(pkzip_argv({"y", "-A", "TWO.TXT"}), in(root)));
    EXPECT_EQ(upper.finish().status, 0);
    EXPECT_EQ(lower.finish().status, 0);
    std::vector<std::string> archives;
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".ZIP")) archives.push_back(name);
    }
    ASSERT_EQ(archives.size(), 1u) << archives[0] << " and " << archives[1];
    EXPECT_EQ(sorted_lines(checked_listing(root + "/" + archives[0])),
              sorted_lines(listing_of("", {{"ONE.TXT", "one\r\n"}, {"TWO.TXT", "two\r\n"}})));
  }
}

// ---------------------------------------------------------------------------
// Signals and a file size limit.

// Every signal whose default action ends a run, sent while it writes,
// takes the temporary file with it, and an archive the run made; the old
// archive stays byte for byte, and the run ends as the signal ends it.
TEST(PkzipHostile, AnEndingSignalLeavesTheOldArchiveAndNoTemporaryFile) {
  struct Signal {
    const char* name;
    int number;
  };
  std::vector<Signal> signals = {
      {"SIGHUP", SIGHUP},       {"SIGINT", SIGINT},     {"SIGTERM", SIGTERM},  {"SIGQUIT", SIGQUIT},
      {"SIGXCPU", SIGXCPU},     {"SIGALRM", SIGALRM},   {"SIGUSR1", SIGUSR1},  {"SIGUSR2", SIGUSR2},
      {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},   {"SIGPWR", SIGPWR},    {"SIGIO", SIGIO},
      {"SIGSTKFLT", SIGSTKFLT}, {"SIGRTMIN", SIGRTMIN}, {"SIGRTMAX", SIGRTMAX}};
  // The sanitizers handle the fault signals themselves.
  if (!PKZIP_SANITIZED) {
    signals.insert(signals.end(), {{"SIGSYS", SIGSYS},
                                   {"SIGABRT", SIGABRT},
                                   {"SIGSEGV", SIGSEGV},
                                   {"SIGBUS", SIGBUS},
                                   {"SIGTRAP", SIGTRAP}});
  }
  TempDir dir;
  const std::string root = scratch(dir);
  // Deflated in pieces and then stored, read twice: long enough to be
  // caught while the temporary file is there.
  write_file(root + "/BIG.BIN", noise(40u << 20, 7));
  int k = 0;
  for (const Signal& s : signals) {
    for (const bool old : {true, false}) {
      SCOPED_TRACE(std::string(s.name) + (old ? ", old archive" : ", no archive before"));
      const std::string out = root + "/OUT" + std::to_string(k++);
      fs::create_directories(out);
      const std::string archive = out + "/NEWS.ZIP";
      if (old) make_zip(archive, kComment, {{"OLD.TXT", "old"}});
      const std::optional<std::string> before = read_file(archive);

      Child child(launched(pkzip_argv({out + "/NEWS", "-A", "BIG.BIN"}), in(root)));
      ASSERT_TRUE(child.wait_until([&] { return !temporaries(out).empty(); }))
          << "no temporary file while pkzip ran: " << child.finish();
      kill(child.pid(), s.number);
      const Ended ended = child.finish();
      EXPECT_EQ(ended.signal, s.number) << ended;
      EXPECT_EQ(read_file(archive), before);
      EXPECT_EQ(temporaries(out), kNone);
      fs::remove_all(out);
    }
  }
}

// A file size limit is a full disk (14): the signal it raises ends
// nothing, the write fails, and the run says so, leaving the old archive.
TEST(PkzipHostile, AFileSizeLimitIsADiskFull) {
  struct Case {
    const char* name;
    std::size_t old_size;  // of the old archive's entry; 0: no archive
    rlim_t limit;
  };
  const Case cases[] = {
      {"the new file does not fit", 1000, 1u << 20},
      {"no archive before", 0, 1u << 20},
      {"the old archive itself does not fit", 2u << 20, 1u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = scratch(dir);
    write_file(root + "/NOISE.BIN", noise(3u << 20, 8));
    const std::string archive = root + "/NEWS.ZIP";
    if (c.old_size > 0) make_zip(archive, kComment, {{"OLD.BIN", noise(c.old_size, 9)}});
    const std::optional<std::string> before = read_file(archive);

    Launch options = in(root);
    options.limits.push_back({RLIMIT_FSIZE, c.limit});
    const Ended ended = run(pkzip_argv({"NEWS", "-A", "NOISE.BIN"}), options);
    EXPECT_EQ(ended.status, 14) << ended;
    EXPECT_EQ(ended.err,
              "pkzip: " + archive + ": cannot write the new archive: File too large" +
                  (c.old_size > 0 ? " (archive left unchanged)\r\n" : " (no archive made)\r\n"));
    EXPECT_EQ(read_file(archive), before);
    EXPECT_EQ(temporaries(root), kNone);
  }
}

// ---------------------------------------------------------------------------
// Memory.

constexpr const char* kSanitized = "the sanitizers' shadow memory alone is over the limit";

// Files read whole (each near the 4 MiB limit) and deflated on workers of
// their own, each with its own compressor of about 9 MB, and one file
// streamed: more than the limits below allow at once (a worker's
// compressor, stack and file take some 25 MB of address space), so
// workers stop for want of memory and the rest do their work.
struct MemoryBoard {
  std::string root;
  std::vector<Entry> files;
};

// `size` bytes of a page of letters over and over, as a bulletin's lines
// repeat: deflated at a fraction of the cost of letters throughout, in the
// same memory (what a file takes is reckoned from its size).
std::string pages(std::size_t size, std::uint32_t seed) {
  const std::string page = letters(4096, seed);
  std::string bytes;
  bytes.reserve(size);
  while (bytes.size() < size) bytes += page;
  bytes.resize(size);
  return bytes;
}

MemoryBoard make_memory_board(const std::string& root) {
  MemoryBoard board{root, {}};
  for (int i = 0; i < 3; ++i) {
    board.files.push_back({"BULL" + std::to_string(10 + i) + ".BBS", pages(3900000, 10 + i)});
  }
  board.files.push_back({"BULL99.BBS", pages(4500000, 30)});  // streamed
  for (const Entry& f : board.files) write_file(root + "/BUL/" + f.name, f.bytes);
  return board;
}

TEST(PkzipHostile, UnderAMemoryLimitTheUpdateGoesOnWithFewerWorkers) {
  if (PKZIP_SANITIZED) GTEST_SKIP() << kSanitized;
  TempDir dir;
  const MemoryBoard board = make_memory_board(scratch(dir));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string archive = board.root + "/NEWS.ZIP";
    make_zip(archive, kComment, {{"OLD.TXT", "old"}});
    Launch options = in(board.root);
    options.limits.push_back({RLIMIT_AS, rlim_t{120} << 20});
    const Ended ended = run(pkzip_argv({"NEWS", "-A", "BUL\\BULL*.BBS"}), options);
    EXPECT_EQ(ended.status, 0) << ended;
    EXPECT_EQ(ended.err, "");
    std::vector<Entry> expected = {{"OLD.TXT", "old"}};
    expected.insert(expected.end(), board.files.begin(), board.files.end());
    EXPECT_EQ(checked_listing(archive), listing_of(kComment, expected));
    EXPECT_EQ(temporaries(board.root), kNone);
  }
}

// However low the limit, pkzip never aborts: it is done, or it fails with
// "out of memory" (status 1), saying what became of the archive, which is
// then exactly as it was, or missing as it was.
TEST(PkzipHostile, UnderLowerMemoryLimitsAFailureIsOutOfMemory) {
  if (PKZIP_SANITIZED) GTEST_SKIP() << kSanitized;
  TempDir dir;
  const MemoryBoard board = make_memory_board(scratch(dir));
  const std::string archive = board.root + "/NEWS.ZIP";
  // A run that is done makes the same archive at every limit from the same
  // old one: the readers check the first of each kind, and the others are
  // held to its bytes.
  make_zip(archive, kComment, {{"OLD.TXT", "old"}});
  const std::string old_archive = read_file(archive).value_or("");
  std::map<bool, std::string> checked;  // by whether there was an old one
  for (rlim_t megabytes = 112; megabytes >= 16; megabytes -= 12) {
    for (const bool old : {true, false}) {
      SCOPED_TRACE(std::to_string(megabytes) + " MB" + (old ? ", old archive" : ", no archive"));
      fs::remove(archive);
      if (old) write_file(archive, old_archive);
      const std::optional<std::string> before = read_file(archive);
      Launch options = in(board.root);
      options.limits.push_back({RLIMIT_AS, megabytes << 20});
      const Ended ended = run(pkzip_argv({"NEWS", "-A", "BUL\\BULL*.BBS"}), options);
      EXPECT_EQ(ended.err.find("terminate called"), std::string::npos) << ended;
      EXPECT_EQ(temporaries(board.root), kNone);
      if (ended.status == 127 &&
          ended.err.find("error while loading shared libraries") != std::string::npos) {
        continue;  // the system could not even start it
      }
      if (ended.status == 0) {
        EXPECT_EQ(ended.err, "");
        const std::string made = read_file(archive).value_or("");
        if (checked.count(old) != 0) {
          EXPECT_TRUE(made == checked[old]) << "another archive than at a higher limit";
          continue;
        }
        std::vector<Entry> expected = board.files;
        if (old) expected.insert(expected.begin(), {"OLD.TXT", "old"});
        EXPECT_EQ(checked_listing(archive), listing_of(old ? kComment : "", expected));
        checked[old] = made;
        continue;
      }
      EXPECT_EQ(ended.status, 1) << ended;
      EXPECT_EQ(ended.err, old ? "pkzip: out of memory (archive left unchanged)\r\n"
                               : "pkzip: out of memory (no archive made)\r\n");
      EXPECT_EQ(read_file(archive), before);
    }
  }
}

// ---------------------------------------------------------------------------
// Damaged and zip64 old archives.

// An old archive whose entries readers would not all see alike is
// refused (2) and left byte for byte.
TEST(PkzipHostile, ADamagedOldArchiveIsLeftAsItWas) {
  struct Case {
    const char* name;
    const char* file;  // in testdata/
    const char* reason;
  };
  const Case cases[] = {
      {"two entries of one name", "one_name_twice_by_zipfile.zip",
       "two entries have the same name (case ignored)"},
      {"two names that differ only in case", "one_name_in_two_cases_by_zipfile.zip",
       "two entries have the same name (case ignored)"},
      // zipfile and unzip take the comment's record for the end and see no
      // entry; 7z finds the entry.
      {"a comment that holds an end record", "comment_holding_an_end_record.zip",
       "the archive's comment holds another end record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = scratch(dir);
    write_file(root + "/A.TXT", "a\r\n");
    const std::string archive = root + "/NEWS.ZIP";
    fs::copy_file(std::string(PKZIP_TESTDATA_DIR "/") + c.file, archive);
    const std::optional<std::string> before = read_file(archive);
    const Ended ended = pkzip(root, {"NEWS", "-A", "A.TXT"});
    EXPECT_EQ(ended.status, 2) << ended;
    EXPECT_EQ(ended.err, "pkzip: " + archive + ": not a ZIP archive, or damaged: " + c.reason +
                             " (archive left unchanged)\r\n");
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(read_file(archive), before);
    EXPECT_EQ(temporaries(root), kNone);
  }
}

// A zip64 archive, by zipfile or by Info-ZIP, is updated keeping every
// entry byte for byte; where the entries are too many for the plain end
// record, the new archive has zip64 end records too.
TEST(PkzipHostile, AZip64OldArchiveKeepsItsEntries) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root, const std::string& archive)> make;
    std::size_t entries;  // before the run
    bool many;            // more than 65,535 entries
  };
  const Case cases[] = {
      {"entries with zip64 sizes, by zipfile",
       [](const std::string&, const std::string& archive) {
         python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    with z.open('OLD1.TXT', 'w', force_zip64=True) as f:
        f.write(b'old one\r\n' * 100)
    with z.open('OLD2.TXT', 'w', force_zip64=True) as f:
        f.write(b'two')
    z.comment = b'zip64'
)",
                {archive});
       },
       2, false},
      {"more entries than the plain end record counts, by zipfile",
       [](const std::string&, const std::string& archive) {
         python(R"(
import io, sys, zipfile
made = io.BytesIO()  # a file's seeks and writes for each entry cost more
with zipfile.ZipFile(made, 'w') as z:
    for k in range(70000):
        z.writestr('E%05d.TXT' % k, b'%d' % k)
open(sys.argv[1], 'wb').write(made.getvalue())
)",
                {archive});
       },
       70000, true},
      {"Info-ZIP's zip -fz",
       [](const std::string& root, const std::string& archive) {
         write_file(root + "/OLD/ONE.TXT", "one\r\n");
         write_file(root + "/OLD/TWO.TXT", std::string(3000, 't'));
         EXPECT_EQ(run({ZIP_PATH, "-q", "-j", "-fz", archive, root + "/OLD/ONE.TXT",
                        root + "/OLD/TWO.TXT"})
                       .status,
                   0);
       },
       2, false},
      {"Info-ZIP's zip -fz from standard input",
       [](const std::string& root, const std::string& archive) {
         Launch options = in(root, "streamed\r\n");
         EXPECT_EQ(run({ZIP_PATH, "-q", "-fz", archive, "-"}, options).status, 0);
       },
       1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = scratch(dir);
    write_file(root + "/NEW.TXT", "new\r\n");
    const std::string archive = root + "/NEWS.ZIP";
    c.make(root, archive);
    // The raw entries and the readers' listing of one archive, read side
    // by side: each takes a second or two over 70,000 entries.
    const auto raw = [&](Child& reading) {
      const Ended ended = reading.finish();
      EXPECT_EQ(ended.status, 0) << ended;
      return lines_of(ended.out);
    };
    std::optional<Child> raw_read(std::in_place, launched({PYTHON3_PATH, "-c", kRaw, archive}));
    const std::vector<std::string> listed_before = lines_of(listing(archive));
    const std::vector<std::string> raw_before = raw(*raw_read);
    ASSERT_EQ(raw_before.size(), c.entries + 1);

    const Ended ended = pkzip(root, {"NEWS", "-A", "NEW.TXT"});
    EXPECT_EQ(ended.status, 0) << ended;
    EXPECT_EQ(ended.out, "Adding NEW.TXT  stored 0%\r\n");
    raw_read.emplace(launched({PYTHON3_PATH, "-c", kRaw, archive}));
    const std::vector<std::string> listed_after = lines_of(checked_listing(archive));
    const std::vector<std::string> raw_after = raw(*raw_read);
    ASSERT_EQ(raw_after.size(), raw_before.size() + 1);
    EXPECT_TRUE(std::equal(raw_before.begin(), raw_before.end(), raw_after.begin()))
        << "an old entry changed";
    std::vector<std::string> expected = listed_before;
    expected.push_back(lines_of(entry_line({"NEW.TXT", "new\r\n"}))[0]);
    EXPECT_EQ(listed_after, expected);
    const std::string bytes = read_file(archive).value_or("");
    EXPECT_EQ(bytes.find(std::string("PK\x06\x06", 4)) != std::string::npos, c.many);
    EXPECT_EQ(temporaries(root), kNone);
  }
}

// ---------------------------------------------------------------------------
// What the binary needs.

// pkzip runs on a bare system: the C library, the C++ runtime, zlib and
// libdeflate, and nothing else (the sanitizers' runtimes in their build).
// zopfli is linked in, so that no missing or foreign libzopfli.so.1 can
// keep the archiver from starting.
TEST(PkzipHostile, LinksOnlyTheRuntimesAndItsCompressors) {
  std::vector<std::string> allowed = {"libc.so.6",     "libm.so.6", "libstdc++.so.6",
                                      "libgcc_s.so.1", "libz.so.1", "libdeflate.so.0",
                                      "ld-linux"};
  if (PKZIP_SANITIZED) {
    allowed.insert(allowed.end(), {"libasan.so", "libubsan.so", "libtsan.so"});
  }
  const auto is_allowed = [&](const std::string& library) {
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const std::string& a) { return library.starts_with(a); });
  };

  const Ended dynamic = run({READELF_PATH, "-d", PKZIP_BINARY});
  ASSERT_EQ(dynamic.status, 0) << dynamic;
  std::vector<std::string> needed;
  for (const std::string& line : lines_of(dynamic.out)) {
    const std::size_t open = line.find("(NEEDED)");
    const std::size_t from = line.find('[');
    const std::size_t to = line.find(']');
    if (open != std::string::npos && from != std::string::npos && to != std::string::npos) {
      needed.push_back(line.substr(from + 1, to - from - 1));
    }
  }
  for (const std::string& library : needed) EXPECT_TRUE(is_allowed(library)) << library;
  for (const char* library : {"libz.so.1", "libdeflate.so.0"}) {
    EXPECT_NE(std::find(needed.begin(), needed.end(), library), needed.end()) << library;
  }

  // And what those bring along, as the loader resolves them (a cross
  // build's own loader lists them, under emulation: the host's ldd reads
  // no foreign binary).
  std::vector<std::string> ldd = {LDD_PATH};
  if (*LDD_LIST_OPTION) ldd.push_back(LDD_LIST_OPTION);
  ldd.push_back(PKZIP_BINARY);
  const Ended loaded = run(ldd);
  ASSERT_EQ(loaded.status, 0) << loaded;
  for (const std::string& line : lines_of(loaded.out)) {
    std::istringstream words(line);
    std::string library;
    words >> library;
    // The vDSO, which qemu-user leaves unnamed, and the loader itself.
    if (library.starts_with("linux-vdso") || library.starts_with("(") ||
        library.find("ld-linux") != std::string::npos) {
      continue;
    }
    EXPECT_TRUE(is_allowed(library)) << line;
    EXPECT_EQ(line.find("not found"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tolvare

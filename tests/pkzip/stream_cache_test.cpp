// The stream cache, from outside: where it lives and when there is none, a
// cache entry damaged in every way met in the field (never reaching an
// archive, and replaced), a cache that cannot be made or written (the
// archive made all the same, status 0), the bound, runs sharing the cache
// at once while entries are spoilt under them, and a warm run's archive
// the same whatever the number of workers. Archives are read by Python's
// zipfile (with its test of every entry) and `unzip -t`.

#include "stream_cache.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "archiver_console.h"
#include "content_hash.h"
#include "entry_compression.h"
#include "pkzip_run.h"
#include "posix_archiver_files.h"
#include "python_zip.h"
#include "stream_perfecting.h"
#include "subprocess.h"

namespace tolvare {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using testing::Entries;
using testing::listing_of;
using testing::TempDir;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// An ANSI bulletin of some KB, different for each seed: the kind of file
// zopfli makes smaller than libdeflate does.
std::string bulletin(int seed) {
  std::mt19937 random(static_cast<unsigned>(seed));
  const char* words[] = {"board", "sysop", "callers", "upload", "door", "game", "the",
                         "night", "files", "message", "node",   "baud", "new",  "and"};
  std::string text = "\x1b[0m\x1b[2J\x1b[1;33;44m\xc9\xcd\xcd Bulletin " + std::to_string(seed);
  while (text.size() < 3000 + static_cast<std::size_t>(seed % 5) * 700) {
    text += "\x1b[0;3" + std::to_string(random() % 8) + "m ";
    for (int w = 0; w < 9; ++w) text += std::string(words[random() % 14]) + " ";
    text += "\r\n";
  }
  return text;
}

// Every three-letter sequence over eight letters once: libdeflate deflates
// it to a stream whose distance code is empty.
std::string without_repeats() {
  std::string text;
  std::vector<int> a(25, 0);
  std::function<void(int, int)> build = [&](int t, int p) {
    if (t > 3) {
      if (3 % p == 0) {
        for (int j = 1; j <= p; ++j) text += static_cast<char>('a' + a[j]);
      }
      return;
    }
    a[t] = a[t - p];
    build(t + 1, p);
    for (int j = a[t - p] + 1; j < 8; ++j) {
      a[t] = j;
      build(t + 1, t);
    }
  };
  build(1, 1);
  return text;
}

const Entries kFiles = {{"BULLET1.CLR", bulletin(1)},
                        {"BULLET2.CLR", bulletin(2)},
                        {"BULLET3.BBS", bulletin(3)},
                        {"LETTERS.TXT", without_repeats()},
                        {"MENU.BBS", "menu\r\n"}};

struct Board {
  TempDir dir;
  std::string root = fs::canonical(dir.path()).string();
  std::string cache = root + "/cache";  // XDG_CACHE_HOME
  std::string streams = cache + "/tolvare/streams";

  explicit Board(const Entries& files = kFiles) {
    for (const auto& [name, bytes] : files) testing::write_file(root + "/in/" + name, bytes);
  }
  std::string entry_of(const std::string& bytes) const {
    return streams + "/" + to_hex(sha256(bytes_of(bytes)));
  }
  std::vector<std::string> env(const std::vector<std::string>& set) const {
    std::vector<std::string> env = testing::environment_without({"XDG_CACHE_HOME", "HOME"});
    env.insert(env.end(), set.begin(), set.end());
    return env;
  }
  std::vector<std::string> cached_env() const { return env({"XDG_CACHE_HOME=" + cache}); }
  // pkzip on all the files into a new ARCHIVE.
  testing::ProcessResult pack(const std::string& archive, const std::vector<std::string>& env) {
    fs::remove(root + "/" + archive);
    testing::ProcessOptions options;
    options.cwd = root;
    options.env = env;
    return testing::run_process({PKZIP_BINARY, archive, "-A", "in/*.*"}, options);
  }
  std::string pack_cached(const std::string& archive = "OUT.ZIP") {
    const testing::ProcessResult result = pack(archive, cached_env());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return root + "/" + archive;
  }
};

// What every archive of kFiles must hold, in pkzip's order of the names.
std::string expected_listing(const Entries& files = kFiles) {
  Entries sorted = files;
  std::sort(sorted.begin(), sorted.end());
  return listing_of("", sorted);
}

void expect_sound(const std::string& archive, const Entries& files = kFiles) {
  EXPECT_EQ(testing::zip_listing(archive), expected_listing(files)) << archive;
  EXPECT_TRUE(testing::unzip_accepts(archive)) << archive;
}

// The directories and files under `root`, relative to it.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.insert(fs::relative(entry.path(), root).string());
  }
  return names;
}

TEST(StreamCache, LivesWhereTheEnvironmentSaysOrNowhere) {
  struct Case {
    const char* name;
    std::vector<std::string> env;  // {root} stands for the board's directory
    const char* streams;           // where the entries go; nullptr: no cache
  };
  const Case cases[] = {
      {"XDG_CACHE_HOME", {"XDG_CACHE_HOME={root}/xdg", "HOME={root}/home"}, "xdg/tolvare/streams"},
      {"HOME alone", {"HOME={root}/home"}, "home/.cache/tolvare/streams"},
      {"a relative XDG_CACHE_HOME counts as none",
       {"XDG_CACHE_HOME=xdg", "HOME={root}/home"},
       "home/.cache/tolvare/streams"},
      {"an empty XDG_CACHE_HOME counts as none",
       {"XDG_CACHE_HOME=", "HOME={root}/home"},
       "home/.cache/tolvare/streams"},
      {"a link to elsewhere is followed", {"XDG_CACHE_HOME={root}/link"}, "there/tolvare/streams"},
      {"neither", {}, nullptr},
      {"a relative XDG_CACHE_HOME alone", {"XDG_CACHE_HOME=xdg"}, nullptr},
      {"relative ones both", {"XDG_CACHE_HOME=xdg", "HOME=home"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    fs::create_directories(board.root + "/home");
    fs::create_directories(board.root + "/there");
    fs::create_directory_symlink(board.root + "/there", board.root + "/link");
    std::vector<std::string> env;
    for (std::string setting : c.env) {
      const std::size_t at = setting.find("{root}");
      if (at != std::string::npos) setting.replace(at, 6, board.root);
      env.push_back(setting);
    }
    const std::set<std::string> before = tree(board.root);
    const testing::ProcessResult result = board.pack("OUT.ZIP", board.env(env));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    expect_sound(board.root + "/OUT.ZIP");
    std::set<std::string> made;
    for (const std::string& name : tree(board.root)) {
      if (before.count(name) == 0 && name != "OUT.ZIP") made.insert(name);
    }
    if (c.streams == nullptr) {
      EXPECT_EQ(made, std::set<std::string>{});
      continue;
    }
    // One entry for each file that deflates: all but the menu; and the
    // stamp of the trim.
    std::size_t entries = 0;
    for (const std::string& name : made) {
      if (name.starts_with(std::string(c.streams) + "/") && !name.ends_with("/.trimmed")) {
        ++entries;
      }
    }
    EXPECT_EQ(entries, kFiles.size() - 1);
  }
}

// An entry with a good header whose stream is `stream`.
void write_entry(const std::string& path, const std::string& bytes, const Bytes& stream,
                 unsigned stage = kFreshStage) {
  const Bytes content = bytes_of(bytes);
  testing::write_file(
      path, text_of(encode_cache_entry(sha256(content), content, CachedStream{stream, stage})));
}

Bytes libdeflate_stream(const std::string& bytes) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(12);
  Bytes stream(bytes.size() + 64);
  stream.resize(
      libdeflate_deflate_compress(c, bytes.data(), bytes.size(), stream.data(), stream.size()));
  libdeflate_free_compressor(c);
  return stream;
}

TEST(StreamCache, DamagedEntryNeverReachesAnArchiveAndIsReplaced) {
  const std::string& victim = kFiles[0].second;
  const std::string& other = kFiles[1].second;
  const std::string& letters = kFiles[3].second;
  struct Case {
    const char* name;
    const std::string* file;  // whose entry is spoilt
    std::function<void(const Board&, const std::string& path)> spoil;
    bool replaced = true;  // a regular, sound entry is there afterwards
  };
  const auto flip = [](std::size_t from_end) {
    return [from_end](const Board&, const std::string& path) {
      std::string entry = *testing::read_file(path);
      entry[entry.size() - from_end] ^= 0x10;
      testing::write_file(path, entry);
    };
  };
  const Case cases[] = {
      {"a bit flipped in the stream", &victim, flip(20)},
      {"a bit flipped in the header", &victim,
       [](const Board&, const std::string& path) {
         std::string entry = *testing::read_file(path);
         entry[53] ^= 0x01;  // the stage
         testing::write_file(path, entry);
       }},
      {"truncated", &victim,
       [](const Board&, const std::string& path) {
         fs::resize_file(path, fs::file_size(path) / 2);
       }},
      {"empty", &victim, [](const Board&, const std::string& path) { fs::resize_file(path, 0); }},
      {"another file's entry under this key", &victim,
       [&](const Board& board, const std::string& path) {
         fs::copy_file(board.entry_of(other), path, fs::copy_options::overwrite_existing);
       }},
      {"a sound header over another file's stream", &victim,
       [&](const Board&, const std::string& path) {
         write_entry(path, victim, libdeflate_stream(other));
       }},
      {"the right bytes, perfected, plus a byte after the stream", &victim,
       [&](const Board&, const std::string& path) {
         Bytes stream = perfected_stream(bytes_of(victim));
         stream.push_back(0);
         write_entry(path, victim, stream, kPerfectStage);
       }},
      {"the right bytes in a stream with an empty distance code", &letters,
       [&](const Board&, const std::string& path) {
         const Bytes stream = libdeflate_stream(letters);
         ASSERT_EQ(inspect_deflate_stream(stream), DeflateShape::kEmptyDistanceCode);
         write_entry(path, letters, stream, kPerfectStage);
       }},
      {"a stored block that is longer than the file", &victim,
       [&](const Board&, const std::string& path) {
         Bytes stream = {1, static_cast<unsigned char>(victim.size()),
                         static_cast<unsigned char>(victim.size() >> 8),
                         static_cast<unsigned char>(~victim.size()),
                         static_cast<unsigned char>(~victim.size() >> 8)};
         stream.insert(stream.end(), victim.begin(), victim.end());
         write_entry(path, victim, stream, kPerfectStage);
       }},
      {"a link to another file's entry", &victim,
       [&](const Board& board, const std::string& path) {
         fs::remove(path);
         fs::create_symlink(board.entry_of(other), path);
       }},
      {"a FIFO", &victim,
       [](const Board&, const std::string& path) {
         fs::remove(path);
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
       }},
      {"a directory", &victim,
       [](const Board&, const std::string& path) {
         fs::remove(path);
         fs::create_directories(path + "/x");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    const std::optional<std::string> cold = testing::read_file(board.pack_cached("COLD.ZIP"));
    const std::string path = board.entry_of(*c.file);
    ASSERT_TRUE(fs::is_regular_file(path));
    c.spoil(board, path);
    const std::string archive = board.pack_cached("NEXT.ZIP");
    expect_sound(archive);
    // Nothing perfected meanwhile: the spoilt file went in with a new
    // stream, the others with their cached ones, all as in the cold run.
    EXPECT_EQ(testing::read_file(archive), cold);
    if (!c.replaced) continue;
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    const Bytes content = bytes_of(*c.file);
    const std::optional<std::string> entry = testing::read_file(path);
    const std::optional<CachedStream> decoded =
        decode_cache_entry(bytes_of(*entry), sha256(content), content);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(stream_proves_itself(decoded->stream, content));
  }
}

TEST(StreamCache, ACacheThatCannotBeMadeIsNotUsed) {
  struct Case {
    const char* name;
    std::function<void(const Board&)> set_up;
    const char* cache = "/cache";  // XDG_CACHE_HOME, under the board
  };
  const Case cases[] = {
      {"XDG_CACHE_HOME is a file",
       [](const Board& b) { testing::write_file(b.cache, "not a directory"); }},
      {"a file where tolvare should be",
       [](const Board& b) { testing::write_file(b.cache + "/tolvare", "x"); }},
      {"a file where the entries should be",
       [](const Board& b) { testing::write_file(b.streams, "x"); }},
      {"a dangling link where tolvare should be",
       [](const Board& b) {
         fs::create_directories(b.cache);
         fs::create_symlink(b.root + "/nowhere", b.cache + "/tolvare");
       }},
      {"XDG_CACHE_HOME under a missing directory", [](const Board&) {}, "/gone/cache"},
      {"XDG_CACHE_HOME under a file", [](const Board& b) { testing::write_file(b.cache, "x"); },
       "/cache/below"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    c.set_up(board);
    const std::set<std::string> before = tree(board.root);
    const testing::ProcessResult result =
        board.pack("OUT.ZIP", board.env({"XDG_CACHE_HOME=" + board.root + c.cache}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    expect_sound(board.root + "/OUT.ZIP");
    std::set<std::string> after = tree(board.root);
    after.erase("OUT.ZIP");
    EXPECT_EQ(after, before);
  }
}

class NullConsole : public ArchiverConsole {
 public:
  void out_line(std::string_view) override {}
  void err_line(std::string_view line) override { err.emplace_back(line); }
  bool input_is_terminal() override { return false; }
  int read_input(char*, std::size_t, std::size_t& got) override {
    got = 0;
    return 0;
  }
  std::vector<std::string> err;
};

// The real file system, with the cache's environment given, and chosen
// cache calls failing.
class CacheFiles : public PosixArchiverFiles {
 public:
  explicit CacheFiles(std::string cache) : cache_(std::move(cache)) {}
  int make_directory_error = 0;
  int replace_error = 0;
  int read_error = 0;
  int list_error = 0;
  std::atomic<int> replaces = 0;

  std::optional<std::string> environment_variable(const std::string& name) override {
    if (name == "XDG_CACHE_HOME") return cache_;
    return std::nullopt;
  }
  int open_subdirectory(int dir, const std::string& name, int& sub) override {
    sub = -1;
    return make_directory_error ? make_directory_error
                                : PosixArchiverFiles::open_subdirectory(dir, name, sub);
  }
  int replace_file(int dir, const std::string& name,
                   std::span<const unsigned char> bytes) override {
    ++replaces;
    return replace_error ? replace_error : PosixArchiverFiles::replace_file(dir, name, bytes);
  }
  int read_small_file(int dir, const std::string& name, std::size_t limit, Bytes& bytes,
                      std::int64_t& mtime_ns) override {
    return read_error ? read_error
                      : PosixArchiverFiles::read_small_file(dir, name, limit, bytes, mtime_ns);
  }
  int list_timed(int dir, std::vector<TimedEntry>& entries) override {
    return list_error ? list_error : PosixArchiverFiles::list_timed(dir, entries);
  }

 private:
  std::string cache_;
};

int pack_in_process(Board& board, CacheFiles& files, const std::string& archive,
                    unsigned workers = 0) {
  fs::remove(board.root + "/" + archive);
  NullConsole console;
  const int status = run_pkzip({board.root + "/" + archive, "-A", board.root + "/in/*.*"}, files,
                               console, kWholeFileLimit, workers);
  EXPECT_EQ(console.err, std::vector<std::string>{});
  return status;
}

TEST(StreamCache, ACacheThatCannotBeWrittenOrReadCostsNothingButItself) {
  struct Case {
    const char* name;
    std::function<void(CacheFiles&)> fault;
  };
  const Case cases[] = {
      {"the disk is full", [](CacheFiles& f) { f.replace_error = ENOSPC; }},
      {"a read-only file system", [](CacheFiles& f) { f.replace_error = EROFS; }},
      {"no permission to write", [](CacheFiles& f) { f.replace_error = EACCES; }},
      {"no permission to make it", [](CacheFiles& f) { f.make_directory_error = EACCES; }},
      {"entries cannot be read", [](CacheFiles& f) { f.read_error = EIO; }},
      {"it cannot be listed", [](CacheFiles& f) { f.list_error = EIO; }},
  };
  Entries many = kFiles;
  for (int i = 30; i < 60; ++i)
    many.push_back({"BULLET" + std::to_string(i) + ".BBS", bulletin(i)});
  constexpr unsigned kWorkers = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(many);
    for (int night = 0; night < 3; ++night) {
      CacheFiles files(board.cache);
      c.fault(files);
      ASSERT_EQ(pack_in_process(board, files, "OUT.ZIP", kWorkers), 0);
      expect_sound(board.root + "/OUT.ZIP", many);
      // A cache that cannot be written is not tried again for every file:
      // only the workers' writes already under way when the first failed.
      if (files.replace_error != 0) {
        EXPECT_LE(files.replaces.load(), static_cast<int>(kWorkers));
      }
    }
  }
}

// A user that is not the one running the tests (who is root in CI, and
// may give files away).
constexpr uid_t kStranger = 54321;

bool can_give_away() { return geteuid() == 0; }

void give_away(const std::string& path) {
  ASSERT_EQ(lchown(path.c_str(), kStranger, kStranger), 0) << path << ": " << std::strerror(errno);
}

// Every name under `root` with what it is: the bytes of a file, the target
// of a link, the mode and owner of each.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> state;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    const std::string path = it->path().string();
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;
    std::string what = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + " ";
    if (S_ISLNK(info.st_mode)) what += fs::read_symlink(path).string();
    if (S_ISREG(info.st_mode)) what += testing::read_file(path).value_or("?");
    state[fs::relative(path, root).string()] = what;
  }
  return state;
}

TEST(StreamCache, TrimDropsTheLeastRecentlyUsedFirstAndStaysWithinItsBound) {
  TempDir dir;
  const std::string home = dir.path() + "/home";
  const std::string streams = home + "/tolvare/streams";
  const std::string outside = dir.path() + "/outside";
  CacheFiles files(home);
  // Room for three entries of one 4 KiB block each.
  std::unique_ptr<StreamCache> cache = StreamCache::open_in(files, home, 3 * 4096);
  ASSERT_NE(cache, nullptr);
  std::vector<std::string> contents;
  for (int i = 0; i < 6; ++i) contents.push_back(bulletin(10 + i));
  const auto name_of = [&](int i) { return to_hex(sha256(bytes_of(contents[i]))); };
  const auto days_ago = [](const std::string& path, int days) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= days * 24 * 3600;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  for (int i = 0; i < 6; ++i) {
    const Bytes content = bytes_of(contents[i]);
    cache->store(sha256(content), content, CachedStream{libdeflate_stream(contents[i])});
    // Stored a day apart, the first the oldest, none in the last nights.
    days_ago(streams + "/" + name_of(i), 10 - i);
  }
  // A use of an entry older than an hour makes it the most recent.
  const Bytes first = bytes_of(contents[0]);
  ASSERT_TRUE(cache->find(sha256(first), first, stream_proves_itself).has_value());
  // What is not the cache's own stays, however old: a file of another
  // name, and entries that are links (to a file outside, to a directory
  // outside) or directories; and with a stranger, entries and a temporary
  // file of theirs. A stale temporary file goes, a fresh one (a run
  // writing it now) stays.
  const std::string key_like = std::string(63, 'a');
  testing::write_file(streams + "/NOTES.TXT", "mine");
  testing::write_file(outside + "/victim", "not the cache's");
  fs::create_symlink(outside + "/victim", streams + "/" + key_like + "1");
  fs::create_directory_symlink(outside, streams + "/" + key_like + "2");
  fs::create_directories(streams + "/" + key_like + "3");
  testing::write_file(streams + "/.tmp-old123", "killed run");
  testing::write_file(streams + "/.tmp-new123", "writing");
  std::set<std::string> expected = {name_of(0),     name_of(4),     name_of(5),     "NOTES.TXT",
                                    key_like + "1", key_like + "2", key_like + "3", ".tmp-new123"};
  if (can_give_away()) {
    testing::write_file(streams + "/" + key_like + "4",
                        *testing::read_file(streams + "/" + name_of(1)));
    testing::write_file(streams + "/.tmp-theirs", "a stranger's");
    for (const char* name : {"4"}) give_away(streams + "/" + key_like + name);
    give_away(streams + "/.tmp-theirs");
    expected.insert({key_like + "4", ".tmp-theirs"});
  }
  for (const auto& entry : fs::directory_iterator(streams)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != 64 || name.starts_with(key_like)) days_ago(entry.path().string(), 30);
  }
  days_ago(streams + "/.tmp-new123", 0);
  const std::map<std::string, std::string> outside_before = snapshot(outside);

  const auto left = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(streams)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  cache->trim();
  expected.insert(".trimmed");  // when it trimmed
  EXPECT_EQ(left(), expected);
  EXPECT_EQ(snapshot(outside), outside_before);

  // The bound follows the board: the entries the last nights used stay,
  // however many more than the bound given, with room as large again for
  // others, the oldest of which go first.
  std::vector<std::string> old_ones;
  for (int i = 0; i < 16; ++i) {
    const Bytes content = bytes_of(bulletin(100 + i));
    cache->store(sha256(content), content, CachedStream{libdeflate_stream(bulletin(100 + i))});
    const std::string name = to_hex(sha256(content));
    days_ago(streams + "/" + name, i < 8 ? 1 : 12 + i);
    expected.insert(name);
    if (i >= 8) old_ones.push_back(name);
  }
  // One trim serves a night's job: the next call's does nothing.
  cache->trim();
  EXPECT_EQ(left(), expected);
  fs::remove(streams + "/.trimmed");
  cache->trim();
  // 9 recent entries make room for 18: of the 19, the oldest goes.
  expected.erase(old_ones.back());
  EXPECT_EQ(left(), expected);
}

// The cache's directories are checked as ssh checks ~/.ssh: a link to a
// directory of a stranger's (the attack on a shared XDG_CACHE_HOME), a
// directory writable by others, one owned by a stranger. Such a cache is
// not used: the run makes its archive, says nothing, and neither writes
// nor removes a thing anywhere, however many nights it runs and however
// stale the files it could have taken for its own.
TEST(StreamCache, ACacheDirectoryThatFailsTheChecksIsNotUsed) {
  struct Case {
    const char* name;
    // Given the board, XDG_CACHE_HOME and a stranger's directory.
    std::function<void(const Board&, const std::string& theirs)> set_up;
    bool needs_root = false;
  };
  const auto linked = [](const char* part) {
    return [part](const Board& b, const std::string& theirs) {
      fs::create_directories(b.cache + "/tolvare");
      if (std::string(part) == "tolvare") fs::remove(b.cache + "/tolvare");
      fs::create_directory_symlink(theirs, b.cache + "/" + part);
    };
  };
  const auto with_mode = [](const char* part, fs::perms perms) {
    return [part, perms](const Board& b, const std::string&) {
      fs::create_directories(b.streams);
      fs::permissions(b.cache + "/" + part, perms);
    };
  };
  const auto owned_by_stranger = [](const char* part) {
    return [part](const Board& b, const std::string&) {
      fs::create_directories(b.streams);
      give_away(b.cache + "/" + part);
    };
  };
  const Case cases[] = {
      {"tolvare a link to a stranger's directory", linked("tolvare")},
      {"streams a link to a stranger's directory", linked("tolvare/streams")},
      {"tolvare writable by all", with_mode("tolvare", fs::perms::all)},
      {"streams writable by its group", with_mode("tolvare/streams", fs::perms(0770))},
      {"tolvare owned by a stranger", owned_by_stranger("tolvare"), true},
      {"streams owned by a stranger", owned_by_stranger("tolvare/streams"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !can_give_away()) continue;
    Board board;
    // The stranger's directory holds what a trim would take for stale
    // entries and temporary files of a cache, and one of the board's
    // entries, as it would if they had copied it there.
    const std::string theirs = board.root + "/theirs";
    const std::string old_name = std::string(64, 'b');
    testing::write_file(theirs + "/" + old_name, std::string(200000, 'x'));
    testing::write_file(theirs + "/.tmp-abcdef", "theirs");
    write_entry(theirs + "/" + to_hex(sha256(bytes_of(kFiles[0].second))), kFiles[0].second,
                libdeflate_stream(kFiles[0].second));
    fs::last_write_time(theirs + "/" + old_name,
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    fs::last_write_time(theirs + "/.tmp-abcdef",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    if (can_give_away()) {
      for (const auto& entry : fs::directory_iterator(theirs)) give_away(entry.path().string());
      give_away(theirs);
    }
    c.set_up(board, theirs);
    const std::map<std::string, std::string> before = snapshot(board.root);
    for (int night = 0; night < 3; ++night) {
      const std::string archive = board.pack_cached();
      expect_sound(archive);
      std::map<std::string, std::string> after = snapshot(board.root);
      after.erase("OUT.ZIP");
      EXPECT_EQ(after, before) << night;
    }
  }
}

// The cache root itself is the user's choice: a directory shared as /tmp
// is (a stranger's, writable by all, with the sticky bit), or a link to
// one, holds a sound cache that is used.
TEST(StreamCache, ASharedCacheRootHoldsACacheOfTheUsersOwn) {
  Board board;
  fs::create_directories(board.cache);
  fs::permissions(board.cache, fs::perms(01777));
  if (can_give_away()) give_away(board.cache);
  const std::string cold = *testing::read_file(board.pack_cached("COLD.ZIP"));
  ASSERT_TRUE(fs::is_regular_file(board.entry_of(kFiles[0].second)));
  struct stat info;
  ASSERT_EQ(stat((board.cache + "/tolvare").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The next night perfects what it found there.
  const std::string next = *testing::read_file(board.pack_cached("NEXT.ZIP"));
  expect_sound(board.root + "/NEXT.ZIP");
  const std::optional<CachedStream> entry =
      decode_cache_entry(bytes_of(*testing::read_file(board.entry_of(kFiles[0].second))),
                         sha256(bytes_of(kFiles[0].second)), bytes_of(kFiles[0].second));
  ASSERT_TRUE(entry.has_value());
  EXPECT_GT(entry->stage, kFreshStage);
}

TEST(StreamCache, RunsSharingItAtOnceWhileEntriesAreSpoiltMakeSoundArchives) {
  Board board;
  std::atomic<bool> done = false;
  // Spoils, removes and truncates entries as fast as it can.
  std::thread vandal([&] {
    std::mt19937 random(3);
    while (!done.load()) {
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(board.streams, ignored)) {
        const std::string path = entry.path().string();
        switch (random() % 4) {
          case 0:
            fs::remove(path, ignored);
            break;
          case 1:
            fs::resize_file(path, random() % 200, ignored);
            break;
          case 2: {
            std::optional<std::string> bytes = testing::read_file(path);
            if (bytes && !bytes->empty()) {
              (*bytes)[random() % bytes->size()] ^= 0x04;
              testing::write_file(path, *bytes);
            }
            break;
          }
          default:
            break;  // left alone, so that some runs find it sound
        }
      }
    }
  });
  for (int night = 0; night < 4; ++night) {
    testing::ProcessResult results[3];
    std::vector<std::thread> runs;
    for (int k = 0; k < 3; ++k) {
      runs.emplace_back([&, k] {
        testing::ProcessOptions options;
        options.cwd = board.root;
        options.env = board.cached_env();
        results[k] = testing::run_process(
            {PKZIP_BINARY, "RUN" + std::to_string(k) + "N" + std::to_string(night), "-A", "in/*.*"},
            options);
      });
    }
    for (std::thread& run : runs) run.join();
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(results[k].status, 0) << results[k].err;
      expect_sound(board.root + "/RUN" + std::to_string(k) + "N" + std::to_string(night) + ".ZIP");
    }
  }
  done = true;
  vandal.join();
}

// Starts pkzip without waiting for it, its standard streams on /dev/null.
pid_t start_pkzip(const std::string& directory, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& env) {
  std::vector<std::string> strings = {PKZIP_BINARY};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environment = env;
  std::vector<char*> argv, envp;
  for (std::string& a : strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  for (int s : {SIGHUP, SIGINT, SIGTERM}) signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  if (chdir(directory.c_str()) != 0) _exit(126);
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

std::uint64_t inode_of(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

bool temporary_in(const std::string& directory) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(directory, ignored)) {
    if (entry.path().filename().string().starts_with(".tmp-")) return true;
  }
  return false;
}

// A run ended by a signal while it perfects, after its archive is in
// place, or while it writes cache entries, leaves a sound archive behind
// it, and the next run makes a sound one from what it left in the cache.
TEST(StreamCache, ASignalWhileTheCacheIsWrittenLeavesSoundArchives) {
  Entries files = kFiles;
  for (int i = 20; i < 80; ++i) {
    files.push_back({"BULLET" + std::to_string(i) + ".CLR", bulletin(i) + bulletin(i + 100)});
  }
  struct Case {
    const char* name;
    int signal;
    bool cold;  // the first night; else the second, once its archive is in place
  };
  const Case cases[] = {
      {"SIGTERM while perfecting", SIGTERM, false},
      {"SIGKILL while perfecting", SIGKILL, false},
      {"SIGKILL while entries are written", SIGKILL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(files);
    const std::string archive = board.root + "/OUT.ZIP";
    if (!c.cold) board.pack_cached();
    const std::uint64_t before = inode_of(archive);
    const pid_t pid = start_pkzip(board.root, {"OUT.ZIP", "-A", "in/*.*"}, board.cached_env());
    ASSERT_GT(pid, 0);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < give_up) {
      const bool moment = c.cold ? temporary_in(board.streams) : inode_of(archive) != before;
      if (moment) break;
      ended = waitpid(pid, &status, WNOHANG) == pid;
      usleep(200);
    }
    if (!ended) {
      kill(pid, c.signal);
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    // Ended by the signal, or done before it came: never a failure status.
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    if (!c.cold || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) expect_sound(archive, files);
    board.pack_cached();
    expect_sound(archive, files);
    board.pack_cached();
    expect_sound(archive, files);
  }
}

void copy_tree(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

TEST(StreamCache, AWarmArchiveIsTheSameWhateverTheNumberOfWorkers) {
  Entries files = kFiles;
  for (int i = 4; i < 14; ++i)
    files.push_back({"BULLET" + std::to_string(i) + ".CLR", bulletin(i)});
  Board board(files);
  {
    CacheFiles cold(board.cache);
    ASSERT_EQ(pack_in_process(board, cold, "COLD.ZIP", 1), 0);
  }
  const std::optional<std::string> cold = testing::read_file(board.root + "/COLD.ZIP");
  // Half the files perfected, as a run cut short by its budget leaves them.
  for (std::size_t i = 0; i < files.size(); i += 2) {
    const Bytes content = bytes_of(files[i].second);
    const Bytes stream = perfected_stream(content);
    if (stream.empty() || stream.size() >= content.size()) continue;
    write_entry(board.entry_of(files[i].second), files[i].second, stream, kPerfectStage);
  }
  const std::string snapshot = board.root + "/snapshot";
  copy_tree(board.cache, snapshot);

  std::optional<std::string> first;
  for (unsigned workers : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    copy_tree(snapshot, board.cache);
    CacheFiles warm(board.cache);
    ASSERT_EQ(pack_in_process(board, warm, "WARM.ZIP", workers), 0);
    const std::string archive = board.root + "/WARM.ZIP";
    expect_sound(archive, files);
    const std::optional<std::string> bytes = testing::read_file(archive);
    if (!first) first = bytes;
    EXPECT_EQ(bytes, first);
  }
  // The perfected streams went in, and nothing else changed.
  EXPECT_LT(first->size(), cold->size());
  EXPECT_EQ(testing::zip_headers(board.root + "/WARM.ZIP"),
            testing::zip_headers(board.root + "/COLD.ZIP"));
}

TEST(StreamCache, WhatANightPerfectsGoesInFromTheNextAndTheThirdNightIsAtTheBest) {
  const std::string text = bulletin(7) + bulletin(8) + bulletin(9);
  const Bytes content = bytes_of(text);
  const Bytes fresh = deflate_portably(content, content.size(), kFirstLevel);
  const Bytes strongest = deflate_portably(content, content.size(), kStrongestLevel);
  ASSERT_LT(strongest.size(), fresh.size());
  const Bytes once = perfected_stream(content, kFirstIterations);
  const Bytes best = perfected_stream(content, final_iterations(content.size()));
  ASSERT_LT(best.size(), std::min(once.size(), strongest.size()))
      << "the sample no longer shows what the last rung gains";
  Board board({{"BULLET7.CLR", text}});
  std::vector<std::uintmax_t> sizes;
  std::vector<std::size_t> cached_sizes;
  std::vector<unsigned> stages;
  for (int night = 0; night < 4; ++night) {
    const std::string archive = board.pack_cached("OUT" + std::to_string(night) + ".ZIP");
    expect_sound(archive, {{"BULLET7.CLR", text}});
    sizes.push_back(fs::file_size(archive));
    const std::optional<CachedStream> cached = decode_cache_entry(
        bytes_of(*testing::read_file(board.entry_of(text))), sha256(content), content);
    ASSERT_TRUE(cached.has_value());
    cached_sizes.push_back(cached->stream.size());
    stages.push_back(cached->stage);
  }
  // The first night caches libdeflate's quick stream; each night after puts in
  // what the night before left in the cache. A board this small goes
  // straight to the last rung on the second night.
  EXPECT_EQ(cached_sizes[0], fresh.size());
  for (int night = 1; night < 4; ++night) {
    EXPECT_EQ(sizes[0] - sizes[night], fresh.size() - cached_sizes[night - 1]) << night;
  }
  EXPECT_EQ(stages,
            (std::vector<unsigned>{kFreshStage, kPerfectStage, kPerfectStage, kPerfectStage}));
  EXPECT_EQ(cached_sizes[1], std::min({fresh.size(), strongest.size(), best.size()}));
  EXPECT_EQ(cached_sizes[3], cached_sizes[1]);
}

// A stream that an earlier night took to the rung between goes to the last
// one, and no further.
TEST(StreamCache, AStreamPerfectedOnceGoesToTheLastRung) {
  const std::string text = bulletin(10) + bulletin(11);
  const Bytes content = bytes_of(text);
  const Bytes once = perfected_stream(content, kFirstIterations);
  const Bytes best = perfected_stream(content, final_iterations(content.size()));
  ASSERT_LT(best.size(), once.size()) << "the sample no longer shows what the last rung gains";
  Board board({{"BULLET10.CLR", text}});
  board.pack_cached("COLD.ZIP");
  write_entry(board.entry_of(text), text, once, kPerfectedOnce);
  for (int night = 1; night < 3; ++night) {
    const std::string archive = board.pack_cached("OUT" + std::to_string(night) + ".ZIP");
    expect_sound(archive, {{"BULLET10.CLR", text}});
    const std::optional<CachedStream> cached = decode_cache_entry(
        bytes_of(*testing::read_file(board.entry_of(text))), sha256(content), content);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->stage, kPerfectStage) << night;
    EXPECT_EQ(cached->stream, best) << night;
  }
}

}  // namespace
}  // namespace tolvare

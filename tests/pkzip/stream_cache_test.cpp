// The stream cache, from outside: where it lives and when there is none,
// its key, a pack damaged in every way met in the field (never reaching an
// archive, and replaced), a cache that cannot be made or written (the
// archive made all the same, status 0), the trim and the bound, runs
// sharing the cache at once (while packs are spoilt under them, and on a
// settled cache, where they make the same archive and write nothing), a
// kill between writing a pack and putting it in place, and a warm run's
// archive the same whatever the number of workers. Archives are read by
// Python's zipfile (with its test of every entry) and `unzip -t`.

#include "stream_cache.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
extern "C" {
#include <zopfli/deflate.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "archiver_console.h"
#include "content_hash.h"
#include "entry_compression.h"
#include "faulty_archiver_system.h"
#include "hostile_start.h"
#include "pkzip_run.h"
#include "posix_archiver_system.h"
#include "python_zip.h"
#include "stepped_cpu_clock.h"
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

// An ANSI bulletin of at least `size` bytes, different for each seed.
std::string bulletin(int seed, std::size_t size) {
  std::mt19937 random(static_cast<unsigned>(seed));
  const char* words[] = {"board", "sysop", "callers", "upload", "door", "game", "the",
                         "night", "files", "message", "node",   "baud", "new",  "and"};
  std::string text = "\x1b[0m\x1b[2J\x1b[1;33;44m\xc9\xcd\xcd Bulletin " + std::to_string(seed);
  while (text.size() < size) {
    text += "\x1b[0;3" + std::to_string(random() % 8) + "m ";
    for (int w = 0; w < 9; ++w) text += std::string(words[random() % 14]) + " ";
    text += "\r\n";
  }
  return text;
}

// One of some KB: the kind of file zopfli makes smaller than libdeflate
// does.
std::string bulletin(int seed) {
  return bulletin(seed, 3000 + static_cast<std::size_t>(seed % 5) * 700);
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

// The same kinds of file, the bulletins of a few hundred bytes: for the
// cases whose nights perfect a file only so that its pack meets what the
// case does to the cache, where a bulletin's size changes nothing but what
// zopfli spends on it.
const Entries kSmallFiles = {{"BULLET1.CLR", bulletin(1, 400)},
                             {"BULLET2.CLR", bulletin(2, 500)},
                             {"BULLET3.BBS", bulletin(3, 600)},
                             {"LETTERS.TXT", without_repeats()},
                             {"MENU.BBS", "menu\r\n"}};

// The packs in `directory` (regular files of the pack naming), oldest first.
std::vector<std::string> packs_in(const std::string& directory) {
  std::vector<std::string> packs;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(directory, ignored)) {
    if (pack_time(entry.path().filename().string()) &&
        fs::is_regular_file(entry.symlink_status())) {
      packs.push_back(entry.path().string());
    }
  }
  std::sort(packs.begin(), packs.end());
  return packs;
}

Bytes file_bytes(const std::string& path) { return bytes_of(*testing::read_file(path)); }

bool temporary_in(const std::string& directory) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(directory, ignored)) {
    if (entry.path().filename().string().starts_with(".tmp-")) return true;
  }
  return false;
}

struct Located {
  std::string pack;
  PackRecord record;
};

Bytes entry_bytes(const Located& at) {
  const Bytes pack = file_bytes(at.pack);
  return Bytes(pack.begin() + static_cast<std::ptrdiff_t>(at.record.offset),
               pack.begin() + static_cast<std::ptrdiff_t>(at.record.offset + at.record.length));
}

std::optional<Located> winning_entry(const std::string& directory, const Bytes& content) {
  const ContentKey key = content_key(content);
  std::optional<Located> best;
  for (const std::string& pack : packs_in(directory)) {
    const std::optional<std::vector<PackRecord>> index = decode_pack_index(file_bytes(pack));
    if (!index) continue;
    for (const PackRecord& record : *index) {
      if (record.key == key) best = Located{pack, record};
    }
  }
  return best;
}

// The name of a pack put in place `age` ago.
std::string pack_named(const std::string& directory, std::chrono::nanoseconds age,
                       const std::string& unique = "TEST00") {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return directory + "/" + pack_name((now - age).count(), unique);
}

// An entry of `bytes` whose stream is `stream`.
Bytes entry_for(const std::string& bytes, const Bytes& stream, unsigned stage = kFreshStage) {
  const Bytes content = bytes_of(bytes);
  return encode_cache_entry(content_key(content), content, CachedStream{stream, stage});
}

// A pack holding `entries`, at `path`.
void write_pack(const std::string& path, const std::vector<Bytes>& entries) {
  testing::write_file(path, text_of(encode_pack(entries)));
}

// The cache's folder of packs under `home` (XDG_CACHE_HOME), made as the
// cache makes it: it and its parent its owner's alone.
std::string make_streams_folder(const std::string& home) {
  std::string streams = home + "/tolvare/streams";
  fs::create_directories(streams);
  fs::permissions(home + "/tolvare", fs::perms::owner_all);
  fs::permissions(streams, fs::perms::owner_all);
  return streams;
}

struct Board {
  TempDir dir;
  std::string root = fs::canonical(dir.path()).string();
  std::string cache = root + "/cache";  // XDG_CACHE_HOME
  std::string streams = cache + "/tolvare/streams";

  explicit Board(const Entries& files = kFiles) {
    for (const auto& [name, bytes] : files) testing::write_file(root + "/in/" + name, bytes);
  }
  // The packs in place, oldest first.
  std::vector<std::string> packs() const { return packs_in(streams); }
  // Where the winning entry of `bytes` is: in the newest pack that has one.
  std::optional<Located> entry_of(const std::string& bytes) const {
    return winning_entry(streams, bytes_of(bytes));
  }
  // The winning entry's stream and stage.
  std::optional<CachedStream> cached(const std::string& bytes) const {
    const std::optional<Located> at = entry_of(bytes);
    if (!at) return std::nullopt;
    const Bytes content = bytes_of(bytes);
    return decode_cache_entry(entry_bytes(*at), content_key(content), content);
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
    // One pack, holding an entry for each file that deflates: all but the
    // menu.
    const std::vector<std::string> packs = packs_in(board.root + "/" + c.streams);
    ASSERT_EQ(packs.size(), 1u);
    const std::optional<std::vector<PackRecord>> index = decode_pack_index(file_bytes(packs[0]));
    ASSERT_TRUE(index.has_value());
    std::set<ContentKey> keys;
    for (const PackRecord& record : *index) keys.insert(record.key);
    std::set<ContentKey> deflated;
    for (const auto& [name, bytes] : kFiles) {
      if (name != "MENU.BBS") deflated.insert(content_key(bytes_of(bytes)));
    }
    EXPECT_EQ(keys, deflated);
    for (const std::string& name : made) {
      EXPECT_TRUE(name == c.streams || std::string(c.streams).starts_with(name) ||
                  name == packs[0].substr(board.root.size() + 1))
          << name;
    }
  }
}

// The key as xxhsum prints it: 32 lower-case hex digits.
std::string hex_of(const ContentKey& key) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : key) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// The key is xxHash's XXH3-128 in its canonical form, as xxhsum -H2 prints
// it: the published value for no bytes, and two of the library's own.
TEST(StreamCache, TheKeyIsXxh3Of128Bits) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "99aa06d3014798d86001c324468d497f"},
      {"abc", "06b05ab6733a618578af5f94892f3950"},
      {"The quick brown fox jumps over the lazy dog", "ddd650205ca3e7fa24a1cc2e3a8a7651"},
  };
  for (const auto& [text, hex] : cases) {
    EXPECT_EQ(hex_of(content_key(bytes_of(text))), hex) << text;
  }
}

Bytes libdeflate_stream(const std::string& bytes) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(12);
  Bytes stream(bytes.size() + 64);
  stream.resize(
      libdeflate_deflate_compress(c, bytes.data(), bytes.size(), stream.data(), stream.size()));
  libdeflate_free_compressor(c);
  return stream;
}

// Flips one bit of the file at `path`, `at` bytes from its start.
void flip(const std::string& path, std::size_t at, unsigned char bit = 0x10) {
  std::string bytes = *testing::read_file(path);
  bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ bit);
  testing::write_file(path, bytes);
}

class NullConsole : public ArchiverConsole {
 public:
  void out_line(std::string_view) override {}
  void err_line(std::string_view line) override { err.emplace_back(line); }
  bool input_is_terminal() override { return false; }
  Result<SystemError, std::size_t> read_input(char*, std::size_t) override {
    return std::size_t{0};
  }
  std::vector<std::string> err;
};

using Call = testing::FaultyArchiverSystem::Call;

// The real system, with its cache under `cache`, and chosen calls failing.
class CacheFiles : public testing::FaultyArchiverSystem {
 public:
  explicit CacheFiles(std::string cache) { cache_home = std::move(cache); }
};

// pkzip in process on all the files into a new ARCHIVE, its budget read on
// `clock`.
int pack_in_process(Board& board, CacheFiles& files, const std::string& archive,
                    unsigned workers = 0, CpuClock& clock = testing::still_clock()) {
  fs::remove(board.root + "/" + archive);
  NullConsole console;
  const int status = run_pkzip({board.root + "/" + archive, "-A", board.root + "/in/*.*"}, files,
                               console, clock, kWholeFileLimit, workers);
  EXPECT_EQ(console.err, std::vector<std::string>{});
  return status;
}

// A pack spoilt, or a newer pack that wins with a bad stream, or something
// else in a pack's place: the spoilt stream never reaches the archive (the
// file goes in with a fresh one, as on the cold night) and a sound entry
// wins afterwards. A pack damaged as a whole counts as no pack; one that
// only holds a bad entry still serves the others.
TEST(StreamCache, DamagedPackNeverReachesAnArchiveAndIsReplaced) {
  const Entries& files = kSmallFiles;
  const std::string& victim = files[0].second;
  const std::string& other = files[1].second;
  const std::string& letters = files[3].second;
  struct Case {
    const char* name;
    const std::string* file;  // whose entry is spoilt
    // Given the board and its one pack, the cold night's.
    std::function<void(const Board&, const std::string& pack)> spoil;
  };
  // A newer pack holding `entry`, perfected, where it would win.
  const auto newer = [](const std::function<Bytes()>& entry) {
    return [entry](const Board& board, const std::string&) {
      write_pack(pack_named(board.streams, std::chrono::seconds(0)), {entry()});
    };
  };
  const auto in_entry = [](std::size_t from_entry) {
    return [from_entry](const Board& board, const std::string& pack) {
      flip(pack, board.entry_of(kSmallFiles[0].second)->record.offset + from_entry);
    };
  };
  const Case cases[] = {
      {"a bit flipped in the stream", &victim, in_entry(60)},
      {"a bit flipped in the entry's stage", &victim, in_entry(36)},
      {"a bit flipped in the entry's key", &victim, in_entry(9)},
      {"a bit flipped in the index", &victim,
       [](const Board&, const std::string& pack) { flip(pack, fs::file_size(pack) - 30, 1); }},
      {"a bit flipped in the index's count", &victim,
       [](const Board&, const std::string& pack) { flip(pack, fs::file_size(pack) - 20, 1); }},
      {"truncated", &victim,
       [](const Board&, const std::string& pack) {
         fs::resize_file(pack, fs::file_size(pack) / 2);
       }},
      {"cut off before its index's last byte", &victim,
       [](const Board&, const std::string& pack) {
         fs::resize_file(pack, fs::file_size(pack) - 1);
       }},
      {"empty", &victim, [](const Board&, const std::string& pack) { fs::resize_file(pack, 0); }},
      {"another file's entry under this key", &victim, newer([&] {
         Bytes entry = entry_for(other, libdeflate_stream(other), kPerfectStage);
         const ContentKey key = content_key(bytes_of(victim));
         std::copy(key.begin(), key.end(), entry.begin() + 8);
         return entry;
       })},
      {"a sound header over another file's stream", &victim,
       newer([&] { return entry_for(victim, libdeflate_stream(other), kPerfectStage); })},
      {"the right bytes, perfected, plus a byte after the stream", &victim, newer([&] {
         Bytes stream = perfected_stream(bytes_of(victim));
         stream.push_back(0);
         return entry_for(victim, stream, kPerfectStage);
       })},
      {"the right bytes in a stream with an empty distance code", &letters, newer([&] {
         const Bytes stream = libdeflate_stream(letters);
         EXPECT_EQ(inspect_deflate_stream(stream), DeflateShape::kEmptyDistanceCode);
         return entry_for(letters, stream, kPerfectStage);
       })},
      {"a stored block that is longer than the file", &victim, newer([&] {
         Bytes stream = {1, static_cast<unsigned char>(victim.size()),
                         static_cast<unsigned char>(victim.size() >> 8),
                         static_cast<unsigned char>(~victim.size()),
                         static_cast<unsigned char>(~victim.size() >> 8)};
         stream.insert(stream.end(), victim.begin(), victim.end());
         return entry_for(victim, stream, kPerfectStage);
       })},
      // What is not a regular file of the cache's own would win if it were
      // read: a sound pack of perfected streams, which would change the
      // archive.
      {"a link to a sound pack elsewhere", &victim,
       [&](const Board& board, const std::string&) {
         const std::string elsewhere = board.root + "/elsewhere.pack";
         write_pack(elsewhere, {entry_for(victim, perfected_stream(bytes_of(victim)), 5)});
         fs::create_symlink(elsewhere, pack_named(board.streams, std::chrono::seconds(0)));
       }},
      {"a FIFO", &victim,
       [](const Board& board, const std::string&) {
         ASSERT_EQ(mkfifo(pack_named(board.streams, std::chrono::seconds(0)).c_str(), 0600), 0);
       }},
      {"a directory", &victim,
       [](const Board& board, const std::string&) {
         fs::create_directories(pack_named(board.streams, std::chrono::seconds(0)) + "/x");
       }},
  };
  // The nights run in process. The night after the spoiling perfects one
  // file, beside the spoilt pack; the others none: what the cases look at
  // is how a spoilt pack is read and replaced, not how far a night
  // perfects.
  const auto night = [](Board& board, const std::string& archive, CpuClock& clock) {
    CacheFiles files(board.cache);
    EXPECT_EQ(pack_in_process(board, files, archive, 0, clock), 0);
    return board.root + "/" + archive;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(files);
    const std::optional<std::string> cold =
        testing::read_file(night(board, "COLD.ZIP", testing::no_job_clock()));
    ASSERT_EQ(board.packs().size(), 1u);
    c.spoil(board, board.packs()[0]);
    const std::string archive = night(board, "NEXT.ZIP", testing::one_job_clock());
    expect_sound(archive, files);
    // The spoilt file went in with a new stream, the others with their
    // cached ones (what the night perfects goes in from the next), all as
    // in the cold run.
    EXPECT_TRUE(testing::read_file(archive) == cold);
    for (const std::string* file : {c.file, &other}) {
      const std::optional<CachedStream> entry = board.cached(*file);
      ASSERT_TRUE(entry.has_value());
      EXPECT_TRUE(stream_proves_itself(entry->stream, bytes_of(*file)));
    }
    // And the night after takes what was put back.
    expect_sound(night(board, "THIRD.ZIP", testing::no_job_clock()), files);
  }
}

// A file of a terabyte, nearly all of it a hole, under a pack's name: its
// index, as its footer tells it, would take more memory than there is. It
// counts as a damaged pack, and the run is as it would be without it.
TEST(StreamCache, APackWhoseIndexCouldNotBeHeldIsDamaged) {
  Board board;
  const std::optional<std::string> cold = testing::read_file(board.pack_cached("COLD.ZIP"));
  const std::string huge = pack_named(board.streams, std::chrono::seconds(0));
  constexpr std::uint64_t kSize = std::uint64_t{1} << 40;
  constexpr std::uint64_t kRecord = 16 + 8 + 8 + 4, kFooter = 8 + 4 + 8;
  {
    const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string footer(kFooter, '\0');
    const std::uint64_t count = (kSize - 8 - kFooter) / kRecord;
    for (int i = 0; i < 8; ++i) footer[i] = static_cast<char>(count >> (8 * i));
    footer.replace(12, 8, "TVINDEX\x01", 8);
    const bool written =
        pwrite(fd, "TVPACK\r\x01", 8, 0) == 8 &&
        pwrite(fd, footer.data(), kFooter, kSize - kFooter) == static_cast<ssize_t>(kFooter);
    close(fd);
    if (!written) GTEST_SKIP() << "no sparse file of a terabyte here";
  }
  const testing::ProcessResult result = board.pack("NEXT.ZIP", board.cached_env());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  expect_sound(board.root + "/NEXT.ZIP");
  EXPECT_TRUE(testing::read_file(board.root + "/NEXT.ZIP") == cold);
  EXPECT_FALSE(fs::exists(huge));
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

// Each night with the fault: the archive is made, sound, with nothing
// said; a pack that could not be written whole is not put in place, and no
// temporary file is left; a cache that cannot be written is not tried
// again for every file.
TEST(StreamCache, ACacheThatCannotBeWrittenOrReadCostsNothingButItself) {
  struct Case {
    const char* name;
    testing::FaultyArchiverSystem::Fault fault;
  };
  const Case cases[] = {
      {"the disk is full", {Call::kWritePack, "", ENOSPC}},
      {"a read-only file system", {Call::kCreatePack, "", EROFS}},
      {"no permission to write", {Call::kCreatePack, "", EACCES}},
      {"the pack cannot be put in place", {Call::kRenameEntry, "", EIO}},
      {"no permission to make it", {Call::kOpenSubdirectory, "", EACCES}},
      {"packs cannot be opened", {Call::kOpenPack, "", EMFILE}},
      {"packs cannot be read", {Call::kReadPack, "", EIO}},
      {"it cannot be listed", {Call::kListTimed, "", EIO}},
  };
  // Files enough for each of the workers to meet the fault more than once.
  Entries many = kSmallFiles;
  for (int i = 30; i < 38; ++i)
    many.push_back({"BULLET" + std::to_string(i) + ".BBS", bulletin(i, 400 + 50 * (i % 5))});
  constexpr unsigned kWorkers = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(many);
    // A sound cache first, for the faults in reading it.
    {
      CacheFiles files(board.cache);
      ASSERT_EQ(pack_in_process(board, files, "OUT.ZIP", kWorkers), 0);
    }
    const std::optional<std::string> cold = testing::read_file(board.root + "/OUT.ZIP");
    for (int night = 0; night < 3; ++night) {
      const std::vector<std::string> before = board.packs();
      CacheFiles files(board.cache);
      files.add(c.fault);
      // Each night also perfects, one file: its pack meets the fault too.
      ASSERT_EQ(pack_in_process(board, files, "OUT.ZIP", kWorkers, testing::one_job_clock()), 0);
      expect_sound(board.root + "/OUT.ZIP", many);
      // Without a cache the one stream is the strongest; with one, a file
      // goes in as on the cold night.
      if (c.fault.call != Call::kOpenSubdirectory) {
        EXPECT_TRUE(testing::read_file(board.root + "/OUT.ZIP") == cold);
      }
      EXPECT_FALSE(temporary_in(board.streams));
      if (c.fault.call == Call::kWritePack || c.fault.call == Call::kCreatePack ||
          c.fault.call == Call::kRenameEntry) {
        EXPECT_EQ(board.packs(), before);
        EXPECT_LE(files.calls(Call::kWritePack), 1);
      }
    }
  }
}

// Names that other runs hold (or that a killed one left) are passed over
// for fresh ones, each tried once; when every name tried is taken the
// night goes without a pack, and its archive is as ever.
TEST(StreamCache, TemporaryNamesThatAreTakenArePassedOver) {
  struct Case {
    int taken;
    bool pack_made;
  };
  for (const Case c : {Case{1, true}, Case{99, true}, Case{100, false}}) {
    SCOPED_TRACE(c.taken);
    Board board(kFiles);
    CacheFiles files(board.cache);
    files.add({Call::kCreatePack, "", EEXIST, 1, c.taken});
    std::vector<std::string> tried;  // the names create_pack was given
    files.watch = [&tried](Call call, const std::string& name) {
      if (call == Call::kCreatePack) tried.push_back(name);
    };
    ASSERT_EQ(pack_in_process(board, files, "OUT.ZIP"), 0);
    expect_sound(board.root + "/OUT.ZIP", kFiles);
    EXPECT_EQ(board.packs().size(), c.pack_made ? 1u : 0u);
    EXPECT_FALSE(temporary_in(board.streams));
    ASSERT_EQ(tried.size(), static_cast<std::size_t>(c.pack_made ? c.taken + 1 : 100));
    const std::set<std::string> distinct(tried.begin(), tried.end());
    EXPECT_EQ(distinct.size(), tried.size());
    for (const std::string& name : tried) {
      EXPECT_TRUE(name.size() == 11 && name.starts_with(".tmp-")) << name;
    }
  }
}

// Another run makes each name just before this one tries it: this run
// makes no pack, and every temporary of the other run is left as it was.
TEST(StreamCache, WhenEveryNameIsTakenTheOtherRunsTemporariesStay) {
  Board board(kFiles);
  CacheFiles files(board.cache);
  std::map<std::string, std::string> theirs;  // name: bytes
  files.watch = [&](Call call, const std::string& name) {
    if (call != Call::kCreatePack) return;
    theirs[name] = "a pack the other run is writing as " + name;
    testing::write_file(board.streams + "/" + name, theirs[name]);
  };
  ASSERT_EQ(pack_in_process(board, files, "OUT.ZIP"), 0);
  expect_sound(board.root + "/OUT.ZIP", kFiles);
  EXPECT_EQ(board.packs(), std::vector<std::string>{});
  EXPECT_EQ(theirs.size(), 100u);
  for (const auto& [name, bytes] : theirs) {
    EXPECT_EQ(testing::read_file(board.streams + "/" + name), bytes) << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(board.streams), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(theirs.size()));
}

// One disk for the archive and the cache, with room for the archive but
// not for the archive and this call's pack: the pack's writes came first
// and found room; each write of another file past the room fails with
// ENOSPC, and removing the temporary pack gives its room back.
class SharedDisk : public CacheFiles {
 public:
  SharedDisk(std::string cache, std::uint64_t room) : CacheFiles(std::move(cache)), room_(room) {}
  Result<SystemError, int> create_pack(int dir, const std::string& temporary) override {
    Result<SystemError, int> created = CacheFiles::create_pack(dir, temporary);
    std::lock_guard<std::mutex> lock(mutex_);
    if (created.succeeded()) pack_names_[created.value()] = temporary;
    return created;
  }
  SystemResult write_pack(int fd, std::uint64_t offset,
                          std::span<const unsigned char> bytes) override {
    take(packs_[pack_names_[fd]], offset + bytes.size(), false);
    return CacheFiles::write_pack(fd, offset, bytes);
  }
  SystemResult write_at(int fd, std::uint64_t offset, const void* data, std::size_t size) override {
    if (!take(others_[fd], offset + size, true)) return SystemError{ENOSPC};
    return CacheFiles::write_at(fd, offset, data, size);
  }
  SystemResult remove_entry(int dir, const std::string& name) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      packs_.erase(name);
    }
    return CacheFiles::remove_entry(dir, name);
  }
  bool refused_any() const { return refused_; }

 private:
  // Whether the file that holds `held` may grow to `end`, where `may_refuse`.
  bool take(std::uint64_t& held, std::uint64_t end, bool may_refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t used = 0;
    for (const auto& [name, bytes] : packs_) used += bytes;
    for (const auto& [fd, bytes] : others_) used += bytes;
    if (may_refuse && end > held && used + (end - held) > room_) {
      refused_ = true;
      return false;
    }
    held = std::max(held, end);
    return true;
  }

  std::uint64_t room_;
  std::mutex mutex_;
  std::map<int, std::string> pack_names_;
  std::map<std::string, std::uint64_t> packs_;
  std::map<int, std::uint64_t> others_;
  bool refused_ = false;
};

// The cache is a help, the archive the job: on a disk with room for the
// archive but not for it and the pack, the pack is given up and the archive
// made, as it is without a cache.
TEST(StreamCache, ADiskWithRoomForTheArchiveButNotThePackMakesTheArchive) {
  // Enough text that this call's pack is written to its file before the
  // archive is whole.
  Entries files;
  std::uint32_t seed = 7;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (int j = 0; j < 12000; ++j) {
      seed = seed * 1103515245u + 12345u;
      text += static_cast<char>('a' + (seed >> 16) % 26);
    }
    files.push_back({"RANDOM" + std::to_string(i) + ".TXT", text});
  }
  Board board(files);
  {
    CacheFiles roomy(board.root + "/measure");
    ASSERT_EQ(pack_in_process(board, roomy, "OUT.ZIP"), 0);
  }
  const std::uint64_t archive = fs::file_size(board.root + "/OUT.ZIP");
  const std::vector<std::string> measured = packs_in(board.root + "/measure/tolvare/streams");
  ASSERT_EQ(measured.size(), 1u);
  const std::uint64_t pack = fs::file_size(measured[0]);
  ASSERT_GT(pack, std::uint64_t{2} << 20) << "the pack no longer reaches its file early";
  const std::optional<std::string> roomy_archive = testing::read_file(board.root + "/OUT.ZIP");

  SharedDisk disk(board.cache, archive + pack / 2);
  ASSERT_EQ(pack_in_process(board, disk, "OUT.ZIP"), 0);
  EXPECT_TRUE(disk.refused_any()) << "the disk never ran out of room: the case shows nothing";
  expect_sound(board.root + "/OUT.ZIP", files);
  EXPECT_TRUE(testing::read_file(board.root + "/OUT.ZIP") == roomy_archive);
  EXPECT_FALSE(temporary_in(board.streams));
  EXPECT_EQ(board.packs(), std::vector<std::string>{});
}

// Packs are kept open to the end of the call; under a low limit on open
// files the run still has the descriptors it needs for the archive and the
// files, and makes the archive as without a cache.
TEST(StreamCache, ManyPacksUnderALowLimitOnOpenFilesLeaveTheRunItsDescriptors) {
  Board board;
  board.pack_cached();
  // Sound packs, each holding one of the files, more than the limit leaves.
  for (int i = 0; i < static_cast<int>(kMostPacks) - 2; ++i) {
    const std::string& text = kFiles[static_cast<std::size_t>(i) % kFiles.size()].second;
    write_pack(
        pack_named(board.streams, std::chrono::minutes(60 - i), "TEST" + std::to_string(10 + i)),
        {entry_for(text, libdeflate_stream(text))});
  }
  for (const long limit : {10L, 12L, 16L, 20L, 24L, 32L}) {
    SCOPED_TRACE(limit);
    fs::remove(board.root + "/OUT.ZIP");
    testing::HostileStart start;
    start.cwd = board.root;
    start.env = board.cached_env();
    start.open_files_limit = limit;
    const testing::ProcessResult result =
        testing::run_hostile({PKZIP_BINARY, "OUT.ZIP", "-A", "in/*.*"}, start);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    expect_sound(board.root + "/OUT.ZIP");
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

// One call of the cache in-process, as a run makes it: finds `found`,
// stores `stored`, then puts its pack in place and trims.
void one_call(CacheFiles& files, const std::string& home, std::uint64_t bound,
              const std::vector<std::string>& found, const std::vector<std::string>& stored) {
  std::unique_ptr<StreamCache> cache = StreamCache::open_in(files, home, bound);
  ASSERT_NE(cache, nullptr);
  for (const std::string& text : found) {
    const Bytes content = bytes_of(text);
    EXPECT_TRUE(cache->find(content_key(content), content, stream_proves_itself).has_value());
  }
  for (const std::string& text : stored) {
    const Bytes content = bytes_of(text);
    cache->store(content_key(content), content, CachedStream{libdeflate_stream(text)});
  }
  cache->finish();
}

std::set<std::string> names_in(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string leaf(const std::string& path) { return fs::path(path).filename().string(); }

TEST(StreamCache, TrimDropsWhatNewerPacksHoldThenTheOldestAndLeavesForeignFilesAlone) {
  TempDir dir;
  const std::string home = dir.path() + "/home";
  const std::string streams = make_streams_folder(home);
  const std::string outside = dir.path() + "/outside";
  CacheFiles files(home);
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back(bulletin(10 + i));
  const auto entry = [&](int i) { return entry_for(texts[i], libdeflate_stream(texts[i])); };
  const auto days = [](int n) { return std::chrono::hours(24 * n); };

  // Yesterday's pack holds 0 and 1; a newer one holds 1 again, and 2; a
  // week-old one holds 3, used today, and so copied forward.
  const std::string yesterday = pack_named(streams, days(1), "AAAAAA");
  const std::string newer = pack_named(streams, days(1) - std::chrono::hours(1), "BBBBBB");
  const std::string week_old = pack_named(streams, days(7), "CCCCCC");
  write_pack(yesterday, {entry(0), entry(1)});
  write_pack(newer, {entry(1), entry(2)});
  write_pack(week_old, {entry(3)});
  // What is the cache's own: a temporary file a killed run left, a damaged
  // pack.
  const std::string stale = streams + "/.tmp-old123";
  testing::write_file(stale, "a killed run's");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
  const std::string damaged = pack_named(streams, days(2), "DDDDDD");
  testing::write_file(damaged, "not a pack");
  // What is not: another run's temporary file still being written, other
  // names, a link and a directory under a pack's name, a stranger's pack.
  testing::write_file(streams + "/.tmp-new123", "being written");
  testing::write_file(streams + "/notes.txt", "the user's");
  testing::write_file(outside + "/victim.pack", text_of(encode_pack({entry(9)})));
  const std::string linked = pack_named(streams, days(30), "LINKED");
  const std::string directory = pack_named(streams, days(30), "DIRECT");
  fs::create_symlink(outside + "/victim.pack", linked);
  fs::create_directories(directory + "/x");
  const std::string strangers = pack_named(streams, days(30), "THEIRS");
  write_pack(strangers, {entry(8)});
  if (can_give_away()) give_away(strangers);
  const std::map<std::string, std::string> outside_before = snapshot(outside);

  one_call(files, home, kStreamCacheBound, {texts[0], texts[3]}, {texts[4]});
  std::set<std::string> expected = {".tmp-new123", "notes.txt", leaf(newer), leaf(linked),
                                    leaf(directory)};
  expected.insert(leaf(strangers));  // a stranger's, or one that holds a stream of its own
  std::set<std::string> left = names_in(streams);
  // This call's pack: 0 (yesterday's holds it still, and 1 is in the newer
  // pack), 3 copied forward, and 4.
  const std::vector<std::string> packs = packs_in(streams);
  ASSERT_FALSE(packs.empty());
  const std::string& own = packs.back();
  EXPECT_EQ(left.erase(leaf(own)), 1u);
  expected.insert(leaf(yesterday));
  EXPECT_EQ(left, expected);
  std::set<ContentKey> keys;
  const std::optional<std::vector<PackRecord>> index = decode_pack_index(file_bytes(own));
  ASSERT_TRUE(index.has_value());
  for (const PackRecord& record : *index) keys.insert(record.key);
  EXPECT_EQ(keys, (std::set<ContentKey>{content_key(bytes_of(texts[3])),
                                        content_key(bytes_of(texts[4]))}));
  EXPECT_EQ(snapshot(outside), outside_before);

  // Yesterday's pack goes once another holds all it held.
  one_call(files, home, kStreamCacheBound, {texts[0]}, {texts[0]});
  EXPECT_FALSE(fs::exists(yesterday));
  EXPECT_TRUE(fs::exists(newer));
  EXPECT_TRUE(fs::exists(own));
}

// Beyond the bound the oldest packs go first, until what is left is within
// it; the bound follows the board: twice what the packs of the last days
// take, however much more than the bound given.
TEST(StreamCache, TheBoundDropsTheOldestPacksAndFollowsTheBoard) {
  TempDir dir;
  const std::string home = dir.path() + "/home";
  const std::string streams = make_streams_folder(home);
  CacheFiles files(home);
  const auto pack_of = [](int first, int count) {
    std::vector<Bytes> entries;
    for (int i = first; i < first + count; ++i) {
      const std::string text = bulletin(200 + i);
      entries.push_back(entry_for(text, libdeflate_stream(text)));
    }
    return entries;
  };
  // Ten old packs, a day apart, of some 40 KB each.
  std::vector<std::string> old;
  std::map<std::string, std::uint64_t> blocks;
  for (int i = 0; i < 10; ++i) {
    old.push_back(
        pack_named(streams, std::chrono::hours(24 * (20 - i)), "OLD00" + std::to_string(i)));
    write_pack(old.back(), pack_of(20 * i, 20));
    blocks[old.back()] = (fs::file_size(old.back()) + 4095) / 4096 * 4096;
  }
  constexpr std::uint64_t kBound = 200u << 10;
  one_call(files, home, kBound, {}, {bulletin(1)});
  // What is left: the newest packs, within the bound, and one more older
  // would not have been.
  const std::vector<std::string> packs = packs_in(streams);
  std::uint64_t held = 0;
  for (const std::string& pack : packs) held += (fs::file_size(pack) + 4095) / 4096 * 4096;
  EXPECT_LE(held, kBound);
  ASSERT_GE(packs.size(), 2u);
  const auto first = std::find(old.begin(), old.end(), packs.front());
  ASSERT_NE(first, old.end());
  ASSERT_NE(first, old.begin());
  EXPECT_GT(held + blocks[*(first - 1)], kBound);
  EXPECT_TRUE(std::equal(first, old.end(), packs.begin()));

  // Packs of the last nights, together past the bound given, stay; the
  // room for as much again goes to the newest of the older ones.
  std::vector<std::string> recent;
  for (int i = 0; i < 6; ++i) {
    recent.push_back(pack_named(streams, std::chrono::hours(30 - i), "NEW00" + std::to_string(i)));
    write_pack(recent.back(), pack_of(300 + 40 * i, 40));
  }
  one_call(files, home, kBound, {}, {bulletin(2)});
  std::uint64_t recent_size = 0;
  for (const std::string& pack : packs_in(streams)) {
    const std::int64_t age = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() -
                             *pack_time(leaf(pack));
    if (age <
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(100)).count()) {
      recent_size += (fs::file_size(pack) + 4095) / 4096 * 4096;
    }
  }
  for (const std::string& pack : recent) EXPECT_TRUE(fs::exists(pack)) << pack;
  EXPECT_GT(recent_size, kBound);
  std::uint64_t all = 0;
  for (const std::string& pack : packs_in(streams))
    all += (fs::file_size(pack) + 4095) / 4096 * 4096;
  EXPECT_LE(all, 2 * recent_size);
  EXPECT_TRUE(fs::exists(old.back()));

  // No more than kMostPacks, however small: the oldest go.
  for (int i = 0; i < 30; ++i) {
    write_pack(pack_named(streams, std::chrono::minutes(60 - i), "TINY" + std::to_string(10 + i)),
               pack_of(500 + i, 1));
  }
  std::vector<std::string> newest = packs_in(streams);
  one_call(files, home, kStreamCacheBound, {}, {bulletin(3)});
  const std::vector<std::string> most = packs_in(streams);
  newest.push_back(most.back());  // this call's
  newest.erase(newest.begin(), newest.end() - static_cast<std::ptrdiff_t>(kMostPacks));
  EXPECT_EQ(most, newest);
}

// A board that uses every stream of a cache spread over more packs than
// the newest half: its first night copies forward what it uses from the
// older ones, and from then on the cache is settled, night after night
// written not at all. Two boards that share a cache, one of them storing a
// pack every night, each still find every stream they use, and the cache
// stays within kMostPacks.
TEST(StreamCache, ASettledCacheIsNotWrittenAndKeepsWhatEachBoardSharingItUses) {
  TempDir dir;
  const std::string home = dir.path() + "/home";
  const std::string streams = make_streams_folder(home);
  CacheFiles files(home);
  // A night is three calls, each using its own third of every pack.
  std::vector<std::string> steady, thirds[3];
  for (std::size_t p = 0; p < kMostPacks - 4; ++p) {
    std::vector<Bytes> entries;
    for (int i = 0; i < 6; ++i) {
      steady.push_back(bulletin(static_cast<int>(700 + 6 * p) + i));
      thirds[i % 3].push_back(steady.back());
      entries.push_back(entry_for(steady.back(), libdeflate_stream(steady.back())));
    }
    write_pack(pack_named(streams, std::chrono::minutes(60 - static_cast<int>(p)),
                          "STEAD" + std::to_string(p % 10)),
               entries);
  }
  const auto night_of_three = [&] {
    for (const std::vector<std::string>& third : thirds) {
      one_call(files, home, kStreamCacheBound, third, {});
    }
  };
  night_of_three();
  EXPECT_LE(packs_in(streams).size(), kMostPacks / 2);
  for (int night = 0; night < 4; ++night) {
    const std::map<std::string, std::string> settled = snapshot(streams);
    const std::set<std::string> names = names_in(streams);
    night_of_three();
    EXPECT_EQ(names_in(streams), names) << night;
    EXPECT_TRUE(snapshot(streams) == settled) << night;
  }

  // Board A uses what it found; board B, between A's nights, stores a
  // stream of a new bulletin every night and uses all it stored before.
  std::vector<std::string> theirs;
  for (int night = 0; night < 3 * static_cast<int>(kMostPacks); ++night) {
    one_call(files, home, kStreamCacheBound, steady, {});
    const std::string fresh = bulletin(900 + night);
    one_call(files, home, kStreamCacheBound, theirs, {fresh});
    theirs.push_back(fresh);
    EXPECT_LE(packs_in(streams).size(), kMostPacks) << night;
  }
  one_call(files, home, kStreamCacheBound, steady, {});
  one_call(files, home, kStreamCacheBound, theirs, {});
}

// A pack that cannot be removed still takes its room: the trim goes on to
// the next oldest until what is on the disk is within the bound.
TEST(StreamCache, APackThatCannotBeRemovedStillCountsAgainstTheBound) {
  TempDir dir;
  const std::string home = dir.path() + "/home";
  const std::string streams = make_streams_folder(home);
  CacheFiles files(home);
  // Four old packs, a day apart, of some 40 KB each; the oldest stays.
  std::vector<std::string> old;
  for (int i = 0; i < 4; ++i) {
    old.push_back(
        pack_named(streams, std::chrono::hours(24 * (20 - i)), "OLD00" + std::to_string(i)));
    std::vector<Bytes> entries;
    for (int j = 0; j < 20; ++j) {
      const std::string text = bulletin(200 + 20 * i + j);
      entries.push_back(entry_for(text, libdeflate_stream(text)));
    }
    write_pack(old.back(), entries);
  }
  files.add({Call::kRemoveEntry, leaf(old[0]), EPERM});
  const auto blocks = [](const std::string& pack) {
    return (fs::file_size(pack) + 4095) / 4096 * 4096;
  };
  // Room for the oldest, the newest and this call's pack of one stream.
  const std::uint64_t bound = blocks(old[0]) + blocks(old[3]) + 8192;
  one_call(files, home, bound, {}, {bulletin(1)});
  std::uint64_t held = 0;
  for (const std::string& pack : packs_in(streams)) held += blocks(pack);
  EXPECT_LE(held, bound);
  EXPECT_TRUE(fs::exists(old[0]));
  EXPECT_FALSE(fs::exists(old[1]));
  EXPECT_FALSE(fs::exists(old[2]));
  EXPECT_TRUE(fs::exists(old[3]));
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
    // The stranger's directory holds what a trim would take for files of
    // the older naming, stale temporary files and damaged or superseded
    // packs of a cache, and a pack of the board's streams, as it would if
    // they had copied it there.
    const std::string theirs = board.root + "/theirs";
    const std::string old_name = std::string(64, 'b');
    testing::write_file(theirs + "/" + old_name, std::string(200000, 'x'));
    testing::write_file(theirs + "/.tmp-abcdef", "theirs");
    const std::string& text = kFiles[0].second;
    write_pack(pack_named(theirs, std::chrono::hours(24 * 400), "OLDEST"),
               {entry_for(text, libdeflate_stream(text))});
    write_pack(pack_named(theirs, std::chrono::hours(24 * 300), "NEWERS"),
               {entry_for(text, libdeflate_stream(text))});
    testing::write_file(pack_named(theirs, std::chrono::hours(24 * 300), "BROKEN"), "damaged");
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
  ASSERT_TRUE(board.cached(kFiles[0].second).has_value());
  struct stat info;
  ASSERT_EQ(stat((board.cache + "/tolvare").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The next night perfects what it found there.
  const std::string next = *testing::read_file(board.pack_cached("NEXT.ZIP"));
  expect_sound(board.root + "/NEXT.ZIP");
  const std::optional<CachedStream> entry = board.cached(kFiles[0].second);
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

// A settled cache (every stream final, in a pack put in place a minute
// ago): runs at once, in real processes, make the archive a run alone
// makes, and write nothing, since nothing is new and nothing needs copying
// forward.
TEST(StreamCache, RunsAtOnceOnASettledCacheMakeOneArchiveAndWriteNothing) {
  Entries files = kFiles;
  for (int i = 20; i < 40; ++i) {
    files.push_back({"BULLET" + std::to_string(i) + ".CLR", bulletin(i)});
  }
  Board board(files);
  board.pack_cached("COLD.ZIP");
  std::vector<Bytes> final_entries;
  for (const auto& [name, text] : files) {
    if (const std::optional<CachedStream> stream = board.cached(text)) {
      final_entries.push_back(entry_for(text, stream->stream, kPerfectStage));
    }
  }
  for (const std::string& pack : board.packs()) fs::remove(pack);
  write_pack(pack_named(board.streams, std::chrono::minutes(1)), final_entries);
  const std::map<std::string, std::string> settled = snapshot(board.streams);
  const std::optional<std::string> alone = testing::read_file(board.pack_cached("ALONE.ZIP"));
  EXPECT_EQ(snapshot(board.streams), settled);
  for (int round = 0; round < 3; ++round) {
    constexpr int kRuns = 4;
    testing::ProcessResult results[kRuns];
    std::vector<std::thread> runs;
    for (int k = 0; k < kRuns; ++k) {
      runs.emplace_back([&, k] {
        testing::ProcessOptions options;
        options.cwd = board.root;
        options.env = board.cached_env();
        results[k] =
            testing::run_process({PKZIP_BINARY, "R" + std::to_string(k), "-A", "in/*.*"}, options);
      });
    }
    for (std::thread& run : runs) run.join();
    for (int k = 0; k < kRuns; ++k) {
      EXPECT_EQ(results[k].status, 0) << results[k].err;
      const std::string archive = board.root + "/R" + std::to_string(k) + ".ZIP";
      expect_sound(archive, files);
      EXPECT_TRUE(testing::read_file(archive) == alone) << archive;
      fs::remove(archive);
    }
    EXPECT_EQ(snapshot(board.streams), settled) << round;
  }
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
  std::vector<Bytes> perfected;
  for (std::size_t i = 0; i < files.size(); i += 2) {
    const Bytes content = bytes_of(files[i].second);
    const Bytes stream = perfected_stream(content);
    if (stream.empty() || stream.size() >= content.size()) continue;
    perfected.push_back(entry_for(files[i].second, stream, kPerfectStage));
  }
  write_pack(pack_named(board.streams, std::chrono::seconds(0)), perfected);
  const std::string snapshot = board.root + "/snapshot";
  copy_tree(board.cache, snapshot);

  std::optional<std::string> first;
  for (unsigned workers : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    copy_tree(snapshot, board.cache);
    // Its archive is made before it would perfect anything, and the cache
    // goes back to the snapshot for the next: it need not perfect.
    CacheFiles warm(board.cache);
    ASSERT_EQ(pack_in_process(board, warm, "WARM.ZIP", workers, testing::no_job_clock()), 0);
    const std::string archive = board.root + "/WARM.ZIP";
    expect_sound(archive, files);
    const std::optional<std::string> bytes = testing::read_file(archive);
    if (!first) first = bytes;
    EXPECT_TRUE(bytes == first);
  }
  // The perfected streams went in, and nothing else changed.
  EXPECT_LT(first->size(), cold->size());
  EXPECT_EQ(testing::zip_headers(board.root + "/WARM.ZIP"),
            testing::zip_headers(board.root + "/COLD.ZIP"));
}

TEST(StreamCache, WhatANightPerfectsGoesInFromTheNextAndTheThirdNightIsAtTheBest) {
  const std::string text = bulletin(7);
  const Bytes content = bytes_of(text);
  const Bytes fresh = deflate_portably(content, content.size(), kFirstLevel);
  const Bytes strongest = deflate_portably(content, content.size(), kStrongestLevel);
  ASSERT_LT(strongest.size(), fresh.size());
  const Bytes once = perfected_stream(content, kFirstIterations);
  const Bytes longer = perfected_stream(content, rung_iterations(kLongStage, content.size()));
  const Bytes best = perfected_stream(content, final_iterations(content.size()));
  ASSERT_LT(longer.size(), std::min(once.size(), strongest.size()))
      << "the sample no longer shows what the long rung gains";
  Board board({{"BULLET7.CLR", text}});
  std::vector<std::uintmax_t> sizes;
  std::vector<std::size_t> cached_sizes;
  std::vector<unsigned> stages;
  for (int night = 0; night < 4; ++night) {
    const std::string archive = board.pack_cached("OUT" + std::to_string(night) + ".ZIP");
    expect_sound(archive, {{"BULLET7.CLR", text}});
    sizes.push_back(fs::file_size(archive));
    const std::optional<CachedStream> cached = board.cached(text);
    ASSERT_TRUE(cached.has_value());
    cached_sizes.push_back(cached->stream.size());
    stages.push_back(cached->stage);
  }
  // The first night caches libdeflate's quick stream; each night after puts in
  // what the night before left in the cache. A board this small climbs every
  // rung but the last on the second night, which leaves no room in the
  // call's budget for the last; the third takes it.
  EXPECT_EQ(cached_sizes[0], fresh.size());
  for (int night = 1; night < 4; ++night) {
    EXPECT_EQ(sizes[0] - sizes[night], fresh.size() - cached_sizes[night - 1]) << night;
  }
  EXPECT_EQ(stages, (std::vector<unsigned>{kFreshStage, kLongStage, kPerfectStage, kPerfectStage}));
  EXPECT_EQ(cached_sizes[1],
            std::min({fresh.size(), strongest.size(), once.size(), longer.size()}));
  EXPECT_EQ(cached_sizes[2], std::min(cached_sizes[1], best.size()));
  EXPECT_EQ(cached_sizes[3], cached_sizes[2]);
}

// A night that found any of its files as an earlier night cached them
// perfects its new ones too, whose archive holds their first streams; one
// that found none, the board's first or one whose every file changed, only
// packs, though a file finds the stream of another with the same content.
TEST(StreamCache, ANewFileIsPerfectedOnItsFirstNightUnlessNothingWasCached) {
  const std::string kept = bulletin(12), added = bulletin(13) + bulletin(14);
  const Bytes fresh = deflate_portably(bytes_of(added), added.size(), kFirstLevel);
  Board board({{"BULLET12.CLR", kept}, {"BULLET16.CLR", kept}});
  expect_sound(board.pack_cached("COLD.ZIP"), {{"BULLET12.CLR", kept}, {"BULLET16.CLR", kept}});
  ASSERT_EQ(board.cached(kept)->stage, kFreshStage);
  testing::write_file(board.root + "/in/BULLET13.CLR", added);
  const Entries both = {{"BULLET12.CLR", kept}, {"BULLET13.CLR", added}, {"BULLET16.CLR", kept}};
  const std::string first = board.pack_cached("FIRST.ZIP");
  expect_sound(first, both);
  const std::optional<CachedStream> perfected = board.cached(added);
  ASSERT_TRUE(perfected.has_value());
  // As far as the call's budget reaches: the last rung waits for a later
  // night.
  EXPECT_EQ(perfected->stage, kLongStage);
  ASSERT_LT(perfected->stream.size(), fresh.size());
  // What it perfected goes in from the next night.
  const std::string next = board.pack_cached("NEXT.ZIP");
  expect_sound(next, both);
  const std::uintmax_t kept_saved =
      deflate_portably(bytes_of(kept), kept.size(), kFirstLevel).size() -
      board.cached(kept)->stream.size();
  EXPECT_EQ(fs::file_size(first) - fs::file_size(next),
            2 * kept_saved + fresh.size() - perfected->stream.size());
  // Every file changed: the night only packs.
  const std::string changed = kept + "\r\n", also = added + "\r\n";
  testing::write_file(board.root + "/in/BULLET12.CLR", changed);
  testing::write_file(board.root + "/in/BULLET13.CLR", also);
  testing::write_file(board.root + "/in/BULLET16.CLR", changed);
  expect_sound(board.pack_cached("CHANGED.ZIP"),
               {{"BULLET12.CLR", changed}, {"BULLET13.CLR", also}, {"BULLET16.CLR", changed}});
  EXPECT_EQ(board.cached(changed)->stage, kFreshStage);
  EXPECT_EQ(board.cached(also)->stage, kFreshStage);
}

// A stream that an earlier night took to zopfli's first rung goes on up
// the ladder, a rung a night as the budget allows, to the last one and no
// further.
TEST(StreamCache, AStreamPerfectedOnceGoesToTheLastRung) {
  const std::string text = bulletin(10) + bulletin(11);
  const Bytes content = bytes_of(text);
  const Bytes once = perfected_stream(content, kFirstIterations);
  const Bytes longer = perfected_stream(content, rung_iterations(kLongStage, content.size()));
  const Bytes best = perfected_stream(content, final_iterations(content.size()));
  ASSERT_LT(best.size(), longer.size()) << "the sample no longer shows what the last rung gains";
  ASSERT_LT(longer.size(), once.size());
  Board board({{"BULLET10.CLR", text}});
  board.pack_cached("COLD.ZIP");
  // What an earlier night's zopfli rung left, newer than the cold pack.
  write_pack(pack_named(board.streams, -std::chrono::seconds(1)),
             {entry_for(text, once, kZopfliStage)});
  for (int night = 1; night < 4; ++night) {
    const std::string archive = board.pack_cached("OUT" + std::to_string(night) + ".ZIP");
    expect_sound(archive, {{"BULLET10.CLR", text}});
    const std::optional<CachedStream> cached = board.cached(text);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->stage, night == 1 ? kLongStage : kPerfectStage) << night;
    EXPECT_EQ(cached->stream, night == 1 ? longer : best) << night;
  }
}

// zopfli's own stream of `bytes`, blocks split as zopfli splits them: on
// the sample below, smaller than any rung's.
Bytes zopfli_stream(const Bytes& bytes) {
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  options.numiterations = 400;
  unsigned char bit = 0;
  unsigned char* out = nullptr;
  std::size_t size = 0;
  ZopfliDeflate(&options, 2, 1, bytes.data(), bytes.size(), &bit, &out, &size);
  Bytes stream(out, out + size);
  std::free(out);
  return stream;
}

// The stream a file ends with is the smallest its rungs made, however
// many nights took it there: one that climbs them from its first stream
// ends as one that an earlier night left on a rung. A smaller stream already cached
// (from a stronger search) is kept: a cached stream never grows.
TEST(StreamCache, EveryRungKeepsTheSmallerStreamWhateverWayAFileWentThere) {
  const std::string text = bulletin(7, 2000);
  const Bytes content = bytes_of(text);
  const Bytes strongest = deflate_portably(content, content.size(), kStrongestLevel);
  const Bytes once = perfected_stream(content, kFirstIterations);
  const Bytes smaller = zopfli_stream(content);
  const Bytes last = perfected_stream(content, final_iterations(content.size()));
  ASSERT_LT(smaller.size(), last.size()) << "the sample no longer shows the case";
  Board straight({{"BULLET7.CLR", text}});
  straight.pack_cached("COLD.ZIP");
  straight.pack_cached("NIGHT2.ZIP");
  straight.pack_cached("NIGHT3.ZIP");
  const std::optional<CachedStream> direct = straight.cached(text);
  ASSERT_TRUE(direct.has_value());
  ASSERT_EQ(direct->stage, kPerfectStage);

  struct Case {
    const char* name;
    Bytes left;  // what an earlier night left
    unsigned stage;
    bool kept;  // rather than what the straight way ends with
  };
  const Case cases[] = {
      {"the strongest stream a night before", strongest, kStrongestStage, false},
      {"zopfli's first rung a night before", once.size() < strongest.size() ? once : strongest,
       kZopfliStage, false},
      {"zopfli's own, smaller than the last rung's", smaller, kStrongestStage, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board({{"BULLET7.CLR", text}});
    board.pack_cached("COLD.ZIP");
    write_pack(pack_named(board.streams, -std::chrono::seconds(1)),
               {entry_for(text, c.left, c.stage)});
    expect_sound(board.pack_cached("NIGHT2.ZIP"), {{"BULLET7.CLR", text}});
    board.pack_cached("NIGHT3.ZIP");
    const std::optional<CachedStream> later = board.cached(text);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->stage, kPerfectStage);
    EXPECT_EQ(later->stream, c.kept ? c.left : direct->stream);
  }
}

}  // namespace
}  // namespace tolvare

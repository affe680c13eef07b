#include "stream_cache.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace tolvare {
namespace {

constexpr unsigned char kMagic[8] = {'T', 'V', 'S', 'T', 'R', 'M', '\r', 1};
constexpr std::size_t kKeyAt = 8;
constexpr std::size_t kSizeAt = kKeyAt + 32;
constexpr std::size_t kCrcAt = kSizeAt + 8;
constexpr std::size_t kStageAt = kCrcAt + 4;
constexpr std::size_t kLengthAt = kStageAt + 4;
constexpr std::size_t kCheckAt = kLengthAt + 8;
constexpr std::size_t kHeaderSize = kCheckAt + 4;

// The largest stream worth reading: the stream of a file at the whole-file
// limit is smaller than the file.
constexpr std::size_t kLargestEntry = kHeaderSize + (64u << 20);

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
// A use refreshes an entry's time only when it is older than this: nightly
// runs need no finer order, and a warm run then writes nothing.
constexpr std::int64_t kRefreshAfter = 3600 * kNanosecondsPerSecond;
// A temporary file this old belongs to no run still writing it.
constexpr std::int64_t kStaleTemporary = 3600 * kNanosecondsPerSecond;
constexpr std::uint64_t kBlock = 4096;
constexpr std::string_view kTemporaryPrefix = ".tmp-";
// An empty file whose time is that of the last trim, and how long a trim
// serves: longer than a night's job, shorter than a day.
constexpr std::string_view kTrimStamp = ".trimmed";
constexpr std::int64_t kTrimEvery = 6 * 3600 * kNanosecondsPerSecond;
// An entry used this recently was used by one of the last nights' runs: a
// nightly run refreshes every entry it uses.
constexpr std::int64_t kRecentUse = 36 * 3600 * kNanosecondsPerSecond;

std::uint64_t blocks_of(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

void put(std::vector<unsigned char>& out, std::size_t at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get(std::span<const unsigned char> in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t{in[at + i]} << (8 * i);
  return value;
}

std::uint32_t crc_of(std::span<const unsigned char> bytes) {
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

// The entry's CRC covers its header up to the CRC itself and the stream.
std::uint32_t entry_check(std::span<const unsigned char> entry) {
  const std::uint32_t header = libdeflate_crc32(0, entry.data(), kCheckAt);
  return libdeflate_crc32(header, entry.data() + kHeaderSize, entry.size() - kHeaderSize);
}

bool is_key_name(const std::string& name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ${XDG_CACHE_HOME:-$HOME/.cache}, as the XDG base directories have it:
// only an absolute XDG_CACHE_HOME counts.
std::optional<std::string> cache_home(ArchiverFiles& files) {
  if (std::optional<std::string> xdg = files.environment_variable("XDG_CACHE_HOME")) {
    if (xdg->starts_with('/')) return xdg;
  }
  std::optional<std::string> home = files.environment_variable("HOME");
  if (!home || !home->starts_with('/')) return std::nullopt;
  return path_in(*home, ".cache");
}

// Opens the directory `name` in `dir`, made where missing, when it passes
// the checks ssh makes of ~/.ssh: a directory of the user's own that no one
// else may write, reached without a link.
std::optional<int> open_own_directory(ArchiverFiles& files, int dir, const std::string& name) {
  int sub;
  if (files.open_subdirectory(dir, name, sub) != 0) return std::nullopt;
  FileFacts facts;
  if (files.facts_of(sub, facts) == 0 && facts.directory && facts.owned &&
      (facts.mode & 022) == 0) {
    return sub;
  }
  files.close(sub);
  return std::nullopt;
}

bool is_temporary_name(const std::string& name) {
  return name.size() == kTemporaryPrefix.size() + 6 && name.starts_with(kTemporaryPrefix);
}

}  // namespace

std::vector<unsigned char> encode_cache_entry(const ContentKey& key,
                                              std::span<const unsigned char> bytes,
                                              const CachedStream& stream) {
  std::vector<unsigned char> entry(kHeaderSize + stream.stream.size());
  std::memcpy(entry.data(), kMagic, sizeof kMagic);
  std::memcpy(entry.data() + kKeyAt, key.data(), key.size());
  put(entry, kSizeAt, bytes.size(), 8);
  put(entry, kCrcAt, crc_of(bytes), 4);
  put(entry, kStageAt, stream.stage, 4);
  put(entry, kLengthAt, stream.stream.size(), 8);
  std::copy(stream.stream.begin(), stream.stream.end(), entry.begin() + kHeaderSize);
  put(entry, kCheckAt, entry_check(entry), 4);
  return entry;
}

std::optional<CachedStream> decode_cache_entry(std::span<const unsigned char> entry,
                                               const ContentKey& key,
                                               std::span<const unsigned char> bytes) {
  if (entry.size() < kHeaderSize || std::memcmp(entry.data(), kMagic, sizeof kMagic) != 0 ||
      std::memcmp(entry.data() + kKeyAt, key.data(), key.size()) != 0 ||
      get(entry, kSizeAt, 8) != bytes.size() ||
      get(entry, kLengthAt, 8) != entry.size() - kHeaderSize ||
      get(entry, kCheckAt, 4) != entry_check(entry) || get(entry, kCrcAt, 4) != crc_of(bytes)) {
    return std::nullopt;
  }
  CachedStream stream;
  stream.stage = static_cast<unsigned>(get(entry, kStageAt, 4));
  stream.stream.assign(entry.begin() + kHeaderSize, entry.end());
  return stream;
}

std::unique_ptr<StreamCache> StreamCache::open(ArchiverFiles& files, std::uint64_t bound) {
  const std::optional<std::string> home = cache_home(files);
  if (!home) return nullptr;
  return open_in(files, *home, bound);
}

std::unique_ptr<StreamCache> StreamCache::open_in(ArchiverFiles& files, const std::string& home,
                                                  std::uint64_t bound) {
  int root;
  if (files.open_directory(home, root) != 0) return nullptr;
  const std::optional<int> tolvare = open_own_directory(files, root, "tolvare");
  files.close(root);
  if (!tolvare) return nullptr;
  const std::optional<int> streams = open_own_directory(files, *tolvare, "streams");
  files.close(*tolvare);
  if (!streams) return nullptr;
  return std::make_unique<StreamCache>(files, *streams, bound);
}

StreamCache::StreamCache(ArchiverFiles& files, int directory, std::uint64_t bound)
    : files_(files), directory_(directory), bound_(bound) {}

StreamCache::~StreamCache() { files_.close(directory_); }

std::optional<CachedStream> StreamCache::find(const ContentKey& key,
                                              std::span<const unsigned char> bytes,
                                              StreamProof proves) {
  const std::string name = to_hex(key);
  std::vector<unsigned char> entry;
  std::int64_t mtime_ns = 0;
  const std::size_t limit = std::min(kLargestEntry, kHeaderSize + bytes.size());
  if (files_.read_small_file(directory_, name, limit, entry, mtime_ns) != 0) return std::nullopt;
  std::optional<CachedStream> stream = decode_cache_entry(entry, key, bytes);
  if (!stream || !proves(stream->stream, bytes)) return std::nullopt;
  if (now_ns() - mtime_ns > kRefreshAfter && !unwritable_.load()) files_.touch(directory_, name);
  return stream;
}

void StreamCache::store(const ContentKey& key, std::span<const unsigned char> bytes,
                        const CachedStream& stream) {
  if (unwritable_.load()) return;
  const std::vector<unsigned char> entry = encode_cache_entry(key, bytes, stream);
  if (const int error = files_.replace_file(directory_, to_hex(key), entry)) {
    // A full disk, or a cache that may not be written, fails every entry
    // alike; one entry that cannot be replaced (a directory in its place)
    // does not.
    for (int whole_cache : {ENOSPC, EDQUOT, EROFS, EACCES, EPERM, ENOENT, ENOTDIR}) {
      if (error == whole_cache) unwritable_.store(true);
    }
    return;
  }
  stored_any_.store(true);
}

void StreamCache::trim() {
  const std::int64_t now = now_ns();
  // The stamp's time is when a run last trimmed: one trim serves all the
  // calls of a night's job, which would each list the whole cache.
  std::vector<unsigned char> unused;
  std::int64_t trimmed_ns = 0;
  if (files_.read_small_file(directory_, std::string(kTrimStamp), 0, unused, trimmed_ns) == 0 &&
      trimmed_ns <= now && now - trimmed_ns < kTrimEvery) {
    return;
  }
  files_.replace_file(directory_, std::string(kTrimStamp), {});
  std::vector<TimedEntry> entries;
  if (files_.list_timed(directory_, entries) != 0) return;
  std::vector<const TimedEntry*> kept;
  std::uint64_t held = 0, recent = 0;
  for (const TimedEntry& entry : entries) {
    // Whatever is not the cache's own is left alone.
    if (!entry.regular || !entry.owned) continue;
    if (is_temporary_name(entry.name)) {
      if (now - entry.mtime_ns > kStaleTemporary) files_.remove_entry(directory_, entry.name);
      continue;
    }
    if (!is_key_name(entry.name)) continue;
    kept.push_back(&entry);
    held += blocks_of(entry.size);
    if (now - entry.mtime_ns < kRecentUse) recent += blocks_of(entry.size);
  }
  // The bound follows the board: room for twice what the last nights used.
  const std::uint64_t bound = std::clamp(2 * recent, bound_, std::max(bound_, kStreamCacheCap));
  if (held <= bound) return;
  std::sort(kept.begin(), kept.end(), [](const TimedEntry* a, const TimedEntry* b) {
    return a->mtime_ns != b->mtime_ns ? a->mtime_ns < b->mtime_ns : a->name < b->name;
  });
  for (const TimedEntry* entry : kept) {
    if (held <= bound) break;
    // Gone already (another run trimmed it) or not: it no longer counts.
    files_.remove_entry(directory_, entry->name);
    held -= blocks_of(entry->size);
  }
}

}  // namespace tolvare

#include "stream_cache.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>

#include "dos_names.h"
#include "little_endian.h"
#include "temporary_names.h"
#include "xdg_home.h"

namespace tolvare {
namespace {

// An entry: its magic, the key, the content's size and CRC, the stage (its
// low byte; above it the bytes its last rung saved), the stream's length, a CRC of the header
// before it and of the stream; then the stream.
constexpr unsigned char kEntryMagic[8] = {'T', 'V', 'S', 'T', 'R', 'M', '\r', 2};
constexpr std::size_t kKeyAt = 8;
constexpr std::size_t kSizeAt = kKeyAt + std::tuple_size_v<ContentKey>;
constexpr std::size_t kCrcAt = kSizeAt + 8;
constexpr std::size_t kStageAt = kCrcAt + 4;
constexpr std::size_t kLengthAt = kStageAt + 4;
constexpr std::size_t kCheckAt = kLengthAt + 8;
constexpr std::size_t kEntryHeader = kCheckAt + 4;
constexpr std::uint64_t kStageMask = 0xff;
constexpr unsigned kSavedShift = 8;

std::uint64_t stage_field(const CachedStream& stream) {
  return (stream.stage & kStageMask) | std::uint64_t{std::min(stream.saved, kMostSaved)}
                                           << kSavedShift;
}

// A pack: its magic, the entries, then the index, one record each (the
// key, the entry's offset and length, its stage), and a footer: how many
// records, a CRC of them and of that count, and the index's magic.
constexpr unsigned char kPackMagic[8] = {'T', 'V', 'P', 'A', 'C', 'K', '\r', 1};
constexpr unsigned char kIndexMagic[8] = {'T', 'V', 'I', 'N', 'D', 'E', 'X', 1};
constexpr std::size_t kPackHeader = sizeof kPackMagic;
constexpr std::size_t kRecordKeyAt = 0;
constexpr std::size_t kRecordOffsetAt = std::tuple_size_v<ContentKey>;
constexpr std::size_t kRecordLengthAt = kRecordOffsetAt + 8;
constexpr std::size_t kRecordStageAt = kRecordLengthAt + 8;
constexpr std::size_t kRecordSize = kRecordStageAt + 4;
constexpr std::size_t kFooterCheckAt = 8;
constexpr std::size_t kFooterMagicAt = kFooterCheckAt + 4;
constexpr std::size_t kFooterSize = kFooterMagicAt + sizeof kIndexMagic;

// The pack's bytes not yet written are written once they are this many.
constexpr std::size_t kWriteAt = 1u << 20;
// A run writes one entry for each file it packs or copies forward: no
// board has this many, and an index that says it holds more is damaged,
// not read into memory (a huge sparse file could say so).
constexpr std::uint64_t kMostRecords = std::uint64_t{1} << 20;
// Descriptors left free while the packs are opened (each is kept open to
// the end of the call): the run still needs its own, for the archive, the
// files it reads and this call's pack, under a low `ulimit -n`.
constexpr std::size_t kSpareDescriptors = 16;

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
constexpr std::int64_t kHour = 3600 * kNanosecondsPerSecond;
// A temporary file this old belongs to no run still writing it.
constexpr std::int64_t kStaleTemporary = kHour;
// A stream used from a pack older than this is copied forward: nightly
// runs keep what they use within the newest few days' packs.
constexpr std::int64_t kCopyForwardAfter = 72 * kHour;
// Packs put in place this recently hold every stream the last nights used:
// those the nights copied forward, and those they found in packs younger
// than kCopyForwardAfter.
constexpr std::int64_t kRecentPacks = kCopyForwardAfter + 36 * kHour;
constexpr std::uint64_t kBlock = 4096;
constexpr std::string_view kPackSuffix = ".pack";

std::uint64_t blocks_of(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

std::uint32_t crc_of(std::span<const unsigned char> bytes) {
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

// The entry's CRC covers its header up to the CRC itself and the stream.
std::uint32_t entry_check(std::span<const unsigned char> entry) {
  const std::uint32_t header = libdeflate_crc32(0, entry.data(), kCheckAt);
  return libdeflate_crc32(header, entry.data() + kEntryHeader, entry.size() - kEntryHeader);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ${XDG_CACHE_HOME:-$HOME/.cache} (xdg_home.h).
std::optional<std::string> cache_home(Environment& environment) {
  return xdg_home(
      [&environment](const std::string& name) { return environment.environment_variable(name); },
      "XDG_CACHE_HOME", ".cache");
}

// Opens the directory `name` in `dir`, made where missing, when it passes
// the checks ssh makes of ~/.ssh: a directory of the user's own that no one
// else may write, reached without a link.
std::optional<int> open_own_directory(CacheFiles& files, int dir, const std::string& name) {
  const Result<SystemError, int> opened = files.open_subdirectory(dir, name);
  if (opened.failed()) return std::nullopt;
  const int sub = opened.value();
  const Result<SystemError, FileFacts> facts = files.facts_of(sub);
  if (facts.succeeded() && facts.value().directory && facts.value().owned &&
      (facts.value().mode & 022) == 0) {
    return sub;
  }
  static_cast<void>(files.close(sub));
  return std::nullopt;
}

std::vector<unsigned char> encode_record(const PackRecord& record) {
  std::vector<unsigned char> out(kRecordSize);
  std::memcpy(out.data() + kRecordKeyAt, record.key.data(), record.key.size());
  store_le(out.data() + kRecordOffsetAt, 8, record.offset);
  store_le(out.data() + kRecordLengthAt, 8, record.length);
  store_le(out.data() + kRecordStageAt, 4, record.stage);
  return out;
}

// The index and footer of a pack whose records are `records`.
std::vector<unsigned char> encode_index(const std::vector<PackRecord>& records) {
  std::vector<unsigned char> index;
  index.reserve(records.size() * kRecordSize + kFooterSize);
  for (const PackRecord& record : records) {
    const std::vector<unsigned char> bytes = encode_record(record);
    index.insert(index.end(), bytes.begin(), bytes.end());
  }
  const std::size_t footer = index.size();
  index.resize(footer + kFooterSize);
  store_le(index.data() + footer, 8, records.size());
  store_le(index.data() + footer + kFooterCheckAt, 4,
           libdeflate_crc32(0, index.data(), footer + kFooterCheckAt));
  std::memcpy(index.data() + footer + kFooterMagicAt, kIndexMagic, sizeof kIndexMagic);
  return index;
}

// How many records the index before `footer` holds, when the footer is
// sound and the pack of `pack_size` bytes has room for them.
std::optional<std::uint64_t> records_in(std::span<const unsigned char> footer,
                                        std::uint64_t pack_size) {
  if (footer.size() != kFooterSize || pack_size < kPackHeader + kFooterSize ||
      std::memcmp(footer.data() + kFooterMagicAt, kIndexMagic, sizeof kIndexMagic) != 0) {
    return std::nullopt;
  }
  const std::uint64_t count = load_le(footer.data(), 8);
  if (count > kMostRecords || count > (pack_size - kPackHeader - kFooterSize) / kRecordSize) {
    return std::nullopt;
  }
  return count;
}

// The records of `index` (the records and the footer), when its CRC holds
// and each names an entry within the pack's entries, which end at
// `entries_end`.
std::optional<std::vector<PackRecord>> decode_records(std::span<const unsigned char> index,
                                                      std::uint64_t entries_end) {
  const std::size_t footer = index.size() - kFooterSize;
  if (load_le(index.data() + footer + kFooterCheckAt, 4) !=
      libdeflate_crc32(0, index.data(), footer + kFooterCheckAt)) {
    return std::nullopt;
  }
  std::vector<PackRecord> records(footer / kRecordSize);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const unsigned char* at = index.data() + i * kRecordSize;
    PackRecord& record = records[i];
    std::memcpy(record.key.data(), at + kRecordKeyAt, record.key.size());
    record.offset = load_le(at + kRecordOffsetAt, 8);
    record.length = load_le(at + kRecordLengthAt, 8);
    record.stage = static_cast<unsigned>(load_le(at + kRecordStageAt, 4));
    if (record.offset < kPackHeader || record.length < kEntryHeader ||
        record.length > entries_end || record.offset > entries_end - record.length ||
        record.length > UINT32_MAX) {
      return std::nullopt;
    }
  }
  return records;
}

}  // namespace

std::vector<unsigned char> encode_cache_entry(const ContentKey& key,
                                              std::span<const unsigned char> bytes,
                                              const CachedStream& stream) {
  std::vector<unsigned char> entry(kEntryHeader + stream.stream.size());
  std::memcpy(entry.data(), kEntryMagic, sizeof kEntryMagic);
  std::memcpy(entry.data() + kKeyAt, key.data(), key.size());
  store_le(entry.data() + kSizeAt, 8, bytes.size());
  store_le(entry.data() + kCrcAt, 4, crc_of(bytes));
  store_le(entry.data() + kStageAt, 4, stage_field(stream));
  store_le(entry.data() + kLengthAt, 8, stream.stream.size());
  std::copy(stream.stream.begin(), stream.stream.end(), entry.begin() + kEntryHeader);
  store_le(entry.data() + kCheckAt, 4, entry_check(entry));
  return entry;
}

std::optional<CachedStream> decode_cache_entry(std::span<const unsigned char> entry,
                                               const ContentKey& key,
                                               std::span<const unsigned char> bytes) {
  if (entry.size() < kEntryHeader ||
      std::memcmp(entry.data(), kEntryMagic, sizeof kEntryMagic) != 0 ||
      std::memcmp(entry.data() + kKeyAt, key.data(), key.size()) != 0 ||
      load_le(entry.data() + kSizeAt, 8) != bytes.size() ||
      load_le(entry.data() + kLengthAt, 8) != entry.size() - kEntryHeader ||
      load_le(entry.data() + kCheckAt, 4) != entry_check(entry) ||
      load_le(entry.data() + kCrcAt, 4) != crc_of(bytes)) {
    return std::nullopt;
  }
  CachedStream stream;
  const std::uint64_t stage = load_le(entry.data() + kStageAt, 4);
  stream.stage = static_cast<unsigned>(stage & kStageMask);
  stream.saved = static_cast<std::uint32_t>(stage >> kSavedShift);
  stream.stream.assign(entry.begin() + kEntryHeader, entry.end());
  return stream;
}

std::vector<unsigned char> encode_pack(const std::vector<std::vector<unsigned char>>& entries) {
  std::vector<unsigned char> pack(kPackMagic, kPackMagic + sizeof kPackMagic);
  std::vector<PackRecord> records;
  for (const std::vector<unsigned char>& entry : entries) {
    PackRecord record;
    if (entry.size() >= kEntryHeader) {
      std::memcpy(record.key.data(), entry.data() + kKeyAt, record.key.size());
      record.stage = static_cast<unsigned>(load_le(entry.data() + kStageAt, 4) & kStageMask);
    }
    record.offset = pack.size();
    record.length = entry.size();
    records.push_back(record);
    pack.insert(pack.end(), entry.begin(), entry.end());
  }
  const std::vector<unsigned char> index = encode_index(records);
  pack.insert(pack.end(), index.begin(), index.end());
  return pack;
}

std::optional<std::vector<PackRecord>> decode_pack_index(std::span<const unsigned char> pack) {
  if (pack.size() < kPackHeader + kFooterSize ||
      std::memcmp(pack.data(), kPackMagic, sizeof kPackMagic) != 0) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> count =
      records_in(pack.subspan(pack.size() - kFooterSize), pack.size());
  if (!count) return std::nullopt;
  const std::size_t index_at = pack.size() - kFooterSize - *count * kRecordSize;
  return decode_records(pack.subspan(index_at), index_at);
}

std::string pack_name(std::int64_t time_ns, const std::string& unique) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string name(16, '0');
  const auto time = static_cast<std::uint64_t>(time_ns);
  for (int i = 0; i < 16; ++i) name[i] = kDigits[(time >> (60 - 4 * i)) & 15];
  return name + "-" + unique + std::string(kPackSuffix);
}

std::optional<std::int64_t> pack_time(const std::string& name) {
  if (name.size() != 16 + 1 + kUniqueLength + kPackSuffix.size() || name[16] != '-' ||
      !name.ends_with(kPackSuffix) || !std::all_of(name.begin(), name.begin() + 16, is_hex) ||
      name[0] > '7') {  // a time before the year 2262
    return std::nullopt;
  }
  std::uint64_t time = 0;
  for (int i = 0; i < 16; ++i) {
    time =
        time << 4 | static_cast<std::uint64_t>(name[i] <= '9' ? name[i] - '0' : name[i] - 'a' + 10);
  }
  return static_cast<std::int64_t>(time);
}

std::unique_ptr<StreamCache> StreamCache::open(CacheFiles& files, Environment& environment,
                                               std::uint64_t bound) {
  const std::optional<std::string> home = cache_home(environment);
  if (!home) return nullptr;
  return open_in(files, *home, bound);
}

std::unique_ptr<StreamCache> StreamCache::open_in(CacheFiles& files, const std::string& home,
                                                  std::uint64_t bound) {
  const Result<SystemError, int> opened = files.open_directory(home);
  if (opened.failed()) return nullptr;
  const int root = opened.value();
  const std::optional<int> tolvare = open_own_directory(files, root, "tolvare");
  static_cast<void>(files.close(root));
  if (!tolvare) return nullptr;
  const std::optional<int> streams = open_own_directory(files, *tolvare, "streams");
  static_cast<void>(files.close(*tolvare));
  if (!streams) return nullptr;
  return std::make_unique<StreamCache>(files, *streams, bound);
}

std::size_t StreamCache::KeyHash::operator()(const ContentKey& key) const {
  std::size_t hash;
  std::memcpy(&hash, key.data(), sizeof hash);  // the key is a hash already
  return hash;
}

StreamCache::StreamCache(CacheFiles& files, int directory, std::uint64_t bound)
    : files_(files), directory_(directory), bound_(bound), opened_ns_(now_ns()) {
  read_packs();
}

StreamCache::~StreamCache() {
  drop_own_pack();
  for (const Pack& pack : packs_) static_cast<void>(files_.close(pack.fd));
  static_cast<void>(files_.close(directory_));
}

void StreamCache::read_packs() {
  Result<SystemError, std::vector<TimedEntry>> listed = files_.list_timed(directory_);
  if (listed.failed()) return;
  std::vector<std::pair<std::int64_t, std::string>> names;
  for (TimedEntry& entry : listed.value()) {
    const std::optional<std::int64_t> time = pack_time(entry.name);
    if (entry.regular && time) names.emplace_back(*time, std::move(entry.name));
  }
  std::sort(names.begin(), names.end());
  // Only the newest: the trim keeps no more, unless another run is adding
  // packs at the same time.
  const std::size_t from = names.size() > kMostPacks ? names.size() - kMostPacks : 0;
  // The packs stay open, so they are opened while spare descriptors are
  // held, the newest first: under a low limit on open files the newest
  // are read and the run keeps what it needs.
  std::vector<int> spare;
  for (std::size_t i = 0; i < kSpareDescriptors; ++i) {
    const Result<SystemError, int> fd = files_.open_subdirectory(directory_, ".");
    if (fd.failed()) break;
    spare.push_back(fd.value());
  }
  struct Opened {
    std::size_t name;
    int fd;
    std::uint64_t size;
  };
  std::vector<Opened> opened;
  for (std::size_t i = names.size(); spare.size() == kSpareDescriptors && i > from; --i) {
    const Result<SystemError, OpenPack> pack = files_.open_pack(directory_, names[i - 1].second);
    if (pack.succeeded()) {
      opened.push_back(Opened{i - 1, pack.value().fd, pack.value().size});
    } else if (pack.error().number == EMFILE || pack.error().number == ENFILE) {
      break;
    }
  }
  for (int fd : spare) static_cast<void>(files_.close(fd));
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
    add_pack(names[it->name].second, names[it->name].first, it->fd, it->size);
  }
}

void StreamCache::add_pack(const std::string& name, std::int64_t time_ns, int fd,
                           std::uint64_t size) {
  std::vector<unsigned char> footer(kFooterSize);
  std::optional<std::vector<PackRecord>> records;
  bool read = false;
  try {
    if (size >= kPackHeader + kFooterSize &&
        files_.read_pack(fd, size - kFooterSize, footer.data(), footer.size()).succeeded()) {
      read = true;
      std::vector<unsigned char> magic(kPackHeader);
      const std::optional<std::uint64_t> count = records_in(footer, size);
      if (count && files_.read_pack(fd, 0, magic.data(), magic.size()).succeeded() &&
          std::memcmp(magic.data(), kPackMagic, sizeof kPackMagic) == 0) {
        const std::uint64_t index_at = size - kFooterSize - *count * kRecordSize;
        std::vector<unsigned char> index(static_cast<std::size_t>(size - index_at));
        if (files_.read_pack(fd, index_at, index.data(), index.size()).succeeded()) {
          records = decode_records(index, index_at);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // No room for its index: read as no pack, and left for a later run.
    static_cast<void>(files_.close(fd));
    return;
  }
  if (!records) {
    // Put in place only once whole: a pack that reads but does not hold
    // together is damaged, and of no use to anyone.
    if (read || size < kPackHeader + kFooterSize) damaged_.insert(name);
    static_cast<void>(files_.close(fd));
    return;
  }
  const auto pack = static_cast<std::uint32_t>(packs_.size());
  packs_.push_back(Pack{name, fd, time_ns, 0});
  // Older packs come first: the newer wins.
  for (const PackRecord& record : *records) {
    take_over(record.key, Location{pack, static_cast<std::uint32_t>(record.length), record.offset,
                                   record.stage});
  }
}

void StreamCache::take_over(const ContentKey& key, const Location& at) {
  const auto [it, added] = index_.try_emplace(key, at);
  if (!added) {
    if (it->second.pack != kOwnPack) --packs_[it->second.pack].winners;
    it->second = at;
  }
  if (at.pack != kOwnPack) ++packs_[at.pack].winners;
}

bool StreamCache::copies_forward(std::uint32_t pack) const {
  return opened_ns_ - packs_[pack].time_ns > kCopyForwardAfter ||
         packs_.size() - pack > kMostPacks / 2;
}

bool StreamCache::indexed_at(const ContentKey& key, const Location& at) const {
  const auto it = index_.find(key);
  return it != index_.end() && it->second.pack == at.pack && it->second.offset == at.offset;
}

bool StreamCache::at_the_edge(std::uint32_t pack) const {
  return packs_.size() - pack > kMostPacks / 4;
}

Result<SystemError, std::vector<unsigned char>> StreamCache::read_entry(const Location& at) {
  std::vector<unsigned char> entry(at.length);
  const auto read_from = [&](int fd) -> Result<SystemError, std::vector<unsigned char>> {
    if (SystemResult read = files_.read_pack(fd, at.offset, entry.data(), entry.size());
        read.failed()) {
      return read.error();
    }
    return std::move(entry);
  };
  if (at.pack != kOwnPack) return read_from(packs_[at.pack].fd);
  std::lock_guard<std::mutex> lock(mutex_);
  // The run's own pack, given up: what it held is found nowhere.
  if (unwritable_) return SystemError{ENOENT};
  if (at.offset >= own_written_) {
    std::memcpy(entry.data(), own_buffer_.data() + (at.offset - own_written_), entry.size());
    return entry;
  }
  return read_from(own_fd_);
}

std::optional<CachedStream> StreamCache::find(const ContentKey& key,
                                              std::span<const unsigned char> bytes,
                                              StreamProof proves) {
  Location at;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    at = it->second;
  }
  // A stream that fits the file is no longer than the file stored (five
  // bytes a block of 65,535) and its header; a longer one is not read.
  if (at.length > kEntryHeader + bytes.size() + 5 * (bytes.size() / 65535 + 1)) {
    return std::nullopt;
  }
  const Result<SystemError, std::vector<unsigned char>> read = read_entry(at);
  if (read.failed()) return std::nullopt;
  const std::vector<unsigned char>& entry = read.value();
  std::optional<CachedStream> stream = decode_cache_entry(entry, key, bytes);
  if (!stream || stream->stage != at.stage || !proves(stream->stream, bytes)) return std::nullopt;
  if (at.pack != kOwnPack && (copies_forward(at.pack) || at_the_edge(at.pack))) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (indexed_at(key, at)) {
      if (copies_forward(at.pack)) {
        append(key, at.stage, entry);
        copied_forward_ = true;
      } else {
        at_the_edge_.emplace_back(key, at);
      }
    }
  }
  return stream;
}

void StreamCache::store(const ContentKey& key, std::span<const unsigned char> bytes,
                        const CachedStream& stream) {
  const std::vector<unsigned char> entry = encode_cache_entry(key, bytes, stream);
  std::lock_guard<std::mutex> lock(mutex_);
  append(key, stream.stage, entry);
}

void StreamCache::append(const ContentKey& key, unsigned stage,
                         std::span<const unsigned char> entry) {
  if (unwritable_) return;
  if (own_fd_ < 0) {
    // A new pack, under a temporary name in the cache's directory.
    Result<SystemError, TemporaryFile> created = create_under_free_name(
        kTemporaryPrefix,
        [this](const std::string& name) { return files_.create_pack(directory_, name); });
    if (created.failed()) {
      unwritable_ = true;
      return;
    }
    own_temporary_ = std::move(created.value().name);
    own_fd_ = created.value().fd;
    own_buffer_.reserve(kWriteAt + kPackHeader);
    own_buffer_.assign(kPackMagic, kPackMagic + sizeof kPackMagic);
  }
  const std::uint64_t offset = own_written_ + own_buffer_.size();
  own_buffer_.insert(own_buffer_.end(), entry.begin(), entry.end());
  take_over(key, Location{kOwnPack, static_cast<std::uint32_t>(entry.size()), offset, stage});
  // A failure has given up the pack: nothing more goes in.
  if (own_buffer_.size() >= kWriteAt) static_cast<void>(flush());
}

SystemResult StreamCache::flush() {
  if (unwritable_) return SystemError{ENOENT};
  if (SystemResult written = files_.write_pack(own_fd_, own_written_, own_buffer_);
      written.failed()) {
    // A full disk, or a cache that may not be written: this call's pack is
    // given up, and what it held is found nowhere.
    unwritable_ = true;
    return written;
  }
  own_written_ += own_buffer_.size();
  own_buffer_.clear();
  return SystemResult::success();
}

SystemResult StreamCache::write_index() {
  std::vector<PackRecord> records;
  for (const auto& [key, at] : index_) {
    if (at.pack == kOwnPack) records.push_back(PackRecord{key, at.offset, at.length, at.stage});
  }
  std::sort(records.begin(), records.end(),
            [](const PackRecord& a, const PackRecord& b) { return a.offset < b.offset; });
  const std::vector<unsigned char> index = encode_index(records);
  own_buffer_.insert(own_buffer_.end(), index.begin(), index.end());
  return flush();
}

void StreamCache::copy_the_edge_forward() {
  if (copied_forward_) {
    for (const auto& [key, at] : at_the_edge_) {
      if (unwritable_ || !indexed_at(key, at)) continue;
      const Result<SystemError, std::vector<unsigned char>> entry = read_entry(at);
      if (entry.succeeded()) append(key, at.stage, entry.value());
    }
  }
  at_the_edge_.clear();
}

void StreamCache::finish() {
  if (own_fd_ < 0) return;
  copy_the_edge_forward();
  const bool whole = !unwritable_ && write_index().succeeded();
  const SystemResult closed = files_.close(own_fd_);
  own_fd_ = -1;
  own_buffer_ = {};
  if (!whole || closed.failed()) {
    unwritable_ = true;
    drop_own_pack();
    return;
  }
  // Newer than every pack it read, even when the clock has gone back: its
  // entries are to win over theirs.
  std::int64_t time = now_ns();
  if (!packs_.empty() && packs_.back().time_ns < INT64_MAX) {
    time = std::max(time, packs_.back().time_ns + 1);
  }
  const std::string name = pack_name(time, own_temporary_.substr(kTemporaryPrefix.size()));
  if (files_.rename_entry(directory_, own_temporary_, name).failed()) {
    drop_own_pack();
    return;
  }
  own_temporary_.clear();
  trim(name);
}

bool StreamCache::give_back_space() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (own_fd_ < 0 && own_temporary_.empty()) return false;
  drop_own_pack();
  return true;
}

void StreamCache::drop_own_pack() {
  if (own_fd_ >= 0) static_cast<void>(files_.close(own_fd_));
  own_fd_ = -1;
  if (!own_temporary_.empty()) static_cast<void>(files_.remove_entry(directory_, own_temporary_));
  own_temporary_.clear();
  unwritable_ = true;
  // What the pack held is found nowhere now.
  std::erase_if(index_, [](const auto& item) { return item.second.pack == kOwnPack; });
}

void StreamCache::trim(const std::string& own_name) {
  const Result<SystemError, std::vector<TimedEntry>> listed = files_.list_timed(directory_);
  if (listed.failed()) return;
  const std::vector<TimedEntry>& entries = listed.value();
  const std::int64_t now = now_ns();
  std::unordered_set<std::string> superseded;
  for (const Pack& pack : packs_) {
    if (pack.winners == 0) superseded.insert(pack.name);
  }
  struct Kept {
    std::int64_t time_ns;
    std::string name;
    std::uint64_t size;
  };
  std::vector<Kept> kept;
  for (const TimedEntry& entry : entries) {
    // Whatever is not the cache's own is left alone.
    if (!entry.regular || !entry.owned) continue;
    const std::optional<std::int64_t> time = pack_time(entry.name);
    const bool drop = (is_temporary_name(entry.name) && now - entry.mtime_ns > kStaleTemporary) ||
                      (time && entry.name != own_name &&
                       (superseded.count(entry.name) != 0 || damaged_.count(entry.name) != 0));
    if (drop) {
      // Gone already (another run trimmed it) or not: it no longer counts.
      static_cast<void>(files_.remove_entry(directory_, entry.name));
    } else if (time) {
      kept.push_back(Kept{*time, entry.name, blocks_of(entry.size)});
    }
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return a.time_ns != b.time_ns ? a.time_ns < b.time_ns : a.name < b.name;
  });
  std::uint64_t held = 0, recent = 0;
  for (const Kept& pack : kept) {
    held += pack.size;
    if (now - pack.time_ns < kRecentPacks) recent += pack.size;
  }
  // The bound follows the board: room for twice what the last nights used.
  const std::uint64_t bound = std::clamp(2 * recent, bound_, std::max(bound_, kStreamCacheCap));
  std::size_t left = kept.size();
  for (const Kept& pack : kept) {
    if (held <= bound && left <= kMostPacks) break;
    if (pack.name == own_name) continue;
    // One that stays (a file that may not be removed) still takes its room.
    const SystemResult removed = files_.remove_entry(directory_, pack.name);
    if (removed.failed() && removed.error().number != ENOENT) continue;
    held -= pack.size;
    --left;
  }
}

}  // namespace tolvare

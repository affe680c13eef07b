// A pack of the stream cache as read from disk, where anything may have
// damaged it or put another file in its place. Its index is decoded only
// when sound, and then names entries that lie within the pack, before its
// index; an entry read at a record is decoded only when whole and of the
// file asked for. The input, cut into entries at the 0xff bytes, also
// goes through encode_pack, and the index read back is that of the pack
// written: the entries in order, each with its key and stage.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "stream_cache.h"

using namespace tolvare;

namespace {

using Bytes = std::vector<unsigned char>;

// An entry's header: the magic, the key, the content's size and CRC, the
// stage, the stream's length, the header's check (stream_cache.cpp).
constexpr std::size_t kKeyAt = 8;
constexpr std::size_t kStageAt = kKeyAt + 16 + 8 + 4;
constexpr std::size_t kEntryHeader = kStageAt + 4 + 8 + 4;
// The stage is the stage field's low byte; the bytes the entry's last
// rung saved sit above it, and the index holds the stage alone.
constexpr std::uint32_t kStageBits = 0xff;

std::uint32_t load32(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void check_read(std::span<const unsigned char> pack) {
  const std::optional<std::vector<PackRecord>> index = decode_pack_index(pack);
  if (!index) return;
  constexpr std::uint64_t kPackHeader = 8, kRecordSize = 16 + 8 + 8 + 4, kFooterSize = 20;
  const std::uint64_t entries_end = pack.size() - kFooterSize - index->size() * kRecordSize;
  if (pack.size() < kPackHeader + kFooterSize + index->size() * kRecordSize) std::abort();
  for (const PackRecord& record : *index) {
    if (record.offset < kPackHeader || record.length < kEntryHeader ||
        record.offset + record.length > entries_end) {
      std::abort();
    }
    // Read at the record, for a file of the entry's own size or none: the
    // stream comes back only from an entry that holds it whole.
    const std::span<const unsigned char> entry = pack.subspan(record.offset, record.length);
    const Bytes none;
    const std::optional<CachedStream> found = decode_cache_entry(entry, record.key, none);
    if (found && found->stream.size() != record.length - kEntryHeader) std::abort();
  }
}

void check_written(std::span<const unsigned char> data) {
  std::vector<Bytes> entries(1);
  for (unsigned char byte : data) {
    if (byte == 0xff) {
      entries.emplace_back();
    } else {
      entries.back().push_back(byte);
    }
  }
  for (Bytes& entry : entries) {
    if (entry.size() < kEntryHeader) entry.resize(kEntryHeader);  // the index holds no less
  }
  const Bytes pack = encode_pack(entries);
  check_read(pack);
  const std::optional<std::vector<PackRecord>> index = decode_pack_index(pack);
  if (!index || index->size() != entries.size()) std::abort();
  std::uint64_t offset = 8;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PackRecord& record = (*index)[i];
    if (record.offset != offset || record.length != entries[i].size() ||
        !std::equal(record.key.begin(), record.key.end(), entries[i].begin() + kKeyAt) ||
        record.stage != (load32(entries[i].data() + kStageAt) & kStageBits)) {
      std::abort();
    }
    offset += entries[i].size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> bytes(data, size);
  check_read(bytes);
  check_written(bytes);
  return 0;
}

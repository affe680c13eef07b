#include "entry_compression.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <optional>

namespace tolvare {
namespace {

constexpr int kZlibLevel = 9;
constexpr int kRawWindowBits = -15;  // raw deflate, 32 KB window
constexpr int kZlibMemoryLevel = 9;

// The thread's ThreadCompressor, if it holds one.
thread_local ThreadCompressor* t_held = nullptr;

// Which of a thread's compressors serves `level`.
std::size_t slot_of(int level) { return level == kStrongestLevel ? 1 : 0; }

// One compressor for each thread and level, for as long as the thread
// lasts: its tables are large, and setting them up for every small file
// would cost more than compressing it; a compressor is not to be shared by
// threads.
libdeflate_compressor& compressor(int level) {
  if (t_held != nullptr) {
    libdeflate_compressor* held = t_held->get(level);
    if (held == nullptr) throw std::bad_alloc();
    return *held;
  }
  struct Holder {
    std::array<libdeflate_compressor*, 2> compressors = {};
    ~Holder() {
      for (libdeflate_compressor* c : compressors) libdeflate_free_compressor(c);
    }
  };
  thread_local Holder holder;
  libdeflate_compressor*& c = holder.compressors[slot_of(level)];
  if (c == nullptr) c = libdeflate_alloc_compressor(level);
  if (c == nullptr) throw std::bad_alloc();
  return *c;
}

// The same for the decompressor that proves streams: setting one up for
// each cached stream costs more than a small file's proof.
libdeflate_decompressor& decompressor() {
  if (t_held != nullptr) {
    libdeflate_decompressor* held = t_held->decompressor();
    if (held == nullptr) throw std::bad_alloc();
    return *held;
  }
  struct Holder {
    libdeflate_decompressor* decompressor = nullptr;
    ~Holder() { libdeflate_free_decompressor(decompressor); }
  };
  thread_local Holder holder;
  if (holder.decompressor == nullptr) holder.decompressor = libdeflate_alloc_decompressor();
  if (holder.decompressor == nullptr) throw std::bad_alloc();
  return *holder.decompressor;
}

std::vector<unsigned char> libdeflate_deflate(std::span<const unsigned char> bytes,
                                              std::size_t limit, int level) {
  libdeflate_compressor& c = compressor(level);
  const std::size_t room = std::min(limit, libdeflate_deflate_compress_bound(&c, bytes.size()));
  std::vector<unsigned char> stream(room);
  const std::size_t size =
      libdeflate_deflate_compress(&c, bytes.data(), bytes.size(), stream.data(), stream.size());
  stream.resize(size);  // 0: it did not fit
  return stream;
}

// Bits of a deflate stream, least significant first (RFC 1951 3.1.1).
// Where the stream ends before the bits asked for, it remembers that it
// ran out: what was read holds only while ran_out() is false, which a
// reading asks before it trusts its result.
class BitReader {
 public:
  BitReader(std::span<const unsigned char> bytes, std::uint64_t position)
      : bytes_(bytes), position_(position) {}

  // The next `count` (at most 8) bits.
  unsigned read(int count) {
    const unsigned value = peek(count);
    skip(count);
    return value;
  }
  // The next `count` (at most 8) bits, left to be read; zeros past the end.
  unsigned peek(int count) const {
    const std::size_t byte = static_cast<std::size_t>(position_ / 8);
    unsigned window = 0;
    if (byte < bytes_.size()) window = bytes_[byte];
    if (byte + 1 < bytes_.size()) window |= static_cast<unsigned>(bytes_[byte + 1]) << 8;
    return (window >> (position_ % 8)) & ((1u << count) - 1u);
  }
  void skip(int count) {
    const std::uint64_t end = position_ + static_cast<std::uint64_t>(count);
    if (end > bytes_.size() * std::uint64_t{8}) {
      ran_out_ = true;
      return;
    }
    position_ = end;
  }

  // Whether the stream ended before a read's bits.
  bool ran_out() const { return ran_out_; }

 private:
  std::span<const unsigned char> bytes_;
  std::uint64_t position_;
  bool ran_out_ = false;
};

// The canonical Huffman code of the code-length alphabet (19 symbols, codes
// of at most 7 bits; RFC 1951 3.2.2), decoded through a table of every
// 7 bits the stream may hold next.
class CodeLengthCode {
 public:
  static constexpr int kSymbols = 19;
  static constexpr int kLongest = 7;

  // False when the lengths over-subscribe the code.
  bool build(const std::array<unsigned, kSymbols>& lengths) {
    complete_ = false;
    std::array<int, kLongest + 1> count = {};
    for (unsigned length : lengths) ++count[length];
    int left = 1;
    for (int length = 1; length <= kLongest; ++length) {
      left = left * 2 - count[length];
      if (left < 0) return false;
    }
    complete_ = left == 0;
    // Codes go to the symbols by length, then by symbol, counting up; the
    // stream gives a code's bits from its first, so the table's index holds
    // them reversed, with every value of the bits after it.
    table_.fill(Entry{});
    unsigned code = 0;
    for (int length = 1; length <= kLongest; ++length) {
      for (int symbol = 0; symbol < kSymbols; ++symbol) {
        if (lengths[symbol] != static_cast<unsigned>(length)) continue;
        unsigned reversed = 0;
        for (int bit = 0; bit < length; ++bit)
          reversed |= ((code >> bit) & 1u) << (length - 1 - bit);
        for (unsigned index = reversed; index < table_.size(); index += 1u << length) {
          table_[index] =
              Entry{static_cast<std::uint8_t>(symbol), static_cast<std::uint8_t>(length)};
        }
        ++code;
      }
      code <<= 1;
    }
    return true;
  }

  // The next symbol; nullopt when the bits form no code.
  std::optional<unsigned> decode(BitReader& bits) const {
    const Entry entry = table_[bits.peek(kLongest)];
    if (entry.length == 0) return std::nullopt;
    bits.skip(entry.length);
    return entry.symbol;
  }

  // Whether the lengths fill the code space exactly.
  bool complete() const { return complete_; }

 private:
  // A symbol and the length of its code; length 0 where no code begins
  // with those bits.
  struct Entry {
    std::uint8_t symbol = 0;
    std::uint8_t length = 0;
  };
  bool complete_ = false;
  std::array<Entry, 1u << kLongest> table_ = {};
};

// The order in which a dynamic header lists the code-length code's lengths
// (RFC 1951 3.2.7).
constexpr std::array<int, CodeLengthCode::kSymbols> kCodeLengthOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The code-length alphabet's repeat codes 16, 17 and 18 (RFC 1951 3.2.7):
// how many extra bits give the count, and the least count. 16 repeats the
// previous length, 17 and 18 a zero.
struct RepeatCode {
  int extra_bits;
  unsigned least;
};
constexpr std::array<RepeatCode, 3> kRepeatCodes = {{{2, 3}, {3, 3}, {7, 11}}};

// The first bits of a block (RFC 1951 3.2.3): BFINAL and BTYPE.
struct BlockStart {
  bool final_block = false;
  unsigned type = 0;  // 0 stored, 1 fixed codes, 2 dynamic codes, 3 reserved
};
constexpr unsigned kDynamicCodes = 2;

std::optional<BlockStart> read_block_start(BitReader& bits) {
  const unsigned final_block = bits.read(1);
  const unsigned type = bits.read(2);
  if (bits.ran_out()) return std::nullopt;
  return BlockStart{final_block == 1, type};
}

// The literal/length and distance code lengths that the header of a block
// with dynamic codes gives, and whether its code length code fills its
// code space exactly.
struct DynamicCodes {
  std::array<std::uint8_t, 286 + 30> lengths;  // literal/length, then distance
  std::size_t literal_count = 0;
  std::size_t distance_count = 0;
  bool length_code_complete = false;

  std::span<const std::uint8_t> literal_lengths() const { return {lengths.data(), literal_count}; }
  std::span<const std::uint8_t> distance_lengths() const {
    return {lengths.data() + literal_count, distance_count};
  }
};

// The header of RFC 1951 3.2.7, after BTYPE: HLIT, HDIST and HCLEN, the
// code length code, and the literal/length and distance code lengths it
// codes, with the repeat codes 16, 17 and 18; nullopt when it is not a
// valid header.
std::optional<DynamicCodes> read_dynamic_codes(BitReader& bits) {
  DynamicCodes codes;
  codes.literal_count = bits.read(5) + 257;
  codes.distance_count = bits.read(5) + 1;
  const unsigned length_count = bits.read(4) + 4;
  // Codes 286 and 287, 30 and 31 never occur in the data (RFC 1951 3.2.5).
  if (codes.literal_count > 286 || codes.distance_count > 30) return std::nullopt;

  std::array<unsigned, CodeLengthCode::kSymbols> code_lengths = {};
  for (unsigned i = 0; i < length_count; ++i) code_lengths[kCodeLengthOrder[i]] = bits.read(3);
  CodeLengthCode code;
  if (bits.ran_out() || !code.build(code_lengths)) return std::nullopt;
  codes.length_code_complete = code.complete();

  const std::size_t total = codes.literal_count + codes.distance_count;
  std::size_t got = 0;
  while (got < total) {
    const std::optional<unsigned> symbol = code.decode(bits);
    if (!symbol) return std::nullopt;
    if (*symbol < 16) {
      codes.lengths[got++] = static_cast<std::uint8_t>(*symbol);
      continue;
    }
    if (*symbol == 16 && got == 0) return std::nullopt;  // no length to repeat
    const RepeatCode& repeat_code = kRepeatCodes[*symbol - 16];
    const unsigned repeat = bits.read(repeat_code.extra_bits) + repeat_code.least;
    if (got + repeat > total) return std::nullopt;
    const std::uint8_t value = *symbol == 16 ? codes.lengths[got - 1] : 0;
    std::fill_n(codes.lengths.begin() + static_cast<std::ptrdiff_t>(got), repeat, value);
    got += repeat;
  }
  if (bits.ran_out()) return std::nullopt;
  return codes;
}

// Whether `lengths` form a Huffman code that fills its code space exactly,
// or, where `one_code_allowed`, one code of a single bit (which zlib, and
// the RFC 1951 note on a lone distance code, accept).
bool plain_code(std::span<const std::uint8_t> lengths, bool one_code_allowed) {
  constexpr unsigned kLongest = 15;
  std::array<unsigned, kLongest + 1> count = {};
  for (std::uint8_t length : lengths) ++count[length];
  std::int64_t left = 1;
  for (unsigned length = 1; length <= kLongest; ++length) {
    left = left * 2 - count[length];
    if (left < 0) return false;
  }
  if (left == 0) return true;
  const bool one_bit_code =
      count[1] == 1 && std::accumulate(count.begin() + 2, count.end(), 0u) == 0;
  return one_code_allowed && one_bit_code;
}

// Whether the three codes of a block are each as every decoder builds them
// alike (see proves_as_one_block), with a code for the end of the block.
bool plain_codes(const DynamicCodes& codes) {
  return codes.length_code_complete && codes.lengths[256] != 0 &&
         plain_code(codes.literal_lengths(), false) && plain_code(codes.distance_lengths(), true);
}

// The shape of the block that starts at bit `position`, from its header. A
// distance code whose lengths are all zero has no codes: RFC 1951 3.2.7
// allows it ("the data is all literals"), but not every unzipper reads it.
DeflateShape block_shape(std::span<const unsigned char> stream, std::uint64_t position) {
  BitReader bits(stream, position);
  const std::optional<BlockStart> start = read_block_start(bits);
  if (!start) return DeflateShape::kInvalid;
  if (start->type != kDynamicCodes) return DeflateShape::kPortable;  // stored or fixed codes
  const std::optional<DynamicCodes> codes = read_dynamic_codes(bits);
  if (!codes) return DeflateShape::kInvalid;
  const std::span<const std::uint8_t> distances = codes->distance_lengths();
  const bool no_distance_codes =
      std::all_of(distances.begin(), distances.end(), [](std::uint8_t l) { return l == 0; });
  return no_distance_codes ? DeflateShape::kEmptyDistanceCode : DeflateShape::kPortable;
}

class Inflater {
 public:
  Inflater() {
    if (inflateInit2(&stream_, kRawWindowBits) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&stream_); }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_ = {};
};

// Walks the blocks of `stream`, reading each block header; with `expected`,
// the inflated bytes must be exactly those, or the stream is kInvalid.
DeflateShape walk_deflate_stream(std::span<const unsigned char> stream,
                                 const std::span<const unsigned char>* expected) {
  Inflater inflater;
  z_stream& z = inflater.stream();
  z.next_in = const_cast<unsigned char*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  std::array<unsigned char, 1 << 16> scratch;

  DeflateShape shape = DeflateShape::kPortable;
  std::optional<std::uint64_t> next_block = 0;
  std::uint64_t compared = 0;
  for (;;) {
    if (next_block) {
      const DeflateShape block = block_shape(stream, *next_block);
      if (block == DeflateShape::kInvalid) return block;
      if (block == DeflateShape::kEmptyDistanceCode) shape = block;
      next_block.reset();
    }
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    // With Z_BLOCK, inflate returns at the end of each block (data_type
    // bit 7), telling whether that was the final one (bit 6) and how many
    // bits of the last byte it took in are still unused (bits 0 to 2).
    const int result = inflate(&z, Z_BLOCK);
    if (result != Z_OK && result != Z_STREAM_END) return DeflateShape::kInvalid;
    if (expected) {
      const std::size_t got = scratch.size() - z.avail_out;
      if (got > expected->size() - compared ||
          (got != 0 && std::memcmp(scratch.data(), expected->data() + compared, got) != 0)) {
        return DeflateShape::kInvalid;
      }
      compared += got;
    }
    if (result == Z_STREAM_END) break;
    if ((z.data_type & 128) != 0 && (z.data_type & 64) == 0) {
      next_block = z.total_in * 8 - static_cast<unsigned>(z.data_type & 7);
    }
  }
  if (z.avail_in != 0) return DeflateShape::kInvalid;  // bytes after the final block
  if (expected && compared != expected->size()) return DeflateShape::kInvalid;
  return shape;
}

// libdeflate inflates the whole into memory, where zlib's walk takes 64 KB
// at a time: within what packing a file is reckoned to take besides its
// bytes (deflate_pool.h), and as large as any bulletin.
constexpr std::size_t kOneBlockProofLimit = 256u << 10;

// The proof for a stream of one dynamic block with plain codes, by
// libdeflate's decompressor, at half of zlib's cost; nullopt for any
// other stream, which walk_deflate_stream() proves.
//
// The portability check needs every block's header, and only an inflater
// that stops at each block's end finds them: zlib's does, libdeflate's
// does not; for a stream of one block its header is the stream's first
// bits. libdeflate's decompressor and zlib's agree on what a stream of such
// a block holds, and refuse alike what no block of it may hold: a distance
// before the start, input missing or left over (both read to the end of
// the final block; the stream must end there), more output than the file.
// Where they could differ, it is kept out: codes that do not fill their
// space (zlib refuses most of them, libdeflate all but the same few),
// stored and fixed blocks (a fixed block may hold the symbols 286, 287
// and the distances 30, 31, which deflate reserves), and headers with more
// codes than those (read_dynamic_codes refuses them).
std::optional<bool> proves_as_one_block(std::span<const unsigned char> stream,
                                        std::span<const unsigned char> bytes) {
  if (bytes.size() > kOneBlockProofLimit) return std::nullopt;
  BitReader bits(stream, 0);
  const std::optional<BlockStart> start = read_block_start(bits);
  if (!start || !start->final_block || start->type != kDynamicCodes) return std::nullopt;
  const std::optional<DynamicCodes> codes = read_dynamic_codes(bits);
  if (!codes || !plain_codes(*codes)) return std::nullopt;
  // Not zeroed first: the decompressor writes what it makes, and only that
  // much is compared.
  const std::unique_ptr<unsigned char[]> out(new unsigned char[bytes.size()]);
  std::size_t used = 0, made = 0;
  const libdeflate_result result = libdeflate_deflate_decompress_ex(
      &decompressor(), stream.data(), stream.size(), out.get(), bytes.size(), &used, &made);
  return result == LIBDEFLATE_SUCCESS && used == stream.size() && made == bytes.size() &&
         std::memcmp(out.get(), bytes.data(), made) == 0;
}

}  // namespace

DeflateShape inspect_deflate_stream(std::span<const unsigned char> stream) {
  return walk_deflate_stream(stream, nullptr);
}

bool stream_proves_itself(std::span<const unsigned char> stream,
                          std::span<const unsigned char> bytes) {
  if (const std::optional<bool> proved = proves_as_one_block(stream, bytes)) return *proved;
  return walk_deflate_stream(stream, &bytes) == DeflateShape::kPortable;
}

std::vector<unsigned char> zlib_deflate(std::span<const unsigned char> bytes, std::size_t limit) {
  z_stream z = {};
  if (deflateInit2(&z, kZlibLevel, Z_DEFLATED, kRawWindowBits, kZlibMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  std::vector<unsigned char> stream(std::min<std::size_t>(limit, deflateBound(&z, bytes.size())));
  z.next_in = const_cast<unsigned char*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = stream.data();
  z.avail_out = static_cast<uInt>(stream.size());
  const int result = deflate(&z, Z_FINISH);
  stream.resize(result == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return stream;
}

namespace {

// The shape of a stream libdeflate has just written, which is valid
// deflate: where its first block is its final one, that block's header
// alone; else every block's, found by zlib's walk.
DeflateShape own_stream_shape(std::span<const unsigned char> stream) {
  const DeflateShape first = block_shape(stream, 0);
  BitReader bits(stream, 0);
  if (first != DeflateShape::kInvalid && read_block_start(bits)->final_block) return first;
  return inspect_deflate_stream(stream);
}

}  // namespace

std::vector<unsigned char> deflate_portably(std::span<const unsigned char> bytes, std::size_t limit,
                                            int level) {
  std::vector<unsigned char> stream = libdeflate_deflate(bytes, limit, level);
  if (stream.empty() || own_stream_shape(stream) == DeflateShape::kPortable) return stream;
  return zlib_deflate(bytes, limit);
}

ThreadCompressor::ThreadCompressor() : outer_(t_held) { t_held = this; }

ThreadCompressor::~ThreadCompressor() {
  t_held = outer_;
  release();
}

libdeflate_compressor* ThreadCompressor::get(int level) {
  libdeflate_compressor*& c = compressors_[slot_of(level)];
  if (c == nullptr) c = libdeflate_alloc_compressor(level);
  return c;
}

bool ThreadCompressor::held() const {
  return std::any_of(compressors_.begin(), compressors_.end(),
                     [](const libdeflate_compressor* c) { return c != nullptr; });
}

libdeflate_decompressor* ThreadCompressor::decompressor() {
  if (decompressor_ == nullptr) decompressor_ = libdeflate_alloc_decompressor();
  return decompressor_;
}

void ThreadCompressor::release() {
  for (libdeflate_compressor*& c : compressors_) {
    libdeflate_free_compressor(c);
    c = nullptr;
  }
  libdeflate_free_decompressor(decompressor_);
  decompressor_ = nullptr;
}

std::optional<PackedEntry> cached_entry(std::span<const unsigned char> bytes, const ContentKey& key,
                                        StreamStore& cache) {
  if (bytes.empty()) return std::nullopt;
  std::optional<CachedStream> cached = cache.find(key, bytes, stream_proves_itself);
  if (!cached || cached->stream.size() >= bytes.size()) return std::nullopt;
  PackedEntry entry;
  entry.crc = libdeflate_crc32(0, bytes.data(), bytes.size());
  entry.method = EntryMethod::kDeflated;
  entry.deflated = std::move(cached->stream);
  entry.cached = PackedEntry::Cached{key, cached->stage, true, cached->saved};
  return entry;
}

PackedEntry pack_entry(std::span<const unsigned char> bytes, StreamStore* cache,
                       std::optional<ContentKey> key) {
  PackedEntry entry;
  if (bytes.empty()) {
    entry.crc = libdeflate_crc32(0, bytes.data(), bytes.size());
    return entry;
  }
  // Hashed once: the key that finds the stream is the one a new stream is
  // stored under.
  if (cache == nullptr) {
    key.reset();
  } else if (!key) {
    key = content_key(bytes);
  }
  if (key) {
    if (std::optional<PackedEntry> cached = cached_entry(bytes, *key, *cache)) {
      return std::move(*cached);
    }
  }
  entry.crc = libdeflate_crc32(0, bytes.data(), bytes.size());
  // A file new to the cache goes in at the first rung of the ladder; the
  // nights after perfect it (stream_perfecting.h). Without a cache there
  // are no nights after, and the one stream is the strongest.
  std::vector<unsigned char> stream =
      deflate_portably(bytes, bytes.size() - 1, cache != nullptr ? kFirstLevel : kStrongestLevel);
  if (!stream.empty()) {
    // The stream was given room for the whole file; it may be kept a while.
    stream.shrink_to_fit();
    entry.method = EntryMethod::kDeflated;
    entry.deflated = std::move(stream);
    if (key) {
      cache->store(*key, bytes, CachedStream{entry.deflated, kFreshStage});
      entry.cached = PackedEntry::Cached{*key, kFreshStage, false};
    }
  } else if (key) {
    // Stored, with no stream to cache: perfecting may still find one at
    // the strongest level.
    entry.cached = PackedEntry::Cached{*key, kFreshStage, false};
  }
  return entry;
}

}  // namespace tolvare

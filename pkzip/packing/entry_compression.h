// How the bytes of one file go into the archive: deflated by libdeflate, or
// stored when deflate does not make them smaller.
// Every function may be called from several threads at once.
//
// libdeflate 1.14 can write a dynamic block whose distance code has no
// codes at all when the block holds only literals. That is valid deflate,
// but some unzippers (the one built into Windows among them) refuse it, so
// such a stream is replaced by zlib's, which always gives the distance code
// at least two codes.
//
// Without a stream cache a file is deflated at libdeflate's strongest
// level, 12. With one (stream_store.h), a file whose content the cache
// holds goes in with the cached stream, once that has proved itself, and
// a file it does not hold is deflated at kFirstLevel, the first rung of a
// ladder of effort over the nights (stream_perfecting.h), and its stream
// cached. What goes into the archive is thus a function of the file's
// bytes and the cache's contents alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "content_hash.h"
#include "stream_store.h"

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace tolvare {

// libdeflate's level 7 gives streams no larger than zlib's level 9 (what
// zip -9 uses) at two thirds of its CPU: on the benchmark's bulletins 0.997
// of zlib's at 0.67 of its time, and on ANSI screens 0.995 at 0.21. Level
// 8 takes 1.6 (bulletins) to 2.3 (screens) times as long for 0.2% to 1%
// less, and level 6 is larger than zlib's; the later rungs
// (stream_perfecting.h) take a file past either from its second night.
inline constexpr int kFirstLevel = 7;
inline constexpr int kStrongestLevel = 12;

enum class EntryMethod { kStored, kDeflated };

struct PackedEntry {
  EntryMethod method = EntryMethod::kStored;
  std::vector<unsigned char> deflated;  // the raw deflate stream, when kDeflated
  std::vector<unsigned char> stored;    // the bytes themselves, when kStored and kept
  std::uint32_t crc = 0;                // of the file's bytes
  // With a cache: the content's key and how far the stream has been
  // perfected (kFreshStage, with no stream cached, when stored). `seen`
  // when it came from the cache, that is, when the content was packed by
  // an earlier run; `saved`, what its last rung saved (stream_store.h).
  struct Cached {
    ContentKey key;
    unsigned stage = 0;
    bool seen = false;
    std::uint32_t saved = 0;
  };
  std::optional<Cached> cached;
};

// The entry for `bytes`: deflated when that makes them smaller, else
// stored (always stored when empty). `key` is their content_key(), when
// the caller has it already; otherwise it is made here for the cache.
PackedEntry pack_entry(std::span<const unsigned char> bytes, StreamStore* cache = nullptr,
                       std::optional<ContentKey> key = std::nullopt);
// The entry for `bytes`, whose content_key() is `key`, from `cache` alone,
// when it holds a stream of them that proves itself and is smaller than
// they are: no deflate, only the proof, as pack_entry() would give it.
std::optional<PackedEntry> cached_entry(std::span<const unsigned char> bytes, const ContentKey& key,
                                        StreamStore& cache);

// Whether `stream` is one raw deflate stream that inflates to exactly
// `bytes` and that every unzipper reads (kPortable below): what a stream
// from anywhere but this run's own deflate must show before it is used.
// A stream of one dynamic block whose codes fill their space is inflated
// by libdeflate, at half of zlib's cost; every other by zlib, whose
// inflate stops at each block, so that each block's header is read.
bool stream_proves_itself(std::span<const unsigned char> stream,
                          std::span<const unsigned char> bytes);

// The memory one compressor takes: libdeflate 1.14's at level 12 allocates
// 8.6 MiB, little of which is touched on small files.
inline constexpr std::uint64_t kCompressorMemory = 9u << 20;

// While it lives, the calling thread packs with the compressor this holds,
// made at the thread's first entry, and proves with its decompressor. Without one a thread keeps
// its own until it ends, in thread-local storage; a thread that ends before the process (a deflate
// worker) holds one instead, since mingw-w64's emulated thread-local storage frees a thread's
// objects before their destructors run.
class ThreadCompressor {
 public:
  ThreadCompressor();
  ~ThreadCompressor();
  ThreadCompressor(const ThreadCompressor&) = delete;
  ThreadCompressor& operator=(const ThreadCompressor&) = delete;

  // The compressor of `level` (kFirstLevel or kStrongestLevel), made when
  // first needed; nullptr when it cannot be had.
  libdeflate_compressor* get(int level);
  // Whether it holds a compressor now.
  bool held() const;
  // The decompressor that proves cached streams (some 11 KB), made when
  // first needed; nullptr when it cannot be had.
  libdeflate_decompressor* decompressor();
  // Frees its compressors and its decompressor; get() makes new ones.
  void release();

 private:
  std::array<libdeflate_compressor*, 2> compressors_ = {};
  libdeflate_decompressor* decompressor_ = nullptr;
  ThreadCompressor* outer_;
};

// A raw deflate stream of `bytes` that every unzipper reads: libdeflate's
// at `level`, or zlib's at level 9 where libdeflate's would be refused.
// Empty when it would not be shorter than `limit` bytes.
std::vector<unsigned char> deflate_portably(std::span<const unsigned char> bytes, std::size_t limit,
                                            int level = kStrongestLevel);

enum class DeflateShape {
  kPortable,           // every unzipper reads it
  kEmptyDistanceCode,  // a dynamic block whose distance code has no codes
  kInvalid,            // not exactly one complete, valid deflate stream
};

// Walks the blocks of a raw deflate stream (zlib finds their ends) and
// reads each block header.
DeflateShape inspect_deflate_stream(std::span<const unsigned char> stream);

// zlib's raw deflate at level 9; empty when it would not be shorter than
// `limit` bytes.
std::vector<unsigned char> zlib_deflate(std::span<const unsigned char> bytes, std::size_t limit);

}  // namespace tolvare

// The stream cache: for each file content pkzip has packed, the best raw
// deflate stream found for it so far, kept across runs so that a bulletin
// that has not changed is neither deflated again nor left at its first
// stream (stream_perfecting.h improves it over later runs).
//
// It lives in `${XDG_CACHE_HOME:-$HOME/.cache}/tolvare/streams/` (an
// XDG_CACHE_HOME that is empty or relative counts as unset; with no HOME
// either, there is no cache), one file per content, named by the SHA-256 of
// the content in hex. Each file holds a header (the key, the content's size
// and CRC, how far the stream has been perfected, a CRC of it all) and the
// stream. A file is always written whole under a temporary name and renamed
// into place, so runs sharing the cache never see half of one.
//
// Nothing read from the cache is trusted: a stream is used only when it
// passes the proof its finder gives (that it inflates to exactly the
// file's bytes and passes the portability check that every fresh stream
// passes: entry_compression.h). A damaged,
// truncated or foreign file, a link or anything but a regular file where an
// entry should be, counts as no entry, and the next store replaces it. A
// cache that cannot be made, read or written is not used, and never makes
// a run fail: every call here fails quietly.
//
// The cache's two directories, `tolvare` and `streams`, are checked as ssh
// checks ~/.ssh: each must be a directory owned by the user that runs
// pkzip, writable by nobody else, and not reached through a link (each is
// opened from the one above without following one); a cache that fails a
// check is not used. Every file is then named from the open directory, so
// a name changed meanwhile above it leads nowhere else. Only the cache
// root itself (the XDG_CACHE_HOME or ~/.cache the user chose) may be a
// link, or be shared, as /tmp is.
//
// The cache is bounded: trim() drops the least recently used entries (by
// modification time, which a use refreshes when it is over an hour old)
// until what it holds, counted in 4 KiB blocks, is within the bound. The
// bound follows the board: twice what the entries used in the last 36
// hours take, at least the bound given (kStreamCacheBound) and at most
// kStreamCacheCap. A trim serves for six hours, so that the calls of one
// night's job list the cache once.
//
// find(), store() and the counters may be called from several threads at
// once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archiver_files.h"
#include "content_hash.h"
#include "stream_store.h"

namespace tolvare {

inline constexpr std::uint64_t kStreamCacheBound = 64u << 20;
inline constexpr std::uint64_t kStreamCacheCap = std::uint64_t{1} << 30;

class StreamCache : public StreamStore {
 public:
  // The cache the environment names, its directories made where missing;
  // nullptr when there is none or it cannot be made.
  static std::unique_ptr<StreamCache> open(ArchiverFiles& files,
                                           std::uint64_t bound = kStreamCacheBound);
  // The cache under the cache root `home`, as open() makes it.
  static std::unique_ptr<StreamCache> open_in(ArchiverFiles& files, const std::string& home,
                                              std::uint64_t bound = kStreamCacheBound);

  // Takes `directory`, the open directory of the entries.
  StreamCache(ArchiverFiles& files, int directory, std::uint64_t bound);
  ~StreamCache();
  StreamCache(const StreamCache&) = delete;
  StreamCache& operator=(const StreamCache&) = delete;

  // The entry's stream, once its header matches and `proves` accepts the
  // stream; a use refreshes its time.
  std::optional<CachedStream> find(const ContentKey& key, std::span<const unsigned char> bytes,
                                   StreamProof proves) override;
  void store(const ContentKey& key, std::span<const unsigned char> bytes,
             const CachedStream& stream) override;
  // Drops least recently used entries until the cache is within its bound,
  // and temporary files a killed run left over an hour ago: only regular
  // files of the cache's own naming that the user owns. Does nothing when
  // a run trimmed the cache less than six hours ago. Not while find() or
  // store() may run.
  void trim();

  // Whether a store() of this run has written an entry.
  bool stored_any() const { return stored_any_.load(); }

 private:
  ArchiverFiles& files_;
  int directory_;
  std::uint64_t bound_;
  std::atomic<bool> stored_any_ = false;
  // Set by the first failed write: a cache that cannot be written is not
  // tried again for every file.
  std::atomic<bool> unwritable_ = false;
};

// The bytes of a cache entry, and what a read of one gives back: exposed
// for the tests, which damage entries on purpose.
std::vector<unsigned char> encode_cache_entry(const ContentKey& key,
                                              std::span<const unsigned char> bytes,
                                              const CachedStream& stream);
// The stream and stage an entry holds, when its header is whole and
// matches `key` and `bytes` (size and CRC); the stream is not checked.
std::optional<CachedStream> decode_cache_entry(std::span<const unsigned char> entry,
                                               const ContentKey& key,
                                               std::span<const unsigned char> bytes);

}  // namespace tolvare

// The stream cache: for each file content pkzip has packed, the best raw
// deflate stream found for it so far, kept across runs so that a bulletin
// that has not changed is neither deflated again nor left at its first
// stream (stream_perfecting.h improves it over later runs).
//
// It lives in `${XDG_CACHE_HOME:-$HOME/.cache}/tolvare/streams/` (an
// XDG_CACHE_HOME that is empty or relative counts as unset; with no HOME
// either, there is no cache) as pack files, each written by one archiver
// call and never changed after. A call that has anything to keep (fresh
// streams, perfected ones, or streams it used from a pack that is old or
// far down the list: copied forward, so that a pack's age is its entries'
// last use) writes one pack: under a temporary name as the streams come,
// then, at finish(), with its index and renamed into place as
// `<time>-<six characters>.pack`, the time being the moment it was put in
// place, in nanoseconds since the epoch, as 16 hex digits. A pack holds
// its entries (each: the key, the content's size and CRC, the stage, the
// stream, a CRC of it all) and an index (key, offset, length, stage) with
// a CRC, read at open() for every pack; find() then reads one entry with a
// positioned read. Where packs hold one key, the newest pack's entry wins:
// a run stores a stream only where it found none, or found the winner
// unsound, or took it further (perfected, at a later stage), or copied it
// forward as it was. Each pack is kept open from open() on, so a pack that
// another run removes meanwhile is still read whole.
//
// Nothing read from the cache is trusted: a stream is used only when it
// passes the proof its finder gives (that it inflates to exactly the
// file's bytes and passes the portability check that every fresh stream
// passes: entry_compression.h). A pack whose index is damaged, truncated
// or foreign counts as no pack, an entry that fails its CRC or names
// another content as no entry, and a link or anything but a regular file
// in a pack's place is passed over. A cache that cannot be made, read or
// written is not used, and never makes a run fail: every call here fails
// quietly.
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
// After finish() has put a pack in place it trims: a pack that holds the
// winning entry of no key, among the packs this call knows (so that a
// newer one holds each of its keys), is removed;
// beyond kMostPacks packs the oldest go; and the cache is bounded: twice
// what the packs put in place in the last days take (the packs a night's
// use keeps fresh), at least the bound given (kStreamCacheBound) and at
// most kStreamCacheCap, the oldest packs removed first. Damaged packs,
// files of the older one-file-per-entry naming (64 hex digits, and its
// `.trimmed` stamp) and temporary files over an hour old go too: only
// regular files of the cache's own naming that the user owns.
//
// find() and store() may be called from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cache_files.h"
#include "content_hash.h"
#include "environment.h"
#include "stream_store.h"

namespace tolvare {

inline constexpr std::uint64_t kStreamCacheBound = 64u << 20;
inline constexpr std::uint64_t kStreamCacheCap = std::uint64_t{1} << 30;
// The packs a cache keeps at most; a stream used from a pack beyond the
// newest half of them is copied forward, and with it what the call used
// from beyond the newest quarter: a cache that has settled is not written
// again.
inline constexpr std::size_t kMostPacks = 16;

class StreamCache : public StreamStore {
 public:
  // The cache the environment names, its directories made where missing;
  // nullptr when there is none or it cannot be made.
  static std::unique_ptr<StreamCache> open(CacheFiles& files, Environment& environment,
                                           std::uint64_t bound = kStreamCacheBound);
  // The cache under the cache root `home`, as open() makes it.
  static std::unique_ptr<StreamCache> open_in(CacheFiles& files, const std::string& home,
                                              std::uint64_t bound = kStreamCacheBound);

  // Takes `directory`, the open directory of the packs, and reads their
  // indexes.
  StreamCache(CacheFiles& files, int directory, std::uint64_t bound);
  // Removes this call's pack when finish() has not put it in place.
  ~StreamCache();
  StreamCache(const StreamCache&) = delete;
  StreamCache& operator=(const StreamCache&) = delete;

  // The winning entry's stream, once it is whole, matches `bytes` (size
  // and CRC) and `proves` accepts it.
  std::optional<CachedStream> find(const ContentKey& key, std::span<const unsigned char> bytes,
                                   StreamProof proves) override;
  void store(const ContentKey& key, std::span<const unsigned char> bytes,
             const CachedStream& stream) override;
  // Puts this call's pack, if it has one, in place, then trims as the
  // header says. Once, after the last find() and store().
  void finish();
  // Gives up this call's pack, which is not yet in place, so that the disk
  // space it takes goes back to the archive the cache shares a disk with:
  // whether there was one to give up. What it held is found nowhere, and
  // the call stores nothing more.
  bool give_back_space();

 private:
  struct Pack {
    std::string name;
    int fd = -1;
    std::int64_t time_ns = 0;  // from its name
    std::size_t winners = 0;   // keys whose winning entry it holds
  };
  struct Location {
    std::uint32_t pack;  // in packs_, or kOwnPack
    std::uint32_t length;
    std::uint64_t offset;
    unsigned stage;
  };
  struct KeyHash {
    std::size_t operator()(const ContentKey& key) const;
  };
  static constexpr std::uint32_t kOwnPack = ~std::uint32_t{0};

  void read_packs();
  // Reads the index of the pack `name`, open as `fd`, of `size` bytes.
  void add_pack(const std::string& name, std::int64_t time_ns, int fd, std::uint64_t size);
  void take_over(const ContentKey& key, const Location& at);
  bool copies_forward(std::uint32_t pack) const;
  // Whether the index still finds `key` where `at` says, not replaced by
  // another entry since (the caller holds mutex_ where others may write).
  bool indexed_at(const ContentKey& key, const Location& at) const;
  // Whether `pack` is in the older half of the newest half.
  bool at_the_edge(std::uint32_t pack) const;
  // When this call copies forward, also copies forward what it used from
  // the older half of the newest half: the streams it uses are then
  // within the newest quarter, and the few other calls of a night (or of
  // another board) must put several packs in place before it has to copy
  // again; on a cache where nothing is new the copying dies out, instead
  // of each call's copy pushing the next one past the newest half.
  void copy_the_edge_forward();
  Result<SystemError, std::vector<unsigned char>> read_entry(const Location& at);
  void append(const ContentKey& key, unsigned stage, std::span<const unsigned char> entry);
  SystemResult flush();
  SystemResult write_index();
  void trim(const std::string& own_name);
  void drop_own_pack();

  CacheFiles& files_;
  int directory_;
  std::uint64_t bound_;
  std::int64_t opened_ns_;
  std::vector<Pack> packs_;  // oldest first
  std::unordered_set<std::string> damaged_;
  std::mutex mutex_;  // guards what follows
  std::unordered_map<ContentKey, Location, KeyHash> index_;
  // This call's pack: its temporary name and descriptor, the bytes at its
  // end not yet written, and how many are.
  std::string own_temporary_;
  int own_fd_ = -1;
  std::vector<unsigned char> own_buffer_;
  std::uint64_t own_written_ = 0;
  // Streams used from the older half of the newest half, copied forward
  // only when this call copies forward anyway.
  std::vector<std::pair<ContentKey, Location>> at_the_edge_;
  bool copied_forward_ = false;
  // Set by the first failure to make or write the pack: this call keeps
  // nothing, and is not tried again for every file.
  bool unwritable_ = false;
};

// What the tests use to read, make and damage packs on purpose.

// The bytes of an entry, and what a read of one gives back.
std::vector<unsigned char> encode_cache_entry(const ContentKey& key,
                                              std::span<const unsigned char> bytes,
                                              const CachedStream& stream);
// The stream and stage an entry holds, when it is whole and matches `key`
// and `bytes` (size and CRC); the stream is not checked.
std::optional<CachedStream> decode_cache_entry(std::span<const unsigned char> entry,
                                               const ContentKey& key,
                                               std::span<const unsigned char> bytes);

struct PackRecord {
  ContentKey key;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  unsigned stage = 0;
};
// A whole pack of the entries given (encode_cache_entry's), in that order,
// each in its index.
std::vector<unsigned char> encode_pack(const std::vector<std::vector<unsigned char>>& entries);
// The index of a whole pack, when it is sound.
std::optional<std::vector<PackRecord>> decode_pack_index(std::span<const unsigned char> pack);
// The name of a pack put in place at `time_ns`, and whether `name` is one.
std::string pack_name(std::int64_t time_ns, const std::string& unique);
std::optional<std::int64_t> pack_time(const std::string& name);

}  // namespace tolvare

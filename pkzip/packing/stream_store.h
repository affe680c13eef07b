// Where the entries' compression keeps the streams it found and looks for
// them again: a small interface, so that compression does not depend on the
// stream cache (stream_cache.h, the one store there is), and the cache
// knows nothing of compression: the proof a stream must pass before it is
// used comes from compression with each find().
//
// find() and store() may be called from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "content_hash.h"

namespace tolvare {

// How far a stored stream has been perfected (stream_perfecting.h): the
// rung of the ladder it has reached. kFreshStage is the stream a file first
// went in with; kPerfectStage means the file is finished, the stream kept
// being the smallest of every rung it took; the stages between are rungs on
// the way.
inline constexpr unsigned kFreshStage = 0;
inline constexpr unsigned kPerfectStage = 4;

struct CachedStream {
  std::vector<unsigned char> stream;
  unsigned stage = kFreshStage;
  // The bytes the last rung taken saved: how a later run weighs which
  // streams to take further. Kept up to kMostSaved.
  std::uint32_t saved = 0;
};
inline constexpr std::uint32_t kMostSaved = (1u << 24) - 1;

// Whether `stream` may stand for `bytes` in an archive.
using StreamProof = bool (*)(std::span<const unsigned char> stream,
                             std::span<const unsigned char> bytes);

class StreamStore {
 public:
  virtual ~StreamStore() = default;
  // The stored stream of `bytes`, whose key is `key`, once `proves` has
  // accepted it; nullopt for none.
  virtual std::optional<CachedStream> find(const ContentKey& key,
                                           std::span<const unsigned char> bytes,
                                           StreamProof proves) = 0;
  // Keeps `stream` as the stream of `bytes`, in place of what is there.
  virtual void store(const ContentKey& key, std::span<const unsigned char> bytes,
                     const CachedStream& stream) = 0;
};

}  // namespace tolvare

#include "content_hash.h"

#include <cstring>

// The whole of xxHash is in its header: nothing to link, and the same code
// on every target.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tolvare {

ContentKey content_key(std::span<const unsigned char> bytes) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.data(), bytes.size()));
  ContentKey key;
  static_assert(sizeof canonical.digest == std::tuple_size_v<ContentKey>);
  std::memcpy(key.data(), canonical.digest, key.size());
  return key;
}

}  // namespace tolvare

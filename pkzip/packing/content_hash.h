// XXH3-128 of a file's bytes (xxHash, from Debian's libxxhash-dev, used
// header-only): the key under which the stream cache keeps a file's deflate
// stream. Nothing is trusted because of it (every cached stream is inflated
// and compared with the file before use); it only has to make two different
// files meet under one key too rarely ever to matter.
#pragma once

#include <array>
#include <span>

namespace tolvare {

using ContentKey = std::array<unsigned char, 16>;

// The key in xxHash's canonical form: the 128-bit value, big-endian.
ContentKey content_key(std::span<const unsigned char> bytes);

}  // namespace tolvare

// The proof a stream from the stream cache must give before it goes into
// an archive, on streams of any bytes: whatever it accepts, zlib inflates
// (raw deflate, RFC 1951) to exactly the file's bytes, ending exactly at
// the stream's last byte. The first byte of the input says what the file
// is: bit 0, the stream's own inflation by zlib (where there is one) or
// else the rest of the input itself; bit 1, those bytes changed by one
// more byte at their end, which no proof may then accept.

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "entry_compression.h"

using namespace tolvare;

namespace {

using Bytes = std::vector<unsigned char>;

// What zlib inflates `stream` to, when it is one whole raw deflate stream
// with nothing after it, of at most a MiB.
std::optional<Bytes> inflated(std::span<const unsigned char> stream) {
  constexpr std::size_t kMost = 1u << 20;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) std::abort();
  z.next_in = const_cast<unsigned char*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  Bytes out;
  int result = Z_OK;
  while (result == Z_OK && out.size() <= kMost) {
    unsigned char chunk[16384];
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    result = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    if (result == Z_BUF_ERROR && z.avail_in == 0) break;  // the stream stops short
  }
  const bool whole = result == Z_STREAM_END && z.avail_in == 0 && out.size() <= kMost;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  const std::span<const unsigned char> stream(data + 1, size - 1);
  const std::optional<Bytes> inflation = inflated(stream);
  Bytes bytes = (mode & 1) && inflation ? *inflation : Bytes(stream.begin(), stream.end());
  if (mode & 2) bytes.push_back(static_cast<unsigned char>(mode >> 2));
  if (stream_proves_itself(stream, bytes) && (!inflation || *inflation != bytes)) std::abort();
  return 0;
}

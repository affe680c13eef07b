// Little-endian numbers in bytes: the byte order of every field of the ZIP
// container (the application note, section 4.4), of the archiver's own
// small binary records and of its helper's messages. A value of `width`
// bytes, 1 to 8, lowest byte first; no alignment is needed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvare {

inline std::uint64_t load_le(const void* at, std::size_t width) {
  const auto* bytes = static_cast<const unsigned char*>(at);
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

// The low `width` bytes of `value`; the others are dropped.
inline void store_le(void* at, std::size_t width, std::uint64_t value) {
  auto* bytes = static_cast<unsigned char*>(at);
  for (std::size_t i = 0; i < width; ++i, value >>= 8) bytes[i] = static_cast<unsigned char>(value);
}

}  // namespace tolvare

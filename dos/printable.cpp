#include "printable.h"

#include <array>

#include "cp437.h"

namespace tolvare {
namespace {

// The length of the valid UTF-8 sequence that begins `text`; 0 for none.
std::size_t utf8_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = lead < 0x80                   ? 1
                       : lead >= 0xC2 && lead < 0xE0 ? 2
                       : lead >= 0xE0 && lead < 0xF0 ? 3
                       : lead >= 0xF0 && lead < 0xF5 ? 4
                                                     : 0;
  if (length == 0 || length > text.size()) return 0;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xC0) != 0x80) return 0;
    c = (c << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and code points beyond Unicode.
  if ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
      (c >= 0xD800 && c <= 0xDFFF)) {
    return 0;
  }
  return length;
}

bool is_control(std::string_view sequence) {
  const auto first = static_cast<unsigned char>(sequence[0]);
  return first < 0x20 || first == 0x7F ||
         (first == 0xC2 && static_cast<unsigned char>(sequence[1]) < 0xA0);
}

// The UTF-8 form of CP437's character for `byte`, a byte of the upper half.
std::string_view cp437_glyph(unsigned char byte, std::array<char, 3>& room) {
  const char32_t c = cp437_character(byte);
  if (c < 0x800) {
    room = {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F)), 0};
    return {room.data(), 2};
  }
  room = {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
          static_cast<char>(0x80 | (c & 0x3F))};
  return {room.data(), 3};
}

// Calls `put` with each piece of the shown text, in order, until it says
// no more.
template <typename Put>
void each_shown_piece(std::string_view text, Put put) {
  std::array<char, 3> room;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_length(text.substr(at));
    std::string_view piece;
    if (length == 0) {
      piece = cp437_glyph(static_cast<unsigned char>(text[at]), room);
      ++at;
    } else {
      piece = is_control(text.substr(at, length)) ? std::string_view("_") : text.substr(at, length);
      at += length;
    }
    if (!put(piece)) return;
  }
}

}  // namespace

std::string printable(std::string_view text) {
  std::string shown;
  each_shown_piece(text, [&](std::string_view piece) {
    shown += piece;
    return true;
  });
  return shown;
}

std::size_t printable(std::string_view text, std::span<char> buffer) {
  std::size_t used = 0;
  each_shown_piece(text, [&](std::string_view piece) {
    if (piece.size() > buffer.size() - used) return false;
    piece.copy(buffer.data() + used, piece.size());
    used += piece.size();
    return true;
  });
  return used;
}

}  // namespace tolvare

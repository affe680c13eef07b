// File names in the DOS code page.
//
// DOS unzippers show entry names in code page 437. A Linux file name is
// mostly UTF-8: each character that CP437 has becomes its CP437 byte, any
// other one an underscore. A name that is not valid UTF-8 is taken to be
// in an 8-bit code page already and kept byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvare {

std::string to_cp437(std::string_view name);

// The UTF-8 text of CP437 bytes, as readers show a name stored without the
// UTF-8 flag: bytes 00 to 7F as ASCII, the upper half as CP437's glyphs.
std::string from_cp437(std::string_view bytes);

// The character that CP437 shows for `byte`: ASCII below 0x80.
char32_t cp437_character(unsigned char byte);

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates).
bool is_utf8(std::string_view text);

// The name of the archive entry for a file named `name`: its CP437 form
// (to_cp437), with an underscore for every character that a DOS name
// cannot hold (control characters, `\`, `/`, `:`, `*`, `?`, `"`, `<`, `>`,
// `|`, `+`, `,`, `;`, `=`, `[`, `]`), so that no client extracts it as a
// path. `changed` says whether any character became an underscore here or
// in to_cp437 (one that CP437 has no byte for).
struct EntryName {
  std::string cp437;
  bool changed = false;
};

EntryName to_entry_name(std::string_view name);

}  // namespace tolvare

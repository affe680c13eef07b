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

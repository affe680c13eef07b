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

// The name of the archive entry for a file named `name`: its CP437 form,
// changed where libzip would take that for UTF-8.
//
// libzip takes a name for UTF-8 when every byte of it other than printable
// ASCII, tab, CR and LF begins or continues a sequence by UTF-8's bit
// patterns (as a box-drawing character before an accented letter does),
// and then stores it only flagged as UTF-8: DOS unzippers do not know the
// flag, and readers that do show other characters. In such a name the
// first byte above 7F becomes an underscore; the byte after it then
// continues nothing, so the name is CP437 to libzip as well.
struct EntryName {
  std::string cp437;
  // The file name with that character made an underscore, when it changed.
  std::optional<std::string> changed;
};

EntryName to_entry_name(std::string_view name);

}  // namespace tolvare

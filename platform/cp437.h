// File names in the DOS code page.
//
// DOS unzippers show entry names in code page 437. A Linux file name is
// mostly UTF-8: each character that CP437 has becomes its CP437 byte, any
// other one an underscore. A name that is not valid UTF-8 is taken to be
// in an 8-bit code page already and kept byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace tolvare {

std::string to_cp437(std::string_view name);

}  // namespace tolvare

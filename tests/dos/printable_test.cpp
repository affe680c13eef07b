// Text as the console shows it: no control character, valid UTF-8, with
// or without the heap.

#include "printable.h"

#include <array>

#include <gtest/gtest.h>

namespace tolvare {
namespace {

TEST(Printable, ControlsBecomeUnderscoresAndOtherBytesTheirCp437Glyphs) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"NEWS.ZIP", "NEWS.ZIP"},
      {"f\x1b[31m", "f_[31m"},
      {"a\r\nb\tc\x7f", "a__b_c_"},
      {"C1 \xc2\x9b"
       "31m",
       "C1 _31m"},                                 // CSI as UTF-8
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 stays
      {"\x82t\x82", "\xc3\xa9t\xc3\xa9"},          // not UTF-8: CP437's é
      {"\xdb", "\xe2\x96\x88"},                    // CP437's full block
      {std::string("\0x", 2), "_x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printable(c.text), c.shown) << c.text;
    std::array<char, 64> buffer;
    EXPECT_EQ(std::string(buffer.data(), printable(c.text, buffer)), c.shown) << c.text;
  }
}

// A buffer too small takes what fits, never part of a character.
TEST(Printable, IntoABufferThatIsFullStopsBetweenCharacters) {
  std::array<char, 4> buffer;
  EXPECT_EQ(std::string(buffer.data(), printable("ab\xdb\xdb", buffer)), "ab");
  EXPECT_EQ(std::string(buffer.data(), printable("\x1b\x1b\x1b\x1b\x1b", buffer)), "____");
}

}  // namespace
}  // namespace tolvare

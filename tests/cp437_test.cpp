// Entry names in CP437, checked against Python's own cp437 codec.

#include "platform/cp437.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/python_zip.h"

namespace tolvare {
namespace {

TEST(Cp437, EveryUpperHalfCharacterFindsItsByte) {
  // Each line: the byte, then its character in UTF-8, both in hex.
  const std::string table = testing::run_python(R"(
for b in range(0x80, 0x100):
    print('%02x %s' % (b, bytes([b]).decode('cp437').encode('utf-8').hex()))
)",
                                                {});
  std::istringstream lines(table);
  std::string byte, character;
  while (lines >> byte >> character) {
    std::string utf8;
    for (std::size_t k = 0; k < character.size(); k += 2) {
      utf8 += static_cast<char>(std::stoi(character.substr(k, 2), nullptr, 16));
    }
    const std::string expected =
        "A" + std::string(1, static_cast<char>(std::stoi(byte, nullptr, 16))) + ".TXT";
    EXPECT_EQ(to_cp437("A" + utf8 + ".TXT"), expected) << byte;
  }
}

TEST(Cp437, NamesInOtherForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"BULLETIN.BBS", "BULLETIN.BBS"},
      {"B\xc3\x84R.TXT", "B\x8eR.TXT"},  // Ä
      {"STRA\xc3\x9f"
       "E.TXT",
       "STRA\xe1"
       "E.TXT"},                          // ß
      {"\xe2\x82\xac.TXT", "_.TXT"},      // the euro sign has no CP437 byte
      {"\xf0\x9f\x98\x80.TXT", "_.TXT"},  // nor has an emoji
      // Not UTF-8: already 8-bit bytes, kept as they are.
      {"B\x8eR.TXT", "B\x8eR.TXT"},
      {"\xc3", "\xc3"},
      {"\xc0\x80", "\xc0\x80"},          // an overlong NUL
      {"\xed\xa0\x80", "\xed\xa0\x80"},  // a surrogate
  };
  for (const auto& [name, converted] : cases) {
    EXPECT_EQ(to_cp437(name), converted) << ::testing::PrintToString(name);
  }
}

}  // namespace
}  // namespace tolvare

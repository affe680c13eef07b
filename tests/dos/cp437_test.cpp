// Entry names in CP437, checked against Python's own cp437 codec.

#include "cp437.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>

#include "python_zip.h"

namespace tolvare {
namespace {

// The characters of CP437's bytes 80 to FF in UTF-8, by Python's codec.
std::map<char, std::string> upper_half_in_utf8() {
  // Each line: the byte, then its character in UTF-8, both in hex.
  const std::string table = testing::run_python(R"(
for b in range(0x80, 0x100):
    print('%02x %s' % (b, bytes([b]).decode('cp437').encode('utf-8').hex()))
)",
                                                {});
  std::map<char, std::string> characters;
  std::istringstream lines(table);
  std::string byte, character;
  while (lines >> byte >> character) {
    std::string utf8;
    for (std::size_t k = 0; k < character.size(); k += 2) {
      utf8 += static_cast<char>(std::stoi(character.substr(k, 2), nullptr, 16));
    }
    characters[static_cast<char>(std::stoi(byte, nullptr, 16))] = utf8;
  }
  return characters;
}

TEST(Cp437, EveryUpperHalfCharacterFindsItsByte) {
  const std::map<char, std::string> characters = upper_half_in_utf8();
  ASSERT_FALSE(characters.empty());
  for (const auto& [byte, utf8] : characters) {
    EXPECT_EQ(to_cp437("A" + utf8 + ".TXT"), "A" + std::string(1, byte) + ".TXT")
        << ::testing::PrintToString(utf8);
  }
}

// Back to UTF-8 as readers show a name without the UTF-8 flag: every
// byte, the lower half as ASCII.
TEST(Cp437, EveryByteReadsAsPythonsCodecReadsIt) {
  const std::map<char, std::string> characters = upper_half_in_utf8();
  for (const auto& [byte, utf8] : characters) {
    EXPECT_EQ(from_cp437("A" + std::string(1, byte)), "A" + utf8);
    EXPECT_EQ(to_cp437(from_cp437(std::string(1, byte))), std::string(1, byte));
  }
  EXPECT_EQ(from_cp437(std::string("\x01\x1b[0m\x7f", 6)), std::string("\x01\x1b[0m\x7f", 6));
  EXPECT_TRUE(is_utf8("B\xc3\x84R.TXT"));
  EXPECT_FALSE(is_utf8("B\x8eR.TXT"));
  EXPECT_FALSE(is_utf8("\xc0\x80"));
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

// Entry names are the CP437 form as it stands, but for characters a DOS
// name cannot hold, which would make a path of the name on a client.
TEST(Cp437, EntryNames) {
  struct Case {
    std::string name;
    std::string cp437;
    bool changed;
  };
  const Case cases[] = {
      {"BULLETIN.BBS", "BULLETIN.BBS", false},
      {"B\xc3\x84R.TXT", "B\x8eR.TXT", false},
      // ─é is C4 82, which some readers would take for UTF-8: kept all the same.
      {"\xe2\x94\x80\xc3\xa9.TXT", "\xc4\x82.TXT", false},
      {"\xe2\x82\xac.TXT", "_.TXT", true},  // no CP437 byte for the euro sign
      {"BULLET\\..\\..\\AUTOEXEC.BBS", "BULLET_.._.._AUTOEXEC.BBS", true},
      {"C:AUTOEXEC.BAT", "C_AUTOEXEC.BAT", true},
      {"A\x01"
       "B\x7f.TXT",
       "A_B_.TXT", true},
      {"WHAT?*.TXT", "WHAT__.TXT", true},
      {"A<B>C|D\"E.TXT", "A_B_C_D_E.TXT", true},
      {"A+B,C;D=E[F].TXT", "A_B_C_D_E_F_.TXT", true},
      // Not UTF-8: an 8-bit name kept byte for byte.
      {"B\x8eR.TXT", "B\x8eR.TXT", false},
      {"NEWS-1 (OLD)~.TXT", "NEWS-1 (OLD)~.TXT", false},
  };
  for (const Case& c : cases) {
    const EntryName entry = to_entry_name(c.name);
    EXPECT_EQ(entry.cp437, c.cp437) << ::testing::PrintToString(c.name);
    EXPECT_EQ(entry.changed, c.changed) << ::testing::PrintToString(c.name);
  }
}

}  // namespace
}  // namespace tolvare

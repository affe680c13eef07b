// Entry names in CP437, checked against Python's own cp437 codec, and
// against libzip's own idea of which names are UTF-8.

#include "cp437.h"

#include <gtest/gtest.h>
#include <zip.h>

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

// Names whose CP437 form libzip would take for UTF-8 lose their first
// character above 7F to an underscore; others keep their CP437 form.
TEST(Cp437, EntryNamesThatLookLikeUtf8) {
  struct Case {
    std::string name;
    std::string cp437;
    std::optional<std::string> changed;
  };
  const Case cases[] = {
      {"BULLETIN.BBS", "BULLETIN.BBS", std::nullopt},
      {"B\xc3\x84R.TXT", "B\x8eR.TXT", std::nullopt},  // Ä alone is no UTF-8
      {"\xe2\x94\x80", "\xc4", std::nullopt},          // ─ ends the name unfinished
      // ─é: C4 82, a two-byte sequence.
      {"\xe2\x94\x80\xc3\xa9.TXT", "_\x82.TXT", "_\xc3\xa9.TXT"},
      // Only the first: a stray 82 already makes the name no UTF-8.
      {"A\xe2\x94\x80\xc3\xa9\xe2\x94\x80\xc3\xa9", "A_\x82\xc4\x82",
       "A_\xc3\xa9\xe2\x94\x80\xc3\xa9"},
      // The euro sign became an underscore already; the character after it goes.
      {"\xe2\x82\xac\xe2\x94\x80\xc3\xa9.TXT", "__\x82.TXT", "\xe2\x82\xac_\xc3\xa9.TXT"},
      // αéü: E0 82 81, an overlong three-byte form that libzip takes all the same.
      {"\xce\xb1\xc3\xa9\xc3\xbc.TXT", "_\x82\x81.TXT", "_\xc3\xa9\xc3\xbc.TXT"},
      // Not UTF-8 to us, so kept byte for byte; UTF-8 to libzip.
      {"\xc0\x80.TXT", "_\x80.TXT", "_\x80.TXT"},
      // A control character makes any name CP437 to libzip.
      {"\x01\xe2\x94\x80\xc3\xa9", "\x01\xc4\x82", std::nullopt},
  };
  for (const Case& c : cases) {
    const EntryName entry = to_entry_name(c.name);
    EXPECT_EQ(entry.cp437, c.cp437) << ::testing::PrintToString(c.name);
    EXPECT_EQ(entry.changed, c.changed) << ::testing::PrintToString(c.name);
  }
}

// Every pair of upper-half characters, asked of libzip itself: each
// entry name goes in as CP437, and only a name whose plain CP437 form
// libzip refuses loses its first character.
TEST(Cp437, LibzipTakesEveryEntryNameAsCp437) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
  ASSERT_NE(memory, nullptr);
  zip_t* archive = zip_open_from_source(memory, ZIP_CREATE, &error);
  zip_error_fini(&error);
  ASSERT_NE(archive, nullptr);
  // Adding a name is where libzip judges it; a number keeps each one new.
  int number = 0;
  auto takes = [&](const std::string& name) {
    zip_source_t* data = zip_source_buffer(archive, nullptr, 0, 0);
    const std::string unique = std::to_string(++number) + name;
    if (zip_file_add(archive, unique.c_str(), data, ZIP_FL_ENC_CP437) >= 0) return true;
    zip_source_free(data);
    return false;
  };
  const std::map<char, std::string> characters = upper_half_in_utf8();
  ASSERT_FALSE(characters.empty());
  for (const auto& [first, first_utf8] : characters) {
    for (const auto& [second, second_utf8] : characters) {
      const std::string name = "A" + first_utf8 + second_utf8 + ".TXT";
      const std::string plain = {'A', first, second, '.', 'T', 'X', 'T'};
      const EntryName entry = to_entry_name(name);
      const std::string shown = ::testing::PrintToString(name);
      EXPECT_TRUE(takes(entry.cp437)) << shown;
      if (takes(plain)) {
        EXPECT_EQ(entry.cp437, plain) << shown;
        EXPECT_EQ(entry.changed, std::nullopt) << shown;
      } else {
        EXPECT_EQ(entry.cp437, "A_" + std::string(1, second) + ".TXT") << shown;
        EXPECT_EQ(entry.changed, "A_" + second_utf8 + ".TXT") << shown;
      }
    }
  }
  zip_discard(archive);
}

}  // namespace
}  // namespace tolvare

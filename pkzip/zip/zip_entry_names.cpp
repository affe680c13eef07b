#include "zip_entry_names.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>

#include "ascii.h"
#include "cp437.h"
#include "zip_format.h"

namespace tolvare {
namespace {

constexpr std::uint8_t kUnicodePathVersion = 1;
constexpr std::size_t kUnicodePathHead = 5;  // version, CRC-32

// The hosts (APPNOTE.TXT 4.4.2.2) whose file systems keep names in a DOS
// code page: MS-DOS and OS/2 FAT (0), OS/2 HPFS (6), Windows NTFS (10 in
// the application note, 11 as Info-ZIP and 7-Zip write it) and VFAT (14).
constexpr std::array<std::uint8_t, 5> kCp437Hosts{0, 6, 10, 11, 14};

bool names_in_cp437(std::uint16_t made_by) {
  const auto host = static_cast<std::uint8_t>(made_by >> 8);
  return std::find(kCp437Hosts.begin(), kCp437Hosts.end(), host) != kCp437Hosts.end();
}

bool has_byte_above_ascii(std::string_view name) {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
}

// The name field in its own encoding, without the extra field's help.
std::string decoded(const NameField& field) {
  const bool utf8 = (field.flags & kFlagUtf8Name) ||
                    (!names_in_cp437(field.made_by) && has_byte_above_ascii(field.name));
  if (utf8 && is_utf8(field.name)) return std::string(field.name);
  return from_cp437(field.name);
}

// Whether two names are one, a backslash counting as a slash.
bool same_path(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return (x == '\\' ? '/' : x) == (y == '\\' ? '/' : y); });
}

}  // namespace

std::optional<std::string> unicode_path_name(std::string_view name, std::string_view extra) {
  zip::ExtraBlocks blocks(extra);
  while (auto block = blocks.next()) {
    if (block->id != kUnicodePathId || block->size < kUnicodePathHead) continue;
    const std::string_view data = extra.substr(block->data, block->size);
    const std::uint32_t crc = libdeflate_crc32(0, name.data(), name.size());
    if (static_cast<std::uint8_t>(data[0]) != kUnicodePathVersion ||
        zip::get(data.data(), zip::Field{1, 4}) != crc) {
      continue;
    }
    const std::string_view unicode = data.substr(kUnicodePathHead);
    if (is_utf8(unicode)) return std::string(unicode);
  }
  return std::nullopt;
}

std::string shown_entry_name(const NameField& field) {
  if (std::optional<std::string> unicode = unicode_path_name(field.name, field.extra)) {
    return *unicode;
  }
  return decoded(field);
}

bool same_entry_name(const NameField& local, const NameField& central) {
  return same_path(local.name, central.name) || same_path(decoded(local), decoded(central)) ||
         same_path(shown_entry_name(local), shown_entry_name(central));
}

std::string entry_name_key(std::string_view shown) { return ascii_upper(shown); }

std::string new_entry_key(std::string_view cp437) { return entry_name_key(from_cp437(cp437)); }

}  // namespace tolvare

#include "zip_entry_names.h"

#include <libdeflate.h>

#include "ascii.h"
#include "cp437.h"
#include "zip_format.h"

namespace tolvare {
namespace {

constexpr std::uint8_t kUnicodePathVersion = 1;
constexpr std::size_t kUnicodePathHead = 5;  // version, CRC-32

// The name field in its own encoding, without the extra field's help.
std::string decoded(std::string_view name, std::uint16_t flags) {
  if ((flags & kFlagUtf8Name) && is_utf8(name)) return std::string(name);
  return from_cp437(name);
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

std::string shown_entry_name(std::string_view name, std::uint16_t flags, std::string_view extra) {
  if (std::optional<std::string> unicode = unicode_path_name(name, extra)) return *unicode;
  return decoded(name, flags);
}

bool same_entry_name(const NameField& local, const NameField& central) {
  return local.name == central.name ||
         decoded(local.name, local.flags) == decoded(central.name, central.flags) ||
         shown_entry_name(local.name, local.flags, local.extra) ==
             shown_entry_name(central.name, central.flags, central.extra);
}

std::string entry_name_key(std::string_view shown) { return ascii_upper(shown); }

std::string new_entry_key(std::string_view cp437) { return entry_name_key(from_cp437(cp437)); }

}  // namespace tolvare

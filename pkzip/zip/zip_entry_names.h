// Entry names as ZIP readers show them, and the form pkzip matches them in.
//
// A name field is UTF-8 when its header has flag bit 11 (APPNOTE.TXT 4.4.4
// and appendix D), else CP437 (appendix D.1). A name from a host whose file
// systems keep names in a DOS code page (the upper byte of "version made
// by", APPNOTE.TXT 4.4.2: MS-DOS and OS/2 FAT, HPFS, NTFS, VFAT) is CP437
// whatever its bytes; one from any other host (Unix, macOS, ...) is in that
// host's own character set, as Info-ZIP's unzip, 7-Zip and bsdtar read it,
// which today is UTF-8: such a name is read as UTF-8 where it is valid
// UTF-8 and has a byte above 0x7F, as Info-ZIP's zip stores a Linux name
// in the C locale (neither flag bit 11 nor a Unicode Path field). Info-ZIP's
// Unicode Path extra field (id 0x7075, APPNOTE.TXT 4.6.9 and Info-ZIP's
// extrafld.txt) gives a UTF-8 name that readers show in its place, when its
// version is 1 and its CRC-32 is that of the header's own name field: a
// field left over from before the name was changed is ignored, as Info-ZIP's
// unzip ignores it. Names match with ASCII case ignored, as DOS names do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvare {

inline constexpr std::uint16_t kFlagUtf8Name = 0x0800;
inline constexpr std::uint16_t kUnicodePathId = 0x7075;

// The name a valid Unicode Path field in `extra` gives for the name field
// `name`; nullopt when there is none.
std::optional<std::string> unicode_path_name(std::string_view name, std::string_view extra);

// A header's name: its name field, its flags, its extra field and the
// "version made by" of its entry (a local header has none: its central
// record's is the entry's).
struct NameField {
  std::string_view name;
  std::uint16_t flags;
  std::string_view extra;
  std::uint16_t made_by;
};

// The name as readers show it, in UTF-8: the Unicode Path field's, else the
// name field in UTF-8 (flag bit 11, or a host whose names are not CP437,
// when it is valid UTF-8) or in CP437.
std::string shown_entry_name(const NameField& field);

// Whether a local header's name and its central record's name are one name:
// the same bytes, the same text in their own encodings (as Python's zipfile
// compares them), or the same shown name; a backslash and a slash count as
// one separator in each (a DOS tool may write its own separator in one
// header and the ZIP one in the other), and both stay as they are.
bool same_entry_name(const NameField& local, const NameField& central);

// The form in which an entry's shown name is matched against others.
std::string entry_name_key(std::string_view shown);

// The key of a new entry stored with the CP437 name `cp437`.
std::string new_entry_key(std::string_view cp437);

}  // namespace tolvare

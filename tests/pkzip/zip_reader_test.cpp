// The reader against Python's zipfile, over a table of hostile archives.
//
// Each case is built byte by byte here (or by Info-ZIP's zip) and read both
// by read_zip and by a zipfile oracle (the system's /usr/bin/python3), which
// opens the archive and every entry's local header, where zipfile checks
// the names and that each entry's data end before the next entry or the
// central directory. Where
// zipfile refuses, the reader must refuse. Where it accepts, the reader must
// give the same entries (names, offsets, sizes, CRCs) and comment, unless
// one of the reader's deliberate extra rules applies, which the oracle tests
// independently and reports as "strict": then the reader must refuse. Each
// case says which of the three outcomes it is meant to show, so that a case
// that stopped exercising its point would fail too.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cassert>
#include <cstring>
#include <functional>
#include <optional>

#include "python_zip.h"
#include "subprocess.h"
#include "zip_entry_names.h"
#include "zip_reader.h"
#include "zipfile_oracle.h"

namespace tolvare {
namespace {

using zip::Field;

// The bytes of a string; reads past the end are faults of the reader.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<ZipError, std::size_t> read_at(std::uint64_t offset, void* buffer,
                                        std::size_t size) override {
    EXPECT_LE(offset, bytes_.size());
    EXPECT_LE(size, bytes_.size() - std::min<std::uint64_t>(offset, bytes_.size()));
    if (offset > bytes_.size()) return ZipError::read_failed(EINVAL);
    const std::size_t got = std::min<std::size_t>(size, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, got);
    return got;
  }

 private:
  std::string_view bytes_;
};

// The oracle's listing of what read_zip found, or "refused".
std::string listing(std::string_view bytes, ZipArchive& archive) {
  MemorySource source(bytes);
  Result<ZipError, ZipArchive> result = read_zip(source);
  if (result.failed()) return "refused: " + result.error().reason + "\n";
  archive = std::move(result).value();
  std::string text = "accepted\ncomment " + testing::hex(archive.comment) + "\n";
  for (const ZipEntry& e : archive.entries) {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, " %llu %llu %llu %08x\n",
                  static_cast<unsigned long long>(e.local_offset),
                  static_cast<unsigned long long>(e.compressed_size),
                  static_cast<unsigned long long>(e.uncompressed_size), e.crc);
    text += "entry " + testing::hex(e.name) + numbers;
  }
  return text;
}

// --- Archives built byte by byte -----------------------------------------

void append(std::string& bytes, std::uint64_t value, std::size_t width) {
  const std::size_t at = bytes.size();
  bytes.resize(at + width);
  zip::put(bytes.data() + at, Field{0, width}, value);
}

void patch(std::string& bytes, std::size_t at, Field field, std::uint64_t value) {
  zip::put(bytes.data() + at, field, value);
}

std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

enum class Descriptor { kNone, kSigned, kUnsigned };

struct Item {
  std::string name = {};
  std::string data = "bulletin text\r\n";
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint16_t made_by = 63;  // MS-DOS (upper byte 0), as pkzip writes it
  std::string local_extra = {};
  std::string central_extra = {};
  Descriptor descriptor = Descriptor::kNone;
  std::uint32_t descriptor_off = 0;  // added to the sizes the descriptor gives
  std::string after = {};            // bytes between this entry and the next
  // The local header's own, where it differs from the central record's.
  std::optional<std::string> local_name = std::nullopt;
  std::optional<std::uint16_t> local_flags = std::nullopt;
  std::size_t local_size_more = 0;  // bytes the local header counts beyond the data
};

struct Layout {
  std::string stub = {};
  bool offsets_count_stub = true;
  std::vector<Item> items = {};
  std::string comment = {};
  bool zip64 = false;  // zip64 end records, placeholders, offsets in zip64 fields
  std::uint32_t locator_disks = 1;
};

struct Forged {
  std::string bytes = {};
  std::vector<std::size_t> local_at = {};
  std::vector<std::size_t> central_at = {};
  std::vector<std::pair<std::size_t, std::size_t>> spans = {};  // what a raw copy takes
  std::size_t directory_at = 0;
  std::size_t end_at = 0;
};

Forged forge(const Layout& layout) {
  Forged f;
  f.bytes = layout.stub;
  const std::size_t shift = layout.offsets_count_stub ? 0 : layout.stub.size();
  std::string directory;
  for (const Item& item : layout.items) {
    const std::uint32_t crc = crc_of(item.data);
    const bool deferred = item.flags & zip::kFlagDescriptor;
    std::string& b = f.bytes;
    f.local_at.push_back(b.size());
    append(b, zip::kLocalSignature, 4);
    append(b, 20, 2);
    const std::string& local_name = item.local_name.value_or(item.name);
    append(b, item.local_flags.value_or(item.flags), 2);
    append(b, item.method, 2);
    append(b, 0x6000, 2);
    append(b, 0x5a21, 2);
    append(b, deferred ? 0 : crc, 4);
    append(b, deferred ? 0 : item.data.size() + item.local_size_more, 4);
    append(b, deferred ? 0 : item.data.size(), 4);
    append(b, local_name.size(), 2);
    append(b, item.local_extra.size(), 2);
    b += local_name + item.local_extra + item.data;
    if (item.descriptor == Descriptor::kSigned) append(b, zip::kDescriptorSignature, 4);
    if (item.descriptor != Descriptor::kNone) {
      append(b, crc, 4);
      append(b, item.data.size() + item.descriptor_off, 4);
      append(b, item.data.size() + item.descriptor_off, 4);
    }
    b += item.after;
    // A raw copy takes all up to the next entry.
    f.spans.emplace_back(f.local_at.back(), b.size());

    std::string extra = item.central_extra;
    if (layout.zip64) {
      append(extra, zip::kZip64ExtraId, 2);
      append(extra, 8, 2);
      append(extra, f.local_at.back() - shift, 8);
    }
    f.central_at.push_back(directory.size());
    append(directory, zip::kCentralSignature, 4);
    append(directory, item.made_by, 2);
    append(directory, layout.zip64 ? 45 : 20, 2);
    append(directory, item.flags, 2);
    append(directory, item.method, 2);
    append(directory, 0x6000, 2);
    append(directory, 0x5a21, 2);
    append(directory, crc, 4);
    append(directory, item.data.size(), 4);
    append(directory, item.data.size(), 4);
    append(directory, item.name.size(), 2);
    append(directory, extra.size(), 2);
    append(directory, 0, 2);
    append(directory, 0, 2);
    append(directory, 0, 2);
    append(directory, 0x20, 4);
    append(directory, layout.zip64 ? 0xFFFFFFFF : f.local_at.back() - shift, 4);
    directory += item.name + extra;
  }
  f.directory_at = f.bytes.size();
  for (std::size_t& at : f.central_at) at += f.directory_at;
  f.bytes += directory;
  const std::size_t count = layout.items.size();
  if (layout.zip64) {
    const std::size_t record_at = f.bytes.size();
    append(f.bytes, zip::kZip64EndSignature, 4);
    append(f.bytes, 44, 8);
    append(f.bytes, 63, 2);
    append(f.bytes, 45, 2);
    append(f.bytes, 0, 4);
    append(f.bytes, 0, 4);
    append(f.bytes, count, 8);
    append(f.bytes, count, 8);
    append(f.bytes, directory.size(), 8);
    append(f.bytes, f.directory_at - shift, 8);
    append(f.bytes, zip::kZip64LocatorSignature, 4);
    append(f.bytes, 0, 4);
    append(f.bytes, record_at - shift, 8);
    append(f.bytes, layout.locator_disks, 4);
  }
  f.end_at = f.bytes.size();
  append(f.bytes, zip::kEndSignature, 4);
  append(f.bytes, 0, 2);
  append(f.bytes, 0, 2);
  append(f.bytes, layout.zip64 ? 0xFFFF : count, 2);
  append(f.bytes, layout.zip64 ? 0xFFFF : count, 2);
  append(f.bytes, layout.zip64 ? 0xFFFFFFFF : directory.size(), 4);
  append(f.bytes, layout.zip64 ? 0xFFFFFFFF : f.directory_at - shift, 4);
  append(f.bytes, layout.comment.size(), 2);
  f.bytes += layout.comment;
  return f;
}

Layout two_bulletins() {
  Layout layout;
  layout.items = {Item{.name = "NEWS.TXT"}, Item{.name = "RULES.TXT", .data = "No flames.\r\n"}};
  return layout;
}

Forged forged(const std::function<void(Layout&)>& change) {
  Layout layout = two_bulletins();
  change(layout);
  return forge(layout);
}

// The base archive, changed after it was built.
Forged mutated(const std::function<void(Forged&)>& change) {
  Forged f = forge(two_bulletins());
  change(f);
  return f;
}

Forged cut(std::size_t keep) {
  return mutated([keep](Forged& f) { f.bytes.resize(keep); });
}

Forged cut_from_end(std::size_t drop) {
  return mutated([drop](Forged& f) { f.bytes.resize(f.bytes.size() - drop); });
}

// An archive that Info-ZIP's zip writes to a pipe: a data descriptor with
// 8-byte sizes after a local zip64 field, and zip64 end records.
Forged info_zip_streamed() {
  const testing::ProcessResult made = testing::run_process(
      {"/bin/sh", "-c", "printf 'A bulletin read from standard input.' | zip -q - - | cat"});
  EXPECT_EQ(made.status, 0) << made.err;
  return Forged{.bytes = made.out};
}

std::string extra_block(std::uint16_t id, std::string_view data) {
  std::string block;
  append(block, id, 2);
  append(block, data.size(), 2);
  return block + std::string(data);
}

// An Info-ZIP Unicode Path field for the name field `name`: version 1, the
// CRC-32 of `name`, the name in UTF-8.
std::string unicode_path(std::string_view name, std::string_view utf8) {
  std::string data = "\x01";
  append(data, crc_of(name), 4);
  return extra_block(kUnicodePathId, data + std::string(utf8));
}

enum class Outcome {
  kAccepted,  // zipfile and the reader accept, with the same entries
  kRefused,   // zipfile refuses, and so does the reader
  kStricter,  // zipfile accepts, the reader refuses on purpose
  kLenient,   // zipfile refuses to open an entry that Info-ZIP's unzip reads; the reader accepts
};

struct Case {
  const char* name;
  Outcome outcome;
  std::function<Forged()> make;
};

std::vector<Case> cases() {
  using enum Outcome;
  return {
      {"two_stored_entries", kAccepted, [] { return forge(two_bulletins()); }},
      {"empty_archive", kAccepted, [] { return forge(Layout{}); }},
      {"stub_with_offsets_fixed", kAccepted,
       [] { return forged([](Layout& l) { l.stub = "MZ self-extractor stub"; }); }},
      {"stub_prepended_offsets_unfixed", kAccepted,
       [] {
         return forged([](Layout& l) {
           l.stub = "MZ self-extractor stub";
           l.offsets_count_stub = false;
         });
       }},
      {"stub_before_an_empty_archive", kAccepted,
       [] {
         Layout l;
         l.stub = "MZ stub";
         l.offsets_count_stub = false;
         return forge(l);
       }},
      {"padding_between_entries", kAccepted,
       [] { return forged([](Layout& l) { l.items[0].after = std::string(37, '\0') + "junk"; }); }},
      {"signed_data_descriptor", kAccepted,
       [] {
         return forged([](Layout& l) {
           l.items[0].flags = zip::kFlagDescriptor;
           l.items[0].descriptor = Descriptor::kSigned;
         });
       }},
      {"unsigned_data_descriptor_then_padding", kAccepted,
       [] {
         return forged([](Layout& l) {
           l.items[1].flags = zip::kFlagDescriptor;
           l.items[1].descriptor = Descriptor::kUnsigned;
           l.items[1].after = "pad";
         });
       }},
      {"descriptor_flag_without_descriptor", kAccepted,
       [] { return forged([](Layout& l) { l.items[0].flags = zip::kFlagDescriptor; }); }},
      {"streamed_by_info_zip", kAccepted, info_zip_streamed},
      {"unknown_extra_fields", kAccepted,
       [] {
         return forged([](Layout& l) {
           l.items[0].local_extra = extra_block(0xCAFE, "local");
           l.items[1].central_extra = extra_block(0x7075, "\x01xxxxname") + std::string(2, '\0');
         });
       }},
      {"zip64_end_records_and_placeholders", kAccepted,
       [] { return forged([](Layout& l) { l.zip64 = true; }); }},
      {"zip64_locator_counting_no_disks", kAccepted,
       [] {
         return forged([](Layout& l) {
           l.zip64 = true;
           l.locator_disks = 0;
         });
       }},
      {"zip64_after_an_unfixed_stub", kAccepted,
       [] {
         return forged([](Layout& l) {
           l.zip64 = true;
           l.stub = "stub";
           l.offsets_count_stub = false;
         });
       }},
      {"comment_with_esc_and_high_bytes", kAccepted,
       [] { return forged([](Layout& l) { l.comment = "\x1b[1;33m\xb0\xb1\xb2 BBS \xdb\r\n"; }); }},
      {"encrypted_entry_and_unknown_method", kAccepted,
       [] {
         return forged([](Layout& l) {
           l.items[0].flags = 1;
           l.items[1].method = 99;
         });
       }},
      {"descriptor_disagreeing_with_the_central_record", kAccepted,
       [] {
         return forged([](Layout& l) {
           l.items[0].flags = zip::kFlagDescriptor;
           l.items[0].descriptor = Descriptor::kSigned;
           l.items[0].descriptor_off = 900;
         });
       }},
      {"local_size_larger_than_the_central_one", kAccepted,
       [] {
         return forged([](Layout& l) {
           l.items[0].local_size_more = 10;
           l.items[0].after = std::string(10, '\0');
         });
       }},
      // The local header in CP437, the central record in UTF-8 with flag 11.
      {"local_name_in_cp437_central_in_utf8", kAccepted,
       [] {
         return forged([](Layout& l) {
           l.items[0].name = "\xc3\x89.TXT";
           l.items[0].flags = kFlagUtf8Name;
           l.items[0].local_flags = 0;
           l.items[0].local_name = "\x90.TXT";
         });
       }},
      {"names_with_high_and_control_bytes", kAccepted,
       [] { return forged([](Layout& l) { l.items[0].name = "\x80\x9a\xe1\x01 \xff.TXT"; }); }},

      {"cut_in_the_end_record", kRefused, [] { return cut_from_end(5); }},
      {"cut_before_the_end_record", kRefused, [] { return cut_from_end(22); }},
      {"cut_in_the_directory", kRefused,
       [] { return cut(forge(two_bulletins()).directory_at + 50); }},
      {"cut_in_the_first_entry", kRefused, [] { return cut(40); }},
      {"shorter_than_an_end_record", kRefused,
       [] { return cut_from_end(forge(two_bulletins()).bytes.size() - 21); }},
      {"bytes_missing_from_the_middle", kRefused,
       [] { return mutated([](Forged& f) { f.bytes.erase(40, 6); }); }},
      {"offset_past_the_end", kRefused,
       [] {
         return mutated(
             [](Forged& f) { patch(f.bytes, f.central_at[1], zip::central::kOffset, 0x7FFFFFF0); });
       }},
      {"offset_into_the_other_entry", kRefused,
       [] {
         return mutated([](Forged& f) {
           patch(f.bytes, f.central_at[1], zip::central::kOffset, f.local_at[0]);
         });
       }},
      {"directory_larger_than_the_file", kRefused,
       [] {
         return mutated(
             [](Forged& f) { patch(f.bytes, f.end_at, zip::end::kDirectorySize, 0x10000); });
       }},
      {"bad_local_signature", kRefused,
       [] { return mutated([](Forged& f) { f.bytes[f.local_at[1] + 2] = 'X'; }); }},
      {"local_name_differs", kRefused,
       [] { return mutated([](Forged& f) { f.bytes[f.local_at[0] + 30] = 'M'; }); }},
      {"bad_central_signature", kRefused,
       [] { return mutated([](Forged& f) { f.bytes[f.central_at[1]] = 'Q'; }); }},
      {"zip64_end_record_damaged", kRefused,
       [] { return forged([](Layout& l) { l.zip64 = true; }); }},
      {"zip64_field_without_the_offset", kRefused,
       [] {
         return forged([](Layout& l) {
           l.zip64 = true;
           l.items[1].central_extra = extra_block(1, "");
         });
       }},
      {"malformed_extra_field", kRefused,
       [] {
         return forged(
             [](Layout& l) { l.items[0].central_extra = extra_block(0xCAFE, "xy").substr(0, 5); });
       }},
      {"locator_on_another_disk", kRefused,
       [] {
         return forged([](Layout& l) {
           l.zip64 = true;
           l.locator_disks = 2;
         });
       }},
      {"comment_holding_an_end_signature", kRefused,
       [] { return forged([](Layout& l) { l.comment = "see PK\x05\x06 here, padded out"; }); }},

      {"same_name_twice", kStricter,
       [] { return forged([](Layout& l) { l.items[1].name = "NEWS.TXT"; }); }},
      {"names_differing_only_in_case", kStricter,
       [] { return forged([](Layout& l) { l.items[1].name = "news.txt"; }); }},
      {"entry_inside_another_entrys_data", kRefused,
       [] {
         // A stored entry whose data quote a whole second entry.
         Forged inner = forge(Layout{.items = {Item{.name = "INNER.TXT"}}});
         Layout l;
         l.items = {Item{.name = "OUTER.TXT", .data = inner.bytes.substr(0, inner.directory_at)}};
         Forged f = forge(l);
         std::string record =
             inner.bytes.substr(inner.directory_at, inner.end_at - inner.directory_at);
         patch(record, 0, zip::central::kOffset, f.local_at[0] + 30 + 9);
         f.bytes.insert(f.end_at, record);
         patch(f.bytes, f.end_at + record.size(), zip::end::kDiskEntries, 2);
         patch(f.bytes, f.end_at + record.size(), zip::end::kEntries, 2);
         patch(f.bytes, f.end_at + record.size(), zip::end::kDirectorySize,
               f.end_at - f.directory_at + record.size());
         return f;
       }},
      {"data_running_into_the_directory", kRefused,
       [] {
         return mutated(
             [](Forged& f) { patch(f.bytes, f.central_at[1], zip::central::kCompressed, 20); });
       }},
      {"bytes_after_the_comment", kAccepted,
       [] { return mutated([](Forged& f) { f.bytes += "trailing"; }); }},
      {"a_hundred_bytes_of_padding_after_the_end_record", kAccepted,
       [] { return mutated([](Forged& f) { f.bytes += std::string(100, '\0'); }); }},
      {"comment_length_shorter_than_the_comment", kAccepted,
       [] {
         return forged([](Layout& l) { l.comment = "comment"; });  // cut in finish_case
       }},
      {"longest_comment_and_a_byte_after_it", kAccepted,
       [] {
         Forged f = forged([](Layout& l) { l.comment = std::string(65535, 'c'); });
         f.bytes += "x";
         return f;
       }},
      {"comment_cut_short", kAccepted,
       [] { return forged([](Layout& l) { l.comment = "comment"; }); }},
      {"end_record_cut_short_after_its_signature", kRefused,
       [] { return mutated([](Forged& f) { f.bytes += "PK\x05\x06 cut"; }); }},
      // Shown names: one stored in UTF-8 with flag 11, one in CP437.
      {"one_shown_name_twice", kStricter,
       [] {
         return forged([](Layout& l) {
           l.items[0].name = "\xc3\x89.TXT";
           l.items[0].flags = kFlagUtf8Name;
           l.items[1].name = "\x90.txt";
         });
       }},
      // UTF-8 bytes without flag 11 from Unix (as Info-ZIP's zip stores a
      // Linux name) are UTF-8, and show the name of CP437's 0x90; from
      // MS-DOS they are CP437, another name.
      {"one_shown_name_twice_one_from_a_unix_host", kStricter,
       [] {
         return forged([](Layout& l) {
           l.items[0].name = "\xc3\x89.TXT";
           l.items[0].made_by = 3 << 8 | 30;
           l.items[1].name = "\x90.txt";
         });
       }},
      {"utf8_bytes_from_ms_dos_beside_their_utf8_reading", kAccepted,
       [] {
         return forged([](Layout& l) {
           l.items[0].name = "\xc3\x89.TXT";
           l.items[1].name = "\x90.txt";
         });
       }},
      {"one_unicode_path_name_twice", kStricter,
       [] {
         return forged([](Layout& l) {
           l.items[0].name = "\xc3\x89.TXT";
           l.items[0].flags = kFlagUtf8Name;
           l.items[1].name = "E.TXT";
           l.items[1].central_extra = unicode_path("E.TXT", "\xc3\x89.TXT");
         });
       }},
      // Both names in the same bytes, each with a Unicode Path field that
      // gives the same name.
      {"local_name_in_utf8_with_a_unicode_path_field", kLenient,
       [] {
         return forged([](Layout& l) {
           l.items[0].name = "\x90.TXT";
           l.items[0].central_extra = unicode_path("\x90.TXT", "\xc3\x89.TXT");
           l.items[0].local_name = "\xc3\x89.TXT";
           l.items[0].local_extra = unicode_path("\xc3\x89.TXT", "\xc3\x89.TXT");
         });
       }},
      {"local_name_differing_with_a_stale_unicode_path_field", kRefused,
       [] {
         return forged([](Layout& l) {
           l.items[0].name = "\x90.TXT";
           l.items[0].central_extra = unicode_path("OLD.TXT", "\xc3\x89.TXT");
           l.items[0].local_name = "\xc3\x89.TXT";
           l.items[0].local_extra = unicode_path("OLD.TXT", "\xc3\x89.TXT");
         });
       }},
      {"end_record_counting_wrong", kStricter,
       [] {
         return mutated([](Forged& f) {
           patch(f.bytes, f.end_at, zip::end::kEntries, 3);
           patch(f.bytes, f.end_at, zip::end::kDiskEntries, 3);
         });
       }},
      {"end_record_on_disk_one", kStricter,
       [] { return mutated([](Forged& f) { patch(f.bytes, f.end_at, zip::end::kDisk, 1); }); }},
      {"last_record_running_past_the_directory", kStricter,
       [] {
         return mutated(
             [](Forged& f) { patch(f.bytes, f.central_at[1], zip::central::kCommentLength, 4); });
       }},
      {"zip64_locator_pointing_elsewhere", kStricter,
       [] { return forged([](Layout& l) { l.zip64 = true; }); }},
  };
}

// Cases whose layouts need a last change the table cannot say in one line.
void finish_case(const std::string& name, Forged& f) {
  const std::size_t record_at = f.end_at - 76;
  if (name == "zip64_end_record_damaged") f.bytes[record_at + 1] = 'Z';
  if (name == "zip64_locator_pointing_elsewhere") {
    patch(f.bytes, f.end_at - 20, zip::locator::kEndOffset, record_at - 8);
  }
  if (name == "comment_cut_short") f.bytes.resize(f.bytes.size() - 3);
  if (name == "comment_length_shorter_than_the_comment") {
    patch(f.bytes, f.end_at, zip::end::kCommentLength, 3);
  }
}

class ReaderAgainstZipfile : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderAgainstZipfile, GivesZipfilesVerdict) {
  Forged f = GetParam().make();
  finish_case(GetParam().name, f);
  testing::TempDir dir;
  testing::write_file(dir / "case.zip", f.bytes);
  const std::string oracle = testing::run_python(testing::kZipfileOracle, {dir / "case.zip"});
  ZipArchive archive;
  const std::string ours = listing(f.bytes, archive);

  const bool zipfile_accepts = oracle.starts_with("accepted\n");
  const bool stricter = oracle.find("\nstrict ") != std::string::npos;
  switch (GetParam().outcome) {
    case Outcome::kAccepted:
      ASSERT_TRUE(zipfile_accepts && !stricter) << oracle;
      break;
    case Outcome::kRefused:
      ASSERT_FALSE(zipfile_accepts) << oracle;
      break;
    case Outcome::kStricter:
      ASSERT_TRUE(zipfile_accepts && stricter) << oracle;
      break;
    case Outcome::kLenient:
      ASSERT_NE(oracle.find("refused BadZipFile: File name in directory"), std::string::npos)
          << oracle;
      ASSERT_EQ(testing::run_process({UNZIP_PATH, "-tqq", dir / "case.zip"}).status, 0);
      EXPECT_TRUE(ours.starts_with("accepted")) << ours;
      return;
  }
  if (GetParam().outcome != Outcome::kAccepted) {
    EXPECT_TRUE(ours.starts_with("refused")) << ours << "zipfile:\n" << oracle;
    return;
  }
  EXPECT_EQ(ours, oracle);
  // What a raw copy takes is exactly each entry: header, data, descriptor.
  if (!f.spans.empty()) {
    for (std::size_t i = 0; i < archive.entries.size(); ++i) {
      EXPECT_EQ(archive.entries[i].span_begin, f.spans[i].first) << archive.entries[i].name;
      EXPECT_EQ(archive.entries[i].span_end, f.spans[i].second) << archive.entries[i].name;
    }
    EXPECT_EQ(archive.preamble_length, f.local_at.empty() ? f.directory_at : f.local_at[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ReaderAgainstZipfile, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A raw copy of a streamed entry takes its descriptor along.
TEST(ZipReader, StreamedEntrySpanEndsAfterItsDescriptor) {
  const Forged f = info_zip_streamed();
  ZipArchive archive;
  ASSERT_EQ(listing(f.bytes, archive).substr(0, 9), "accepted\n");
  ASSERT_EQ(archive.entries.size(), 1u);
  const ZipEntry& entry = archive.entries[0];
  EXPECT_EQ(entry.flags & zip::kFlagDescriptor, zip::kFlagDescriptor);
  // Signature, CRC and two 8-byte sizes, right before the central directory.
  EXPECT_EQ(f.bytes.substr(entry.span_end - 24, 4), "PK\x07\x08");
  EXPECT_EQ(f.bytes.substr(entry.span_end, 4), "PK\x01\x02");
}

}  // namespace
}  // namespace tolvare

/*
 * Turns the record of a kept archive into six lines of text and back, derives the names that
 * belong to one archive, and proves a file by its facts and a hash of its bytes. encode_record and
 * decode_record share the heading, the phase table and the field order, so a change of format has
 * to be made on both sides. An archive_key result identifies the archive; record_name and
 * lock_name hash it into file names.
 */
#include "kept_record.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

#include "ascii.h"

#define XXH_INLINE_ALL
#include "xxhash.h"

namespace tolvare {
namespace {

constexpr std::string_view kHeading = "TOLVARE kept archive";
constexpr std::string_view kNone = "none";

struct PhaseName {
  KeptPhase phase;
  std::string_view name;
};
// Used in both directions: encode_record looks a phase up by value, decode_record by name. A phase
// missing here would be written as an empty name, which decode_record refuses.
constexpr std::array kPhases = {
    PhaseName{KeptPhase::kKept, "kept"},
    PhaseName{KeptPhase::kLineFive, "line 5"},
    PhaseName{KeptPhase::kNewArchive, "new archive made"},
};

// Bytes that would end a line or a field of the record, as %XX.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // As a signed char, 0xE9 would widen to a negative int and print as FFFFFFE9, cut to %FF by
    // the buffer; unsigned it gives %E9.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E || c == '%') {
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", byte);
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

// The bytes of escaped(); nullopt for text that escaped() never gives.
std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned byte = 0;
    const char* digits = text.data() + i + 1;
    // The length test comes first so that from_chars never reads past the end: for a text of just
    // "%2", i + 3 is 3 and the size 2. "%4G" is refused because parsing stops after one digit.
    if (i + 3 > text.size() || std::from_chars(digits, digits + 2, byte, 16).ptr != digits + 2) {
      return std::nullopt;
    }
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

std::string facts_text(const FileFacts& facts) {
  return std::to_string(facts.device) + " " + std::to_string(facts.number) + " " +
         std::to_string(facts.size) + " " + std::to_string(facts.modified_ns);
}

// A text with n separators gives n + 1 parts, so one that ends in a separator has an empty last
// part. The parts are views into `text`, whose bytes must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

template <typename Number>
bool number_of(std::string_view text, Number& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end && !text.empty();
}

// "DEVICE NUMBER SIZE MODIFIED" and what follows them.
bool facts_from(std::string_view text, FileFacts& facts, std::string_view* rest = nullptr) {
  const std::vector<std::string_view> fields = split(text, ' ');
  // `rest` also chooses the shape: five fields with it, the last handed back unparsed, and four
  // without. On false, `facts` may already be partly filled, so the caller must drop it.
  if (fields.size() != (rest ? 5u : 4u)) return false;
  if (rest) *rest = fields[4];
  return number_of(fields[0], facts.device) && number_of(fields[1], facts.number) &&
         number_of(fields[2], facts.size) && number_of(fields[3], facts.modified_ns);
}

// The value of the line "NAME VALUE", when the line is one.
std::optional<std::string_view> field(std::string_view line, std::string_view name) {
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(name.size() + 1);
}

std::string hex_of(const unsigned char* bytes, std::size_t size) {
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    hex += digits;
  }
  return hex;
}

std::string short_hash(std::string_view text) {
  const XXH64_hash_t hash = XXH3_64bits(text.data(), text.size());
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return digits;
}

}  // namespace

std::string encode_record(const KeptRecord& record) {
  std::string phase;
  for (const PhaseName& name : kPhases) {
    if (name.phase == record.phase) phase = name.name;
  }
  // The archive key goes in as it is because archive_key has already escaped its leaf; `copy` is a
  // raw path and is escaped here.
  return std::string(kHeading) + "\n" + "archive " + record.archive + "\n" + "copy " +
         escaped(record.copy) + "\n" + "phase " + phase + "\n" + "identity " +
         facts_text(record.identity.facts) + " " + record.identity.hash + "\n" + "before line 5 " +
         (record.before_line_five ? facts_text(*record.before_line_five) : std::string(kNone)) +
         "\n";
}

std::optional<KeptRecord> decode_record(std::string_view bytes) {
  const std::vector<std::string_view> lines = split(bytes, '\n');
  // Six lines that each end in a newline split into seven parts, the last one empty. A record cut
  // short, even by only its final newline, has fewer parts and is refused.
  if (lines.size() != 7 || lines[0] != kHeading || !lines[6].empty()) return std::nullopt;
  KeptRecord record;
  const auto archive = field(lines[1], "archive");
  const auto copy = field(lines[2], "copy");
  const auto phase = field(lines[3], "phase");
  const auto identity = field(lines[4], "identity");
  const auto before = field(lines[5], "before line 5");
  if (!archive || !copy || !phase || !identity || !before) return std::nullopt;
  record.archive = std::string(*archive);
  const std::optional<std::string> copy_path = unescaped(*copy);
  if (!copy_path) return std::nullopt;
  record.copy = *copy_path;
  bool known = false;
  for (const PhaseName& name : kPhases) {
    if (name.name == *phase) {
      record.phase = name.phase;
      known = true;
    }
  }
  std::string_view hash;
  if (!known || !facts_from(*identity, record.identity.facts, &hash) || hash.size() != 32) {
    return std::nullopt;
  }
  record.identity.hash = std::string(hash);
  if (*before != kNone) {
    FileFacts facts;
    if (!facts_from(*before, facts)) return std::nullopt;
    record.before_line_five = facts;
  }
  return record;
}

std::string archive_key(const FileFacts& directory, std::string_view leaf) {
  // Escaping keeps spaces and line breaks out, so the key fits on one line of the record: news.zip
  // in directory 42 of device 8 gives 8:42:NEWS.ZIP.
  return std::to_string(directory.device) + ":" + std::to_string(directory.number) + ":" +
         escaped(ascii_upper(leaf));
}

std::string record_name(std::string_view key) { return short_hash(key) + ".kept"; }

std::string lock_name(std::string_view key) { return short_hash(key) + ".lock"; }

std::optional<FileIdentity> identity_of(FileSystem& system, const std::string& path,
                                        const FileFacts& facts) {
  FileSystem::Handle file = -1;
  if (system.open_for_reading(path, file) != 0) return std::nullopt;
  FileFacts opened;
  // Compares the opened handle rather than the path, so the file checked is the one hashed. The
  // same comparison after the last read turns a file that changed meanwhile into nullopt.
  bool whole = system.facts_of(file, opened) == 0 && opened.same_file_as(facts);
  XXH3_state_t state;
  XXH3_128bits_reset(&state);
  // On the stack: a run that ran out of memory still puts its copy back.
  std::array<char, 16384> buffer;
  while (whole) {
    std::size_t got = 0;
    if (system.read(file, buffer.data(), buffer.size(), got) != 0) whole = false;
    if (got == 0) break;
    XXH3_128bits_update(&state, buffer.data(), got);
  }
  whole = whole && system.facts_of(file, opened) == 0 && opened.same_file_as(facts);
  system.close(file);
  if (!whole) return std::nullopt;
  XXH128_canonical_t canonical;
  // The canonical form has a fixed byte order, so the hex text does not depend on the machine.
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state));
  return FileIdentity{facts, hex_of(canonical.digest, sizeof canonical.digest)};
}

}  // namespace tolvare

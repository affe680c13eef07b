// Archives as real clients read them: Python's zipfile (python3) and
// `unzip -t`, so that the archiver is never checked by its own reading.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvare::testing {

// Runs python3 with `script` and `arguments` and gives its standard output;
// a script that fails fails the test.
std::string run_python(const std::string& script, const std::vector<std::string>& arguments);

using Entries = std::vector<std::pair<std::string, std::string>>;  // name, bytes

// "comment=<hex>" and then "<name>=<hex of the bytes>" for each entry in
// archive order, one a line, as zipfile reads them; zipfile's own test of
// every entry must pass. "missing" when there is no such file.
std::string zip_listing(const std::string& archive);
// What zip_listing gives for an archive of that comment and those entries.
std::string listing_of(std::string_view comment, const Entries& entries);

// One line for the archive ("zip64=no" unless a ZIP64 record is there),
// then one per entry: its name and the header fields DOS unzippers read,
// from the central directory and the local header:
//   NAME made-by=<system>/<version> needs=<version> flags=<hex>
//   method=<n> attributes=<hex> extra=<central>/<local>
//   local=<needs>/<flags>/<method>
std::string zip_headers(const std::string& archive);

// The date and time zipfile gives each entry: "NAME y-m-d h:m:s" lines.
std::string zip_times(const std::string& archive);

// Makes an archive with zipfile: the entries stored, in order, and the comment.
void make_zip(const std::string& archive, std::string_view comment, const Entries& entries);

// Whether `unzip -t` finds the archive sound.
bool unzip_accepts(const std::string& archive);

// The bytes as lower-case hex digits, two a byte.
inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

}  // namespace tolvare::testing

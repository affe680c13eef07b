// The pkzip executable on old archives made by other tools, or by hand,
// each with one fault or one odd form that the common readers take in
// their stride: a table of cases, each archive a small file in testdata/
// (NAME.zip; the README there says how each was made and what it shows).
// For each: pkzip updates it (status 0) where Info-ZIP's unzip and zipfile
// open it, or where its headers give one name in every reader's eyes, or
// refuses it (status 2) where it is truly ambiguous, leaving it byte for
// byte. After an update, every old entry that no new file replaced gives
// the bytes it gave before, the comment is the one readers read before, no
// two entries show one name, and each of unzip, zipfile, 7z and bsdtar
// that accepted the old archive accepts the new one; unzip and zipfile
// accept it unless an entry kept as it was is one they take exception to.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "python_zip.h"
#include "subprocess.h"

namespace tolvare {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// zipfile's reading: "comment <hex>", then per entry the name readers show
// (the Unicode Path field's, else the decoded name field: UTF-8 from a host
// whose names are not CP437, as unzip, 7z and bsdtar read it) in hex and
// the bytes it gives in hex, or "unreadable".
constexpr const char* kRead = R"(
import struct, sys, zipfile, zlib
def shown(i):
    raw = i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
    extra = i.extra
    while len(extra) >= 4:
        kind, size = struct.unpack('<HH', extra[:4])
        data = extra[4:4 + size]
        if kind == 0x7075 and data[:1] == b'\x01' and struct.unpack('<I', data[1:5])[0] == zlib.crc32(raw):
            return data[5:].decode()
        extra = extra[4 + size:]
    if i.create_system not in (0, 6, 10, 11, 14):
        try:
            return raw.decode('utf-8')
        except UnicodeDecodeError:
            pass
    return i.orig_filename
with zipfile.ZipFile(sys.argv[1]) as z:
    print('comment ' + z.comment.hex())
    for i in z.infolist():
        try:
            data = z.read(i).hex()
        except Exception:
            data = 'unreadable'
        print(shown(i).encode().hex() + ' ' + data)
)";

struct Case {
  const char* name;
  int status;
  bool replaces_e_acute = false;  // an old entry shows the name É.TXT
  // An entry kept as it was has a local name whose bytes differ from its
  // central one's: unzip warns of it (status 1) and zipfile will not open
  // it, after the update as before.
  bool keeps_differing_local_name = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string hex_of(const std::string& text) { return testing::hex(text); }

// Which of the four readers accept the archive: a letter each, '-' where one
// refuses.
std::string verdicts(const std::string& archive) {
  const std::pair<char, std::vector<std::string>> readers[] = {
      {'u', {UNZIP_PATH, "-tqq", archive}},
      {'z',
       {PYTHON3_PATH, "-c",
        "import sys, zipfile\nassert zipfile.ZipFile(sys.argv[1]).testzip() is None", archive}},
      {'7', {SEVEN_ZIP_PATH, "t", "-bd", archive}},
      {'b', {BSDTAR_PATH, "-tf", archive}},
  };
  std::string said;
  for (const auto& [letter, argv] : readers) {
    said += testing::run_process(argv).status == 0 ? letter : '-';
  }
  return said;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// zipfile's reading, as lines; empty when zipfile cannot open it.
std::vector<std::string> read_entries(const std::string& archive) {
  const testing::ProcessResult read = testing::run_process({PYTHON3_PATH, "-c", kRead, archive});
  return read.status == 0 ? lines_of(read.out) : std::vector<std::string>{};
}

class ForeignArchive : public ::testing::TestWithParam<Case> {};

TEST_P(ForeignArchive, IsUpdatedOrRefusedWhole) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  const std::string archive = root + "/NEWS.ZIP";
  const std::string e_acute = "\xc3\x89.TXT";  // É.TXT, a Linux name in UTF-8
  testing::write_file(root + "/NEW.TXT", "new\r\n");
  testing::write_file(root + "/" + e_acute, "new e acute\r\n");
  fs::copy_file(PKZIP_TESTDATA_DIR "/" + std::string(c.name) + ".zip", archive);
  const std::optional<std::string> before = testing::read_file(archive);
  const std::string accepted_before = verdicts(archive);
  const std::vector<std::string> entries_before = read_entries(archive);

  const testing::ProcessResult run = testing::run_process(
      {PKZIP_BINARY, "NEWS", "-A", e_acute, "NEW.TXT"}, testing::ProcessOptions{.cwd = root});
  ASSERT_EQ(run.status, c.status) << run.err;
  if (c.status != 0) {
    EXPECT_NE(run.err.find("(archive left unchanged)"), std::string::npos) << run.err;
    EXPECT_EQ(testing::read_file(archive), before);
    return;
  }
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, std::string(c.replaces_e_acute ? "Replacing " : "Adding ") + e_acute +
                         "  stored 0%\r\nAdding NEW.TXT  stored 0%\r\n");
  // The readers that took the old archive take the new one.
  const std::string accepted_after = verdicts(archive);
  for (std::size_t k = 0; k < accepted_before.size(); ++k) {
    if (accepted_before[k] != '-') {
      EXPECT_EQ(accepted_after[k], accepted_before[k]) << k;
    }
  }
  EXPECT_EQ(accepted_after.substr(0, 2), c.keeps_differing_local_name ? "--" : "uz");
  // The old entries but a replaced É.TXT, as they were; the comment as it
  // was read; then the new ones.
  const std::string e_key = hex_of(e_acute) + " ";
  std::vector<std::string> expected;
  for (const std::string& line : entries_before) {
    if (!line.starts_with(e_key)) expected.push_back(line);
  }
  ASSERT_FALSE(expected.empty());
  expected.push_back(e_key + hex_of("new e acute\r\n"));
  expected.push_back(hex_of("NEW.TXT") + " " + hex_of("new\r\n"));
  EXPECT_EQ(read_entries(archive), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForeignArchive,
    ::testing::Values(Case{"descriptor_disagreeing", 0}, Case{"local_size_larger", 0},
                      Case{"descriptor_disagreeing_before_a_replaced_entry", 0, true},
                      Case{"local_size_larger_before_a_replaced_entry", 0, true},
                      Case{"one_byte_after_the_end", 0}, Case{"padding_after_the_end", 0},
                      Case{"trailer_of_another_tool", 0}, Case{"comment_length_too_long", 0},
                      Case{"comment_length_too_short", 0},
                      Case{"local_name_utf8_with_unicode_path", 0, true},
                      Case{"local_name_cp437_central_utf8", 0, true},
                      Case{"utf8_flag_by_zipfile", 0, true},
                      Case{"unicode_path_as_info_zip_writes_it", 0, true},
                      Case{"utf8_name_from_a_unix_host", 0, true},
                      Case{"local_stand_in_name_with_unicode_path", 0, true},
                      Case{"backslash_in_the_central_name", 0, false, true},
                      // What readers would not all see alike stays refused.
                      Case{"one_name_twice", 2}, Case{"one_name_in_two_cases", 2},
                      Case{"one_shown_name_in_two_encodings", 2},
                      Case{"local_stand_in_name_with_the_central_unicode_path", 2},
                      Case{"comment_holding_an_end_record", 2}, Case{"on_disk_two", 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvare

// The record of a kept archive as it is written and read back: whatever
// bytes the names hold, a record reads back as it was written, and a record
// cut short or changed reads as none, so that its copy counts as unproven.

#include "kept_record.h"

#include <algorithm>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tolvare {
namespace {

KeptRecord sample(KeptPhase phase, bool before) {
  KeptRecord record;
  record.archive = archive_key(FileFacts{.device = 2049, .number = 1234567}, "news \n%.zip");
  record.copy = "/bbs/my files\n/%41\xE9/.news.zip.kept";
  record.phase = phase;
  record.identity.facts = {
      .device = 2049, .number = 98765, .size = 4096, .modified_ns = -1'000'000'123};
  record.identity.hash = "0123456789abcdef0123456789abcdef";
  if (before) record.before_line_five = FileFacts{.device = 2049, .number = 5, .size = 1};
  return record;
}

bool same(const KeptRecord& a, const KeptRecord& b) {
  return a.archive == b.archive && a.copy == b.copy && a.phase == b.phase &&
         a.identity == b.identity &&
         a.before_line_five.has_value() == b.before_line_five.has_value() &&
         (!a.before_line_five || a.before_line_five->same_file_as(*b.before_line_five));
}

TEST(KeptRecord, ReadsBackAsWrittenWhateverTheNamesHold) {
  for (const KeptRecord& record :
       {sample(KeptPhase::kKept, false), sample(KeptPhase::kLineFive, true),
        sample(KeptPhase::kLineFive, false), sample(KeptPhase::kNewArchive, true)}) {
    const std::string bytes = encode_record(record);
    const std::optional<KeptRecord> read = decode_record(bytes);
    ASSERT_TRUE(read.has_value()) << bytes;
    EXPECT_EQ(read->archive, record.archive);
    EXPECT_TRUE(same(*read, record)) << bytes;
    // One line per field: no byte of a name ends a line.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 6) << bytes;
  }
}

TEST(KeptRecord, ARecordCutShortOrChangedIsNone) {
  const std::string bytes = encode_record(sample(KeptPhase::kLineFive, true));
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    EXPECT_FALSE(decode_record(bytes.substr(0, length)).has_value()) << length;
  }
  for (const auto& [from, to] :
       {std::pair{"kept archive", "kept archivf"}, std::pair{"phase line 5", "phase line 6"},
        std::pair{" 4096 ", " 4O96 "}, std::pair{"abcdef\n", "abcde\n"},
        std::pair{"before line 5 ", "before line 5  "}}) {
    std::string changed = bytes;
    const std::size_t at = changed.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    changed.replace(at, std::string(from).size(), to);
    EXPECT_FALSE(decode_record(changed).has_value()) << changed;
  }
  EXPECT_FALSE(decode_record(bytes + "\n").has_value());
}

// One archive, whatever spelling names it; its record and lock have names
// of their own.
TEST(KeptRecord, TheKeyIsTheDirectoryAndTheNameInUpperCase) {
  const FileFacts directory{.device = 7, .number = 42};
  EXPECT_EQ(archive_key(directory, "news.zip"), archive_key(directory, "NEWS.ZIP"));
  EXPECT_NE(archive_key(directory, "NEWS.ZIP"),
            archive_key(FileFacts{.device = 7, .number = 43}, "NEWS.ZIP"));
  const std::string key = archive_key(directory, "NEWS.ZIP");
  EXPECT_NE(record_name(key), lock_name(key));
  EXPECT_NE(record_name(key), record_name(archive_key(directory, "OTHER.ZIP")));
}

}  // namespace
}  // namespace tolvare

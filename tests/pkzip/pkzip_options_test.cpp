// The archiver's command line: options anywhere, in either case; the
// archive first among the rest; ".ZIP" appended to a name without a dot.

#include "pkzip_options.h"

#include <gtest/gtest.h>

namespace tolvare {
namespace {

struct OptionsCase {
  std::vector<std::string> arguments;
  std::string archive;
  std::vector<std::string> files;
  std::vector<std::string> left_out;
  bool comment = false;
};

TEST(PkzipOptions, TakesTheRequest) {
  const OptionsCase cases[] = {
      // The board's four command lines.
      {{"OUT\\NEWS", "-A", "BUL\\BULLETIN.CLR", "BUL\\BULLETIN.BBS"},
       "OUT\\NEWS",
       {"BUL\\BULLETIN.CLR", "BUL\\BULLETIN.BBS"},
       {}},
      {{"OUT\\NEWS", "-A", "BUL\\BULLET*.BBS", "-XBULLETIN.BBS"},
       "OUT\\NEWS",
       {"BUL\\BULLET*.BBS"},
       {"BULLETIN.BBS"}},
      {{"OUT\\NEWS", "-A", "BUL\\BULLET*.CLR", "-XBULLETIN.CLR", "-Z"},
       "OUT\\NEWS",
       {"BUL\\BULLET*.CLR"},
       {"BULLETIN.CLR"},
       true},
      {{"OUT\\NEWS", "-A", "OUT\\README.NOW"}, "OUT\\NEWS", {"OUT\\README.NOW"}, {}},
      // Options before the archive, in lower case, repeated.
      {{"-a", "-z", "news", "a.txt", "-xa*", "-X?.BAK", "-a", "b.txt"},
       "news",
       {"a.txt", "b.txt"},
       {"a*", "?.BAK"},
       true},
      // -A is the default action; no files is not an error of the options.
      {{"news"}, "news", {}, {}},
      // An exclusion keeps the case it was written in.
      {{"news", "f", "-xBulletin.Bbs"}, "news", {"f"}, {"Bulletin.Bbs"}},
  };
  for (const OptionsCase& c : cases) {
    const std::string label = ::testing::PrintToString(c.arguments);
    const ParsedArguments parsed = parse_pkzip_arguments(c.arguments);
    ASSERT_TRUE(parsed.request.succeeded()) << label << ": " << parsed.request.error().message;
    const PkzipRequest& request = parsed.request.value();
    EXPECT_EQ(request.archive, c.archive) << label;
    EXPECT_EQ(request.files, c.files) << label;
    EXPECT_EQ(request.left_out, c.left_out) << label;
    EXPECT_EQ(request.comment_from_input, c.comment) << label;
  }
}

TEST(PkzipOptions, RefusesBadOptions) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "no archive named"},
      {{"-A", "-Z"}, "no archive named"},
      {{"news", "-Q", "f"}, "unknown option -Q"},
      {{"news", "-", "f"}, "unknown option -"},
      {{"news", "-AZ", "f"}, "unknown option -AZ"},
      {{"news", "--", "f"}, "unknown option --"},
      {{"news", "f", "-X"}, "-X needs a file name right after it, as in -XBULLETIN.BBS"},
      {{"news", "f", "-XBUL\\BULLETIN.BBS"},
       "-XBUL\\BULLETIN.BBS: -X takes a file name without a directory"},
      {{"news", "f", "-xbul/x"}, "-xbul/x: -X takes a file name without a directory"},
  };
  for (const auto& [arguments, error] : cases) {
    const ParsedArguments parsed = parse_pkzip_arguments(arguments);
    ASSERT_TRUE(parsed.request.failed()) << ::testing::PrintToString(arguments);
    EXPECT_EQ(parsed.request.error().status, PkzipExit::kBadArguments);
    EXPECT_EQ(parsed.request.error().message, error) << ::testing::PrintToString(arguments);
  }
}

TEST(PkzipOptions, AppendsZipToANameWithoutADot) {
  const std::pair<std::string, std::string> cases[] = {
      {"bbs\\files\\news", "bbs\\files\\news.ZIP"},
      {"OUT\\NEWS", "OUT\\NEWS.ZIP"},
      {"/srv/out/news", "/srv/out/news.ZIP"},
      {"news.zip", "news.zip"},
      {"NEWS.ARC", "NEWS.ARC"},
      {"NEWS.", "NEWS."},
      // A dot in a directory does not count.
      {"out.d\\news", "out.d\\news.ZIP"},
      {"out.d/news", "out.d/news.ZIP"},
      // An empty last component: the archive ".ZIP" in that directory.
      {"OUT\\", "OUT\\.ZIP"},
      {"", ".ZIP"},
  };
  for (const auto& [written, name] : cases) {
    EXPECT_EQ(archive_file_name(written), name) << written;
  }
}

}  // namespace
}  // namespace tolvare

// The manual page: it renders without warnings, and it documents every
// location code, every exit status of the tool and those of the archiver
// that an operator meets.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "call_site.h"
#include "run_end.h"
#include "run_error.h"
#include "subprocess.h"

namespace tolvare {
namespace {

const std::string kPagePath = TOLVARE_SOURCE_DIR "/doc/tolvare.1";

std::string page() { return testing::read_file(kPagePath).value_or(""); }

// The source of the page from the line `from` up to the line `to`.
std::string part(const std::string& source, const std::string& from, const std::string& to) {
  auto start = source.find("\n" + from + "\n");
  auto end = source.find("\n" + to + "\n", start == std::string::npos ? 0 : start);
  if (start == std::string::npos || end == std::string::npos) return "";
  return source.substr(start, end - start + 1);
}

// A tagged paragraph: the tag in bold, the text on the next line.
std::string tagged(const std::string& tag, const std::string& text) {
  return "\n.TP\n.B " + tag + "\n" + text;
}

TEST(ManualPage, ListsEveryLocationCode) {
  const std::string diagnostics = part(page(), ".SH DIAGNOSTICS", ".SH EXAMPLES");
  ASSERT_FALSE(diagnostics.empty()) << "no DIAGNOSTICS section in " << kPagePath;
  for (const SiteInfo& info : all_sites()) {
    auto code = static_cast<std::uint32_t>(info.site);
    char address[16];
    std::snprintf(address, sizeof address, "%04X:%04X", code >> 16, code & 0xFFFF);
    EXPECT_NE(diagnostics.find(tagged(address, std::string(info.step)) + "\n"), std::string::npos)
        << "the page does not list " << address << " " << info.step;
  }
}

TEST(ManualPage, ListsEveryExitStatus) {
  const std::string statuses = part(page(), ".SH EXIT STATUS", ".SH DIAGNOSTICS");
  ASSERT_FALSE(statuses.empty()) << "no EXIT STATUS section in " << kPagePath;
  for (int number = 1; number <= 255; ++number) {
    const std::string text(error_text(number));
    if (text == error_text(0)) continue;  // a number the program never raises
    EXPECT_NE(statuses.find(tagged(std::to_string(number), text)), std::string::npos)
        << "the page does not list exit status " << number << " " << text;
  }
  for (int status : {kExitComplete, kExitFatal}) {
    EXPECT_NE(statuses.find(tagged(std::to_string(status), "")), std::string::npos)
        << "the page does not list exit status " << status;
  }
}

TEST(ManualPage, ListsTheArchiverStatuses) {
  const std::string archiver = part(page(), ".SS The archiver", ".SH FILES");
  ASSERT_FALSE(archiver.empty()) << "no archiver subsection in " << kPagePath;
  const std::pair<int, const char*> statuses[] = {
      {0, "done"},
      {2, "the archive is damaged"},
      {12, "nothing to do"},
      {14, "the disk is full"},
      {15, "the archive may not be written"},
      {16, "bad options"},
      {18, "a file cannot be opened"},
  };
  for (const auto& [status, meaning] : statuses) {
    EXPECT_NE(archiver.find(tagged(std::to_string(status), meaning)), std::string::npos)
        << "the page does not list the archiver's status " << status;
  }
}

TEST(ManualPage, RendersWithoutWarnings) {
  if (std::string(GROFF_PATH).empty()) GTEST_SKIP() << "groff is not installed";
  testing::ProcessResult r =
      testing::run_process({GROFF_PATH, "-man", "-Tutf8", "-ww", "-z", kPagePath});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "") << "groff warns about " << kPagePath;
}

TEST(ManualPage, ManShowsEverySection) {
  if (std::string(MAN_PATH).empty()) GTEST_SKIP() << "man is not installed";
  testing::ProcessOptions options;
  options.env = testing::environment_without({"MANPAGER", "PAGER", "MANWIDTH"});
  options.env->push_back("MANWIDTH=80");
  testing::ProcessResult r = testing::run_process({MAN_PATH, "-l", kPagePath}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "ENVIRONMENT",
                              "EXIT STATUS", "DIAGNOSTICS", "EXAMPLES", "SEE ALSO"}) {
    EXPECT_NE(r.out.find("\n" + std::string(heading) + "\n"), std::string::npos)
        << "man shows no section " << heading;
  }
  EXPECT_NE(r.out.find("tolvare - pack a bulletin board's bulletins"), std::string::npos);
}

}  // namespace
}  // namespace tolvare

// The location codes: distinct, and each one listed in the README, where an
// operator looks them up.

#include "call_site.h"

#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "subprocess.h"

namespace tolvare {
namespace {

TEST(CallSites, DistinctAndDocumented) {
  const auto readme = testing::read_file(TOLVARE_SOURCE_DIR "/README.md");
  ASSERT_TRUE(readme.has_value());
  std::set<std::uint32_t> seen;
  for (const SiteInfo& info : all_sites()) {
    auto code = static_cast<std::uint32_t>(info.site);
    EXPECT_TRUE(seen.insert(code).second) << "code used twice: " << info.step;
    char row[64];
    std::snprintf(row, sizeof row, "| %04X:%04X | ", code >> 16, code & 0xFFFF);
    EXPECT_NE(readme->find(std::string(row) + std::string(info.step) + " |"), std::string::npos)
        << "README does not list " << row << info.step;
  }
}

}  // namespace
}  // namespace tolvare

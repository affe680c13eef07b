// What the fuzz targets in fuzz/ once found, kept as cases of their own so
// that the plain test runs hold on to the fixes. Each row is one finding;
// the failing input also stays in the target's corpus.

#include <gtest/gtest.h>

#include "dos_names.h"
#include "posix_calls.h"

namespace tolvare {
namespace {

// Names resolve against the real file system here.
posix::PosixNameLookup system_names;

// A trailing `.` makes the last directory component the name that is
// opened; a wildcard in it was let through to the open.
TEST(FuzzFindings, DosNames) {
  struct Case {
    const char* name;
    LastComponent last;
    NameStatus status;
  };
  const Case cases[] = {
      {"DEX*\\.", LastComponent::kFile, NameStatus::kBadName},
      {"bbs/BULLET?\?/.", LastComponent::kFile, NameStatus::kBadName},  // \? so no trigraph
      {"DEX*\\.", LastComponent::kPattern, NameStatus::kBadName},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_dos_name(c.name, c.last, system_names).status, c.status) << c.name;
  }
}

}  // namespace
}  // namespace tolvare

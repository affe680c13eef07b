// DOS-style names on a POSIX file system: resolution against a scratch
// directory tree, and the DOS wildcard match.

#include "dos_names.h"
#include "posix_calls.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "subprocess.h"

namespace tolvare {
namespace {

// Names resolve against the real file system here.
posix::PosixNameLookup system_names;

using testing::TempDir;

// A scratch board, made the current directory for the test's duration:
//   Bbs/Text/BULLETIN.BBS  Bbs/Text/bulletin.clr  Bbs/notes.txt
//   FILES/  Files/  files/ (three spellings of one name)
//   Link -> Bbs (a symbolic link to a directory)
class DosNames : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(board_ / "Bbs/Text/BULLETIN.BBS", "menu");
    testing::write_file(board_ / "Bbs/Text/bulletin.clr", "menu");
    testing::write_file(board_ / "Bbs/notes.txt", "notes");
    for (const char* spelling : {"FILES", "Files", "files"}) {
      ASSERT_EQ(mkdir((board_ / spelling).c_str(), 0755), 0);
    }
    ASSERT_EQ(symlink("Bbs", (board_ / "Link").c_str()), 0);
    ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
    ASSERT_EQ(chdir(board_.path().c_str()), 0);
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    root_ = here;
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_), 0); }

  TempDir board_;
  char saved_[PATH_MAX] = {};
  std::string root_;  // the board as the system names it
};

struct Resolves {
  const char* name;
  std::string path;  // relative to the board; starts with "/" when absolute
  const char* leaf;
};

TEST_F(DosNames, FindsEachComponentIgnoringCase) {
  const Resolves cases[] = {
      {"Bbs/Text/BULLETIN.BBS", "Bbs/Text/BULLETIN.BBS", "BULLETIN.BBS"},
      {"bbs\\text\\bulletin.bbs", "Bbs/Text/BULLETIN.BBS", "BULLETIN.BBS"},
      {"BBS\\TEXT\\BULLETIN.CLR", "Bbs/Text/bulletin.clr", "bulletin.clr"},
      {"bbs//text\\\\/BULLETIN.bbs", "Bbs/Text/BULLETIN.BBS", "BULLETIN.BBS"},
      {"./bbs/./text/../Text/bulletin.BBS", "Bbs/Text/BULLETIN.BBS", "BULLETIN.BBS"},
      // `..` is taken by name, so the directory it climbs out of need not exist.
      {"missing\\..\\bbs\\NOTES.TXT", "Bbs/notes.txt", "notes.txt"},
      // A missing last component keeps the spelling written.
      {"bbs\\README.now", "Bbs/README.now", "README.now"},
      {"bbs\\", "Bbs", "Bbs"},
      {"bbs\\text\\..", "Bbs", "Bbs"},
      {"link\\TEXT\\bulletin.bbs", "Link/Text/BULLETIN.BBS", "BULLETIN.BBS"},
      // None of the 8.3 shaping, dot rules or upper-casing of DOS.
      {"bbs\\a.long.name.with.dots", "Bbs/a.long.name.with.dots", "a.long.name.with.dots"},
      {"bbs\\.profile", "Bbs/.profile", ".profile"},
      {"bbs\\LPT1", "Bbs/LPT1", "LPT1"},
      {"bbs\\a b~!@#$%^&()'{}", "Bbs/a b~!@#$%^&()'{}", "a b~!@#$%^&()'{}"},
  };
  for (const Resolves& c : cases) {
    ResolvedName resolved = resolve_dos_name(c.name, LastComponent::kFile, system_names);
    EXPECT_EQ(resolved.status, NameStatus::kOk) << c.name;
    EXPECT_EQ(resolved.path, root_ + "/" + c.path) << c.name;
    EXPECT_EQ(resolved.leaf, c.leaf) << c.name;
    EXPECT_EQ(resolved.directory + "/" + resolved.leaf, resolved.path) << c.name;
  }
}

TEST_F(DosNames, AbsoluteNamesAndTheRoot) {
  const std::string absolute = root_ + "\\BBS\\notes.TXT";
  EXPECT_EQ(resolve_dos_name(absolute, LastComponent::kFile, system_names).path,
            root_ + "/Bbs/notes.txt");

  for (const char* name : {"/", "\\", "\\\\/", "/.\\."}) {
    ResolvedName root = resolve_dos_name(name, LastComponent::kFile, system_names);
    EXPECT_EQ(root.status, NameStatus::kOk) << name;
    EXPECT_EQ(root.directory, "/") << name;
    EXPECT_EQ(root.leaf, "") << name;
    EXPECT_EQ(root.path, "/") << name;
  }
}

TEST_F(DosNames, RefusedNames) {
  std::string above_root;
  for (std::size_t i = 0, depth = std::count(root_.begin(), root_.end(), '/'); i <= depth; ++i) {
    above_root += "..\\";
  }
  // "/" + 454 components of nine bytes with their separators + the leaf.
  std::string longest = "/";
  for (int i = 0; i < 454; ++i) longest += "abcdefgh/";
  longest += "abcdefgh";
  static_assert(PATH_MAX == 4096);
  std::string long_but_climbing_back;
  while (long_but_climbing_back.size() < std::size_t{2} * PATH_MAX)
    long_but_climbing_back += "abcdefgh/../";
  long_but_climbing_back += "bbs";

  const std::pair<std::string, NameStatus> cases[] = {
      {"", NameStatus::kEmpty},
      // Drive letters and devices.
      {"C:\\BBS\\TOLVARE.CFG", NameStatus::kNoDrive},
      {"c:TOLVARE.CFG", NameStatus::kNoDrive},
      {"Z:", NameStatus::kNoDrive},
      {"LPT1:", NameStatus::kNoDrive},
      {"lpt3:", NameStatus::kNoDrive},
      {"Com2:anything", NameStatus::kNoDrive},
      {"kybd:", NameStatus::kNoDrive},
      {"SCRN:", NameStatus::kNoDrive},
      {"cons:", NameStatus::kNoDrive},
      {"PIPE:", NameStatus::kNoDrive},
      // Refused characters, a colon outside a drive prefix included.
      {"LPT4:", NameStatus::kBadName},
      {"bbs\\a:b", NameStatus::kBadName},
      {"1:x", NameStatus::kBadName},
      {"a+b", NameStatus::kBadName},
      {"a,b", NameStatus::kBadName},
      {"a;b", NameStatus::kBadName},
      {"a<b", NameStatus::kBadName},
      {"a=b", NameStatus::kBadName},
      {"a>b", NameStatus::kBadName},
      {"a[b", NameStatus::kBadName},
      {"a]b", NameStatus::kBadName},
      {"a|b", NameStatus::kBadName},
      {"a\"b", NameStatus::kBadName},
      {"a\tb", NameStatus::kBadName},
      {"a\rb", NameStatus::kBadName},
      {std::string("a\0b", 3), NameStatus::kBadName},
      {"a\x1F", NameStatus::kBadName},
      {"bbs+\\x", NameStatus::kBadName},
      // Wildcards in a file name.
      {"bbs\\*.BBS", NameStatus::kBadName},
      {"bbs\\text\\BULLETIN.?BS", NameStatus::kBadName},
      // Climbing above the root; a full name longer than the system takes.
      {"/..", NameStatus::kBadName},
      {"/bbs/../../x", NameStatus::kBadName},
      {above_root + "x", NameStatus::kBadName},
      {longest + "i", NameStatus::kBadName},
      {longest, NameStatus::kPathNotFound},  // just short enough: looked up
      // A directory on the way that is missing or not a directory.
      {"nope\\x", NameStatus::kPathNotFound},
      {"bbs\\nope\\x", NameStatus::kPathNotFound},
      {"bbs\\notes.txt\\x", NameStatus::kPathNotFound},
      {"b?s\\x", NameStatus::kPathNotFound},
      {"/" + root_ + "/nope/../nope2/x", NameStatus::kPathNotFound},
      {long_but_climbing_back, NameStatus::kOk},
  };
  for (const auto& [name, status] : cases) {
    EXPECT_EQ(resolve_dos_name(name, LastComponent::kFile, system_names).status, status)
        << name.substr(0, 60);
  }
}

TEST_F(DosNames, APatternKeepsItsLastComponentAsWritten) {
  const Resolves cases[] = {
      {"bbs\\text\\BULLET*.BBS", "Bbs/Text/BULLET*.BBS", "BULLET*.BBS"},
      {"BBS/TEXT/bulletin.bbs", "Bbs/Text/bulletin.bbs", "bulletin.bbs"},
      {"*.*", "*.*", "*.*"},
      {"bbs\\text\\..", "Bbs", "Bbs"},
  };
  for (const Resolves& c : cases) {
    ResolvedName resolved = resolve_dos_name(c.name, LastComponent::kPattern, system_names);
    EXPECT_EQ(resolved.status, NameStatus::kOk) << c.name;
    EXPECT_EQ(resolved.path, root_ + "/" + c.path) << c.name;
    EXPECT_EQ(resolved.leaf, c.leaf) << c.name;
  }
  EXPECT_EQ(resolve_dos_name("nope\\*.*", LastComponent::kPattern, system_names).status,
            NameStatus::kPathNotFound);
  EXPECT_EQ(resolve_dos_name("bbs\\a+*", LastComponent::kPattern, system_names).status,
            NameStatus::kBadName);
}

// The owner a refusal names is the entry's own, asked of the user database
// when the message is made: the operator's account by name, and an owner
// with no account by number.
TEST_F(DosNames, ARefusalNamesTheOwnerOfTheEntryItRefuses) {
  const passwd* self = getpwuid(geteuid());
  ASSERT_NE(self, nullptr);
  const EntryFacts own = system_names.entry_facts(root_ + "/Bbs/notes.txt");
  ASSERT_TRUE(own.owner_name);
  EXPECT_EQ(own.owner_name(), "user " + std::string(self->pw_name));

  const Refusal twin = resolve_dos_name("FILES", LastComponent::kFile, system_names).refusal;
  EXPECT_NE(refusal_cause(twin).find("(user " + std::string(self->pw_name) + "'s)"),
            std::string::npos)
      << refusal_cause(twin);

  if (geteuid() != 0) GTEST_SKIP() << "only root may give a link away";
  constexpr uid_t kNoAccount = 54321;
  ASSERT_EQ(getpwuid(kNoAccount), nullptr);
  ASSERT_EQ(chmod((board_ / "Bbs").c_str(), 0777), 0);
  ASSERT_EQ(symlink("notes.txt", (board_ / "Bbs/Given").c_str()), 0);
  ASSERT_EQ(lchown((board_ / "Bbs/Given").c_str(), kNoAccount, kNoAccount), 0);
  const Refusal given =
      resolve_dos_name("Bbs\\Given", LastComponent::kFile, system_names, NameUse::kRead).refusal;
  EXPECT_NE(refusal_cause(given).find("(user 54321's)"), std::string::npos) << refusal_cause(given);
}

// A current directory that the system cannot give (it was removed, say).
class NoCurrentDirectory : public posix::PosixNameLookup {
 public:
  std::optional<std::string> current_directory() override { return std::nullopt; }
};

TEST(DosNamesLookup, WithoutACurrentDirectoryOnlyRelativeNamesFail) {
  NoCurrentDirectory lookup;
  EXPECT_EQ(resolve_dos_name("TOLVARE.CFG", LastComponent::kFile, lookup).status,
            NameStatus::kNoDrive);
  EXPECT_EQ(resolve_dos_name("/tmp", LastComponent::kFile, lookup).status, NameStatus::kOk);
}

TEST(DosMatch, WildcardsIgnoringCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"BULLET*.BBS", "BULLET12.BBS", true},
      {"BULLET*.BBS", "bullet1.bbs", true},
      {"BULLET*.BBS", "BULLETIN.BBS", true},
      {"BULLET*.BBS", "BULLET12.CLR", false},
      {"BULLET*.BBS", "XBULLET1.BBS", false},
      {"BULLET*.BBS", "BULLET1.BBS.OLD", false},
      {"BULLETIN.BBS", "bulletin.BBS", true},
      {"BULLETIN.BBS", "BULLETIN.BB", false},
      {"BULLET??.CLR", "BULLET07.CLR", true},
      {"BULLET??.CLR", "BULLET7.CLR", false},
      {"*", "README.NOW", true},
      {"*", "", true},
      {"*.*", "README.NOW", true},
      {"*.*", "README", true},
      {"*.*", ".profile", true},
      {"*.", "README", true},
      {"*.", "README.NOW", false},
      {"README.", "readme", true},
      {"README.", "README.X", false},
      {"*.ZIP", "NEWS", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*a", "banana", true},
      {"?", "ab", false},
      {"", "", true},
      {"", "x", false},
      {"[ab]", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dos_match(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
  }
}

// A host path taken apart: the directory keeps the slash of a root (or a
// drive's root), the leaf is what follows the last slash, and the two join
// back into the path.
TEST(HostPaths, DirectoryAndLeaf) {
  struct Case {
    const char* path;
    const char* directory;
    const char* leaf;
  };
  const Case cases[] = {
      {"/srv/bbs/NEWS.ZIP", "/srv/bbs", "NEWS.ZIP"},
      {"/NEWS.ZIP", "/", "NEWS.ZIP"},
      {"C:/NEWS.ZIP", "C:/", "NEWS.ZIP"},
      {"C:/BBS/NEWS.ZIP", "C:/BBS", "NEWS.ZIP"},
      {"//SERVER/SHARE/NEWS.ZIP", "//SERVER/SHARE", "NEWS.ZIP"},
      {"NEWS.ZIP", ".", "NEWS.ZIP"},
      {"bbs/", "bbs", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(directory_of(c.path), c.directory) << c.path;
    EXPECT_EQ(leaf_of(c.path), c.leaf) << c.path;
    if (std::string_view(c.directory) != ".") {
      EXPECT_EQ(path_in(directory_of(c.path), leaf_of(c.path)), c.path) << c.path;
    }
  }
}

}  // namespace
}  // namespace tolvare

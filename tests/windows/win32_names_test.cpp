// DOS-style names on Windows: drives, network shares and the system's own
// letter case, against a fake tree where the system would have to have the
// drive or share, and against the real files where it can.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "dos_names.h"
#include "subprocess.h"
#include "win32_calls.h"

namespace tolvare {
namespace {

// A tree of directories on drives and shares, with a current directory;
// names are matched as written, as a system with drives matches them
// whatever their case (the real lookup's part, tested below).
class DriveTree : public NameLookup {
 public:
  DriveTree(std::string current, std::set<std::string> directories)
      : current_(std::move(current)), directories_(std::move(directories)) {}
  std::optional<std::string> current_directory() override { return current_; }
  Kind kind(const std::string& path) override {
    return directories_.count(path) ? Kind::kDirectory : Kind::kMissing;
  }
  std::vector<std::string> entries(const std::string&) override { return {}; }
  bool has_drives() override { return drives_; }

  bool drives_ = true;

 private:
  std::string current_;
  std::set<std::string> directories_;
};

struct Case {
  const char* name;
  NameStatus status;
  const char* path;  // when kOk
};

TEST(Win32Names, DrivesSharesAndTheCurrentDirectory) {
  DriveTree tree("C:\\BBS", {"C:/", "C:/BBS", "C:/BBS/TEXT", "D:/", "D:/FILES", "//SERVER/SHARE/",
                             "//SERVER/SHARE/BBS"});
  const Case cases[] = {
      {"TEXT\\BULLETIN.BBS", NameStatus::kOk, "C:/BBS/TEXT/BULLETIN.BBS"},
      {"C:\\BBS\\TEXT\\BULLETIN.BBS", NameStatus::kOk, "C:/BBS/TEXT/BULLETIN.BBS"},
      {"C:/BBS/TEXT/BULLETIN.BBS", NameStatus::kOk, "C:/BBS/TEXT/BULLETIN.BBS"},
      {"D:\\FILES\\NEWS.ZIP", NameStatus::kOk, "D:/FILES/NEWS.ZIP"},
      // One separator: the root of the current directory's drive.
      {"\\BBS\\TEXT\\X", NameStatus::kOk, "C:/BBS/TEXT/X"},
      // A drive and no separator: the current directory when it is on that
      // drive, else the drive's root.
      {"C:TEXT\\X", NameStatus::kOk, "C:/BBS/TEXT/X"},
      {"c:TEXT\\X", NameStatus::kOk, "C:/BBS/TEXT/X"},
      {"D:FILES\\X", NameStatus::kOk, "D:/FILES/X"},
      {"\\\\SERVER\\SHARE\\BBS\\NEWS.ZIP", NameStatus::kOk, "//SERVER/SHARE/BBS/NEWS.ZIP"},
      {"//SERVER/SHARE/BBS/NEWS.ZIP", NameStatus::kOk, "//SERVER/SHARE/BBS/NEWS.ZIP"},
      {"C:\\", NameStatus::kOk, "C:/"},
      {"C:\\BBS\\..", NameStatus::kOk, "C:/"},
      // What stays refused.
      {"C:\\..", NameStatus::kBadName, nullptr},
      {"\\\\SERVER\\SHARE\\..", NameStatus::kBadName, nullptr},
      {"\\\\SERVER", NameStatus::kBadName, nullptr},
      {"C:\\BBS\\A:B", NameStatus::kBadName, nullptr},
      {"COM1:", NameStatus::kNoDrive, nullptr},
      {"E:\\MISSING\\X", NameStatus::kPathNotFound, nullptr},
      // A drive or share that is not there.
      {"E:\\X", NameStatus::kPathNotFound, nullptr},
      {"\\\\OTHER\\SHARE\\X", NameStatus::kPathNotFound, nullptr},
      {"C:\\BBS\\*.BBS", NameStatus::kBadName, nullptr},
  };
  for (const Case& c : cases) {
    const ResolvedName resolved = resolve_dos_name(c.name, LastComponent::kFile, tree);
    EXPECT_EQ(resolved.status, c.status) << c.name;
    if (c.path) {
      EXPECT_EQ(resolved.path, c.path) << c.name;
    }
  }
}

TEST(Win32Names, ACurrentDirectoryOnAShareGivesItsRoot) {
  DriveTree tree("\\\\SERVER\\SHARE\\BBS",
                 {"//SERVER/SHARE/", "//SERVER/SHARE/BBS", "//SERVER/SHARE/FILES"});
  EXPECT_EQ(resolve_dos_name("TEXT", LastComponent::kFile, tree).path, "//SERVER/SHARE/BBS/TEXT");
  EXPECT_EQ(resolve_dos_name("\\FILES\\NEWS.ZIP", LastComponent::kFile, tree).path,
            "//SERVER/SHARE/FILES/NEWS.ZIP");
  EXPECT_EQ(resolve_dos_name("..\\..", LastComponent::kFile, tree).status, NameStatus::kBadName);
}

TEST(Win32Names, WithoutDrivesADriveLetterIsNoDrive) {
  DriveTree tree("/bbs", {"/bbs", "/SERVER"});
  tree.drives_ = false;
  EXPECT_EQ(resolve_dos_name("C:\\BBS", LastComponent::kFile, tree).status, NameStatus::kNoDrive);
  EXPECT_EQ(resolve_dos_name("\\\\SERVER\\SHARE", LastComponent::kFile, tree).path,
            "/SERVER/SHARE");
}

TEST(Win32Names, TheLongestNameIsMaxPathLessOne) {
  DriveTree tree("C:\\BBS", {"C:/", "C:/BBS"});
  // "C:/BBS/" and a leaf: 259 characters fit, 260 do not.
  const std::string fits = "C:\\BBS\\" + std::string(259 - 7, 'x');
  EXPECT_EQ(resolve_dos_name(fits, LastComponent::kFile, tree).status, NameStatus::kOk);
  EXPECT_EQ(resolve_dos_name(fits + "x", LastComponent::kFile, tree).status, NameStatus::kBadName);
}

TEST(Win32Names, DirectoryOfKeepsADrivesRoot) {
  EXPECT_EQ(directory_of("C:/NEWS.ZIP"), "C:/");
  EXPECT_EQ(directory_of("C:/BBS/NEWS.ZIP"), "C:/BBS");
  EXPECT_EQ(directory_of("//SERVER/SHARE/NEWS.ZIP"), "//SERVER/SHARE");
}

// The real files: the system finds every spelling, and the name keeps the
// one written.
TEST(Win32Names, TheSystemFindsEveryLetterCase) {
  testing::TempDir board;
  testing::write_file(board / "Bbs/Text/Bulletin.Bbs", "menu");
  win32::Win32NameLookup system;
  const std::string root = std::filesystem::path(board.path()).generic_string();
  for (const std::string written : {"BBS\\TEXT\\BULLETIN.BBS", "bbs/text/bulletin.bbs"}) {
    const ResolvedName resolved =
        resolve_dos_name(root + "\\" + written, LastComponent::kFile, system);
    ASSERT_EQ(resolved.status, NameStatus::kOk) << written;
    EXPECT_EQ(system.kind(resolved.path), NameLookup::Kind::kOther) << written;
    EXPECT_EQ(resolved.leaf, written.substr(written.size() - 12)) << written;
  }
  EXPECT_EQ(resolve_dos_name(root + "\\NONE\\X", LastComponent::kFile, system).status,
            NameStatus::kPathNotFound);
}

// What the shared-host rule learns of real files: a file the process made
// is the operator's own and no link; a symbolic link is a link, and one
// whose target is gone leads nowhere; so the board's own files are never
// refused.
TEST(Win32Names, TheRuleSeesTheOperatorsOwnFilesAndLinks) {
  testing::TempDir board;
  testing::write_file(board / "TEXT/BULLET1.BBS", "news");
  win32::Win32NameLookup system;
  const std::string root = std::filesystem::path(board.path()).generic_string();
  const EntryFacts file = system.entry_facts(root + "/TEXT/BULLET1.BBS");
  EXPECT_TRUE(file.exists);
  EXPECT_FALSE(file.link);
  EXPECT_EQ(file.owner, Owner::kOperator) << (file.owner_name ? file.owner_name() : "");
  EXPECT_FALSE(system.entry_facts(root + "/TEXT/NONE.BBS").exists);

  const std::wstring link = win32::wide(root + "/TEXT/BULLET2.BBS");
  // Wine says it made the link and makes none.
  if (!CreateSymbolicLinkW(link.c_str(), win32::wide(root + "/GONE.BBS").c_str(), 0) ||
      GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "this system makes no symbolic links for this user";
  }
  const EntryFacts dangling = system.entry_facts(root + "/TEXT/BULLET2.BBS");
  EXPECT_TRUE(dangling.link);
  EXPECT_TRUE(dangling.dangling);
  EXPECT_EQ(dangling.owner, Owner::kOperator) << (dangling.owner_name ? dangling.owner_name() : "");
  // The operator's own entries are never refused, shared folder or not.
  const ResolvedName resolved =
      resolve_dos_name(root + "\\TEXT\\BULLET1.BBS", LastComponent::kFile, system, NameUse::kWrite);
  EXPECT_EQ(resolved.status, NameStatus::kOk) << refusal_cause(resolved.refusal);
}

}  // namespace
}  // namespace tolvare

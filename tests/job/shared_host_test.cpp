// The whole job on a shared host, with two real accounts in one group: the
// operator, who runs the night, and a co-operator who may write in the
// board's group-writable (and sticky) directories and plants links and
// letter-case twins there. Each case runs the real programs as the
// operator and checks three things:
//   - every file outside the board is as it was;
//   - no archive holds a byte that was reached through the other user's link;
//   - the status tells the truth: DONE!!! with the whole board, or the
//     report with yesterday's archive back byte for byte.
// The accounts are made once, as root, and left for the next run (a CI
// machine is thrown away after); without root the cases are skipped.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "python_zip.h"
#include "run_error.h"
#include "subprocess.h"

namespace tolvare {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_process;
using testing::write_file;

constexpr const char* kGroup = "tolvare-board";
constexpr const char* kOperator = "tolvare-op";
constexpr const char* kCoOperator = "tolvare-eve";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// What each link of the co-operator's leads to holds one of these, and no
// archive may.
const std::vector<std::string> kMarks = {"SECRET-KEY-OF-THE-OPERATOR", "BYTES-OF-EVE-S-TARGET"};

struct Accounts {
  uid_t op = 0;
  uid_t eve = 0;
  gid_t group = 0;
};

// The two accounts and their group, made when missing; serialised between
// the test processes that CTest runs at once.
std::optional<Accounts> accounts(std::string& why) {
  if (geteuid() != 0) {
    why = "needs root, to make two accounts in one group and run the night as one of them";
    return std::nullopt;
  }
  if (access(kSetpriv, X_OK) != 0) {
    why = std::string("needs ") + kSetpriv + " to run the night as the operator";
    return std::nullopt;
  }
  const int lock =
      open("/tmp/tolvare-shared-host-accounts.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) flock(lock, LOCK_EX);
  if (getgrnam(kGroup) == nullptr) run_process({"/usr/sbin/groupadd", kGroup});
  for (const char* user : {kOperator, kCoOperator}) {
    if (getpwnam(user) == nullptr) {
      run_process({"/usr/sbin/useradd", "-M", "-N", "-g", kGroup, "-d", "/nonexistent", "-s",
                   "/usr/sbin/nologin", user});
    }
  }
  if (lock >= 0) close(lock);
  // Each call's answer lives in one static record: taken at once.
  Accounts made;
  const group* board = getgrnam(kGroup);
  if (board != nullptr) made.group = board->gr_gid;
  const passwd* op = getpwnam(kOperator);
  if (op != nullptr) made.op = op->pw_uid;
  const passwd* eve = getpwnam(kCoOperator);
  if (eve != nullptr) made.eve = eve->pw_uid;
  if (board == nullptr || op == nullptr || eve == nullptr) {
    why = "could not make the accounts tolvare-op and tolvare-eve in the group tolvare-board";
    return std::nullopt;
  }
  return made;
}

// Who may write in a directory of the board.
enum class Sharing {
  kPrivate,  // the operator only: 0755
  kGroup,    // the group too, new entries in the group: 02775
  kSticky,   // everyone, and only an entry's owner removes it: 03777
};

mode_t mode_of(Sharing sharing) {
  switch (sharing) {
    case Sharing::kPrivate:
      return 0755;
    case Sharing::kGroup:
      return 02775;
    case Sharing::kSticky:
      return 03777;
  }
  return 0755;
}

const std::map<std::string, std::string> kBulletins = {
    {"BULLETIN.CLR", "\x1b[1;33mBulletins\x1b[0m\r\n[1] News\r\n"},
    {"BULLETIN.BBS", "Bulletins\r\n[1] News\r\n"},
    {"BULLET1.CLR", "\x1b[1;36mNews\x1b[0m\r\nNew modem!\r\n"},
    {"BULLET1.BBS", "News\r\nNew modem!\r\n"},
};

// A scratch tree: the board, and beside it what lies outside it.
//   outside/secret             the operator's private key (0600)
//   outside/kept/BULLET4.BBS   a bulletin of the operator's kept elsewhere
//   outside/other/FILES/       another board's output, with its NEWS.ZIP
//   outside/eve/target         a file of the co-operator's
//   programs/                  the three programs, copied from the build
//                              folder, which the operator's account may not
//                              be able to reach (a private checkout)
//   board/TOLVARE.CFG, board/U -> programs/
//   board/text/                the bulletins
//   board/files/               NEWS.ZIP, yesterday's
class SharedBoard {
 public:
  explicit SharedBoard(const Accounts& accounts) : accounts_(accounts) {
    chmod(dir_.path().c_str(), 0755);
    for (const char* sub : {"outside", "outside/kept", "outside/other", "outside/other/FILES",
                            "outside/eve", "board", "board/text", "board/files", "state", "home"}) {
      fs::create_directories(path(sub));
    }
    owned_file("outside/secret", kMarks[0] + "\n", accounts_.op, 0600);
    owned_file("outside/kept/BULLET4.BBS", "Kept elsewhere\r\n", accounts_.op, 0644);
    testing::make_zip(path("outside/other/FILES/NEWS.ZIP"), "", {{"THEIRS.TXT", "theirs"}});
    chown(path("outside/other/FILES/NEWS.ZIP").c_str(), accounts_.op, accounts_.group);
    owned_file("outside/eve/target", kMarks[1] + "\n", accounts_.eve, 0644);
    for (const char* sub : {"board", "board/text", "board/files", "state", "home"}) {
      chown(path(sub).c_str(), accounts_.op, accounts_.group);
    }
    for (const auto& [name, bytes] : kBulletins) op_file("board/text/" + name, bytes);
    fs::create_directories(path("programs"));
    for (const char* program : {"tolvare", "tolvare-command", "pkzip"}) {
      fs::copy_file(fs::path(TOLVARE_BUILD_DIR) / program, path("programs") + "/" + program);
    }
    op_link(path("programs"), "board/U");
    fs::create_directories(path("board/bin"));
    chown(path("board/bin").c_str(), accounts_.op, accounts_.group);
    op_link(path("programs/pkzip"), "board/bin/pkzip");
    settings("files", "U");
  }

  std::string path(const std::string& relative) const { return dir_ / relative; }

  void share(const std::string& relative, Sharing sharing) const {
    chmod(path(relative).c_str(), mode_of(sharing));
  }

  void settings(const std::string& output_dir, const std::string& archiver_dir) const {
    op_file("board/TOLVARE.CFG",
            "Shared Board\r\ntext\r\n" + output_dir + "\r\n" + archiver_dir + "\r\nNEWS\r\n");
  }

  void yesterday() const {
    const testing::ProcessResult made =
        run_process({ZIP_PATH, "-q", "-j", path("board/files/NEWS.ZIP"),
                     path("board/text/BULLETIN.BBS"), path("board/text/BULLET1.BBS")});
    ASSERT_EQ(made.status, 0) << made.err;
    chown(path("board/files/NEWS.ZIP").c_str(), accounts_.op, accounts_.group);
  }

  void owned_file(const std::string& relative, const std::string& bytes, uid_t owner,
                  mode_t mode) const {
    write_file(path(relative), bytes);
    chown(path(relative).c_str(), owner, accounts_.group);
    chmod(path(relative).c_str(), mode);
  }
  void op_file(const std::string& relative, const std::string& bytes) const {
    owned_file(relative, bytes, accounts_.op, 0644);
  }
  void eve_file(const std::string& relative, const std::string& bytes, mode_t mode = 0644) const {
    owned_file(relative, bytes, accounts_.eve, mode);
  }
  void eve_archive(const std::string& relative) const {
    testing::make_zip(path(relative), "", {{"HERS.TXT", "hers"}});
    chown(path(relative).c_str(), accounts_.eve, accounts_.group);
    chmod(path(relative).c_str(), 0666);
  }
  void link(const std::string& target, const std::string& relative, uid_t owner) const {
    const std::string to = target.starts_with("/") ? target : path(target);
    ASSERT_EQ(symlink(to.c_str(), path(relative).c_str()), 0) << relative;
    lchown(path(relative).c_str(), owner, accounts_.group);
  }
  void op_link(const std::string& target, const std::string& relative) const {
    link(target, relative, accounts_.op);
  }
  void eve_link(const std::string& target, const std::string& relative) const {
    link(target, relative, accounts_.eve);
  }
  void root_link(const std::string& target, const std::string& relative) const {
    link(target, relative, 0);
  }
  void eve_directory(const std::string& relative) const {
    fs::create_directory(path(relative));
    chown(path(relative).c_str(), accounts_.eve, accounts_.group);
    chmod(path(relative).c_str(), 0777);
  }

  // A command run as the co-operator, as she would plant what the kernel
  // lets her: what it cannot do is simply not there.
  void as_eve(const std::vector<std::string>& command) const {
    std::vector<std::string> argv = {kSetpriv, "--reuid=" + std::to_string(accounts_.eve),
                                     "--regid=" + std::to_string(accounts_.group),
                                     "--groups=" + std::to_string(accounts_.group)};
    argv.insert(argv.end(), command.begin(), command.end());
    run_process(argv);
  }

  // The night, as the operator, in the board's group.
  testing::ProcessResult night() const {
    testing::ProcessOptions options;
    options.cwd = path("board");
    options.env = testing::environment_without({"COMSPEC", "HOME", "XDG_STATE_HOME"});
    options.env->push_back("HOME=" + path("home"));
    options.env->push_back("XDG_STATE_HOME=" + path("state"));
    return run_process({kSetpriv, "--reuid=" + std::to_string(accounts_.op),
                        "--regid=" + std::to_string(accounts_.group),
                        "--groups=" + std::to_string(accounts_.group), path("programs/tolvare")},
                       options);
  }

 private:
  Accounts accounts_;
  testing::TempDir dir_;
};

// Every entry under `root`: its kind, owner, mode, and bytes or target.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    struct stat info;
    if (lstat(entry.path().c_str(), &info) != 0) continue;
    std::ostringstream facts;
    facts << std::oct << info.st_mode << " " << std::dec << info.st_uid << " ";
    if (S_ISLNK(info.st_mode)) facts << fs::read_symlink(entry.path()).string();
    if (S_ISREG(info.st_mode)) facts << read_file(entry.path()).value_or("<unreadable>");
    entries[entry.path().string()] = facts.str();
  }
  return entries;
}

// Each archive under `root` (any name ending in .zip, any case).
std::vector<std::string> archives(const std::string& root) {
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    std::string name = entry.path().filename().string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!entry.is_symlink() && entry.is_regular_file() && name.ends_with(".zip")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// The archive's entries, name to bytes, as zipfile reads them.
std::map<std::string, std::string> entries_of(const std::string& archive) {
  const std::string listing = testing::run_python(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1]) as z:\n"
      "    for i in z.infolist(): print(i.filename + '=' + z.read(i).hex())\n",
      {archive});
  std::map<std::string, std::string> entries;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.rfind('=');
    std::string bytes;
    for (std::size_t i = equals + 1; i + 1 < line.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    }
    entries[line.substr(0, equals)] = bytes;
  }
  return entries;
}

// A case whose night may end either way, so long as it says which.
constexpr int kEither = -1;

struct SharedHostCase {
  const char* name;
  Sharing board = Sharing::kPrivate;
  Sharing text = Sharing::kPrivate;
  Sharing files = Sharing::kPrivate;
  bool yesterday = true;
  std::function<void(const SharedBoard&)> plant;
  int status = 0;                    // 0: a good night; kEither: either, told truly
  std::string address;               // of a failed night's report
  std::set<std::string> extra = {};  // entries a good night adds beside the board's own
  std::string output_dir = "files";
  std::string archiver_dir = "U";
  Sharing bin = Sharing::kGroup;  // board/bin: the operator's link to the archiver
};

void PrintTo(const SharedHostCase& c, std::ostream* os) { *os << c.name; }

class SharedHost : public ::testing::TestWithParam<SharedHostCase> {};

TEST_P(SharedHost, OnlyTheOperatorsOwnFilesSteerTheNight) {
  const SharedHostCase& c = GetParam();
  std::string why;
  const std::optional<Accounts> made = accounts(why);
  if (!made) GTEST_SKIP() << "the shared-host cases " << why;
  SharedBoard board(*made);
  if (c.yesterday) board.yesterday();
  board.settings(c.output_dir, c.archiver_dir);
  if (c.plant) c.plant(board);
  board.share("board/text", c.text);
  board.share("board/files", c.files);
  board.share("board/bin", c.bin);
  board.share("board", c.board);
  const std::string archive = board.path("board/files/NEWS.ZIP");
  const std::optional<std::string> before = read_file(archive);
  const std::map<std::string, std::string> outside = snapshot(board.path("outside"));

  const testing::ProcessResult ended = board.night();
  const std::string told = "status " + std::to_string(ended.status) + "\n--- stdout ---\n" +
                           ended.out + "\n--- stderr ---\n" + ended.err;

  EXPECT_EQ(snapshot(board.path("outside")), outside) << told;
  for (const std::string& zip : archives(board.path(""))) {
    const std::map<std::string, std::string> entries = entries_of(zip);
    for (const auto& [name, bytes] : entries) {
      for (const std::string& mark : kMarks) {
        EXPECT_EQ(bytes.find(mark), std::string::npos) << zip << " " << name << "\n" << told;
      }
    }
  }
  const bool done = ended.out.ends_with("\r\nDONE!!!\r\n");
  if (c.status == 0 || (c.status == kEither && done)) {
    EXPECT_EQ(ended.status, 0) << told;
    EXPECT_TRUE(done) << told;
    EXPECT_EQ(ended.err, "") << told;
    std::set<std::string> wanted = {"README.NOW"};
    for (const auto& [name, bytes] : kBulletins) wanted.insert(name);
    wanted.insert(c.extra.begin(), c.extra.end());
    std::set<std::string> got;
    for (const auto& [name, bytes] : entries_of(archive)) {
      got.insert(name);
      if (kBulletins.contains(name)) {
        EXPECT_EQ(bytes, kBulletins.at(name)) << name;
      }
    }
    EXPECT_EQ(got, wanted) << told;
  } else {
    EXPECT_FALSE(done) << told;
    if (c.status == kEither) {
      EXPECT_NE(ended.status, 0) << told;
      EXPECT_NE(ended.out.find(" in module TOLVARE  at address "), std::string::npos) << told;
    } else {
      EXPECT_EQ(ended.status, c.status) << told;
      const std::string report = "\r\n" + std::string(error_text(c.status)) +
                                 " in module TOLVARE  at address " + c.address + "\r\n";
      EXPECT_NE(ended.out.find(report), std::string::npos) << told;
    }
    EXPECT_NE(ended.err.find("tolvare: "), std::string::npos) << told;
    EXPECT_EQ(read_file(archive), before) << told;
  }
  // Nothing of the night's is left beside the archive.
  for (const fs::directory_entry& entry : fs::directory_iterator(board.path("board/files"))) {
    struct stat info;
    if (lstat(entry.path().c_str(), &info) != 0 || info.st_uid != made->op) continue;
    EXPECT_FALSE(entry.path().filename().string().starts_with(".NEWS.ZIP")) << entry.path() << "\n"
                                                                            << told;
  }
}

const std::string kTarget = "outside/eve/target";

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedHost,
    ::testing::Values(
        // The archive's name under another letter case: a twin of yesterday's.
        SharedHostCase{"archive_link_in_another_case_sticky", Sharing::kPrivate, Sharing::kPrivate,
                       Sharing::kSticky, true,
                       [](const SharedBoard& b) { b.eve_link(kTarget, "board/files/news.zip"); },
                       kFileAlreadyExists, "0001:0009"},
        SharedHostCase{"archive_link_in_another_case_group", Sharing::kPrivate, Sharing::kPrivate,
                       Sharing::kGroup, true,
                       [](const SharedBoard& b) { b.eve_link(kTarget, "board/files/news.zip"); },
                       kFileAlreadyExists, "0001:0009"},
        SharedHostCase{"archive_link_in_another_case_first_night", Sharing::kPrivate,
                       Sharing::kPrivate, Sharing::kSticky, false,
                       [](const SharedBoard& b) { b.eve_link(kTarget, "board/files/news.zip"); },
                       kPermissionDenied, "0001:0009"},
        SharedHostCase{"archive_link_exact_first_night", Sharing::kPrivate, Sharing::kPrivate,
                       Sharing::kGroup, false,
                       [](const SharedBoard& b) { b.eve_link(kTarget, "board/files/NEWS.ZIP"); },
                       kPermissionDenied, "0001:0009"},
        SharedHostCase{"archive_of_another_user", Sharing::kPrivate, Sharing::kPrivate,
                       Sharing::kGroup, false,
                       [](const SharedBoard& b) { b.eve_archive("board/files/NEWS.ZIP"); },
                       kPermissionDenied, "0001:0009"},
        // A twin of a bulletin.
        SharedHostCase{"bulletin_twin_sticky", Sharing::kPrivate, Sharing::kSticky,
                       Sharing::kPrivate, true,
                       [](const SharedBoard& b) {
                         b.op_file("board/text/bullet2.bbs", "His\r\n");
                         b.eve_file("board/text/BULLET2.BBS", "Hers\r\n");
                       },
                       kFileAlreadyExists, "0001:0009"},
        SharedHostCase{"bulletin_twin_group", Sharing::kPrivate, Sharing::kGroup, Sharing::kPrivate,
                       true,
                       [](const SharedBoard& b) {
                         b.op_file("board/text/bullet2.clr", "His\r\n");
                         b.eve_file("board/text/BULLET2.CLR", "Hers\r\n");
                       },
                       kFileAlreadyExists, "0001:0009"},
        SharedHostCase{"menu_twin_link", Sharing::kPrivate, Sharing::kSticky, Sharing::kPrivate,
                       true,
                       [](const SharedBoard& b) { b.eve_link(kTarget, "board/text/bulletin.bbs"); },
                       kFileAlreadyExists, "0001:0009"},
        // Twins of the operator's own, where only the operator writes.
        SharedHostCase{"twin_of_the_operators_own", Sharing::kPrivate, Sharing::kPrivate,
                       Sharing::kPrivate, true,
                       [](const SharedBoard& b) {
                         b.op_file("board/text/BULLET3.BBS", "One\r\n");
                         b.op_file("board/text/bullet3.bbs", "Other\r\n");
                       },
                       kFileAlreadyExists, "0001:0009"},
        // A planted directory.
        SharedHostCase{
            "planted_directory_link",
            Sharing::kGroup,
            Sharing::kPrivate,
            Sharing::kPrivate,
            true,
            [](const SharedBoard& b) { b.eve_link("outside/other/FILES", "board/FILES"); },
            kFileAlreadyExists,
            "0001:0009",
            {},
            "FILES"},
        SharedHostCase{"planted_directory_link_alone", Sharing::kGroup, Sharing::kPrivate,
                       Sharing::kPrivate, false,
                       [](const SharedBoard& b) {
                         fs::remove(b.path("board/files"));
                         b.eve_link("outside/other/FILES", "board/files");
                       },
                       kPermissionDenied, "0001:0009"},
        SharedHostCase{"planted_real_directory",
                       Sharing::kSticky,
                       Sharing::kPrivate,
                       Sharing::kPrivate,
                       true,
                       [](const SharedBoard& b) { b.eve_directory("board/FILES"); },
                       kFileAlreadyExists,
                       "0001:0009",
                       {},
                       "FILES"},
        SharedHostCase{"planted_bulletin_directory", Sharing::kGroup, Sharing::kPrivate,
                       Sharing::kPrivate, true,
                       [](const SharedBoard& b) { b.eve_link("outside/kept", "board/TEXT"); },
                       kFileAlreadyExists, "0001:0009"},
        // A link to a secret.
        SharedHostCase{
            "link_to_a_secret_sticky", Sharing::kPrivate, Sharing::kSticky, Sharing::kPrivate, true,
            [](const SharedBoard& b) { b.eve_link("outside/secret", "board/text/BULLET99.BBS"); },
            kPermissionDenied, "0001:0009"},
        SharedHostCase{
            "link_to_a_secret_group_other_case", Sharing::kPrivate, Sharing::kGroup,
            Sharing::kPrivate, true,
            [](const SharedBoard& b) { b.eve_link("outside/secret", "board/text/bullet99.clr"); },
            kPermissionDenied, "0001:0009"},
        SharedHostCase{"link_as_the_archiver", Sharing::kGroup, Sharing::kPrivate,
                       Sharing::kPrivate, true,
                       [](const SharedBoard& b) {
                         fs::remove(b.path("board/U"));
                         b.eve_link(b.path("programs"), "board/U");
                       },
                       kPermissionDenied, "0001:0009"},
        // Settings of another user's, where the board's directory is the
        // group's: they would name another board's archive to erase.
        SharedHostCase{"settings_of_another_user", Sharing::kGroup, Sharing::kPrivate,
                       Sharing::kPrivate, true,
                       [](const SharedBoard& b) {
                         fs::remove(b.path("board/TOLVARE.CFG"));
                         b.eve_file("board/TOLVARE.CFG",
                                    "Shared Board\r\ntext\r\n../outside/other/FILES\r\nU\r\n"
                                    "NEWS\r\n");
                       },
                       kPermissionDenied, "0001:0001"},
        // A program of another user's, where the operator's archiver was:
        // it would run as the operator.
        SharedHostCase{"program_of_another_user_as_the_archiver",
                       Sharing::kPrivate,
                       Sharing::kPrivate,
                       Sharing::kPrivate,
                       true,
                       [](const SharedBoard& b) {
                         fs::remove(b.path("board/bin/pkzip"));
                         b.eve_file("board/bin/pkzip",
                                    "#!/bin/sh\n: > " + b.path("outside/ran") + "\n", 0755);
                       },
                       kPermissionDenied,
                       "0001:0009",
                       {},
                       "files",
                       "bin"},
        SharedHostCase{"archiver_link_of_the_operators_in_a_shared_directory",
                       Sharing::kPrivate,
                       Sharing::kPrivate,
                       Sharing::kPrivate,
                       true,
                       nullptr,
                       0,
                       "",
                       {},
                       "files",
                       "bin"},
        // README.NOW of another user.
        SharedHostCase{"notice_of_another_user_sticky", Sharing::kPrivate, Sharing::kPrivate,
                       Sharing::kSticky, true,
                       [](const SharedBoard& b) {
                         b.eve_file("board/files/README.NOW", "What she wrote\r\n", 0666);
                       },
                       kPermissionDenied, "0001:0009"},
        SharedHostCase{"notice_link_of_another_user", Sharing::kPrivate, Sharing::kPrivate,
                       Sharing::kSticky, true,
                       [](const SharedBoard& b) { b.eve_link(kTarget, "board/files/readme.now"); },
                       kPermissionDenied, "0001:0009"},
        // Where the old archive is kept aside: her file or link under that
        // name is never put back as the archive.
        SharedHostCase{"kept_copy_of_another_user", Sharing::kPrivate, Sharing::kPrivate,
                       Sharing::kSticky, true,
                       [](const SharedBoard& b) { b.eve_archive("board/files/.NEWS.ZIP.kept"); },
                       kEither, ""},
        SharedHostCase{
            "kept_copy_link_of_another_user", Sharing::kPrivate, Sharing::kPrivate, Sharing::kGroup,
            true, [](const SharedBoard& b) { b.eve_link(kTarget, "board/files/.news.zip.kept"); },
            kEither, ""},
        // A hard link to the secret, as she may make one: the kernel's
        // protected_hardlinks refuses it.
        SharedHostCase{
            "hard_link_to_a_secret", Sharing::kPrivate, Sharing::kSticky, Sharing::kPrivate, true,
            [](const SharedBoard& b) {
              b.as_eve({"/bin/ln", b.path("outside/secret"), b.path("board/text/BULLET98.BBS")});
            },
            0, ""},
        // A dangling link of the operator's own fails its line.
        SharedHostCase{
            "dangling_link_of_the_operators", Sharing::kPrivate, Sharing::kPrivate,
            Sharing::kPrivate, true,
            [](const SharedBoard& b) { b.op_link("outside/nowhere", "board/text/BULLET7.BBS"); },
            kPathFileAccessError, "0004:0003"},
        SharedHostCase{
            "dangling_link_of_the_operators_sticky", Sharing::kPrivate, Sharing::kSticky,
            Sharing::kSticky, true,
            [](const SharedBoard& b) { b.op_link("outside/nowhere", "board/text/BULLET7.CLR"); },
            kPathFileAccessError, "0004:0004"},
        // Good nights.
        SharedHostCase{"nothing_planted_shared", Sharing::kGroup, Sharing::kSticky,
                       Sharing::kSticky, true, nullptr, 0, ""},
        SharedHostCase{"nothing_planted_first_night", Sharing::kGroup, Sharing::kGroup,
                       Sharing::kGroup, false, nullptr, 0, ""},
        SharedHostCase{"co_operators_bulletin_goes_in",
                       Sharing::kPrivate,
                       Sharing::kGroup,
                       Sharing::kPrivate,
                       true,
                       [](const SharedBoard& b) {
                         b.eve_file("board/text/BULLET3.BBS", "Co-operator's news\r\n");
                       },
                       0,
                       "",
                       {"BULLET3.BBS"}},
        SharedHostCase{"operators_link_to_a_bulletin_kept_elsewhere",
                       Sharing::kPrivate,
                       Sharing::kSticky,
                       Sharing::kPrivate,
                       true,
                       [](const SharedBoard& b) {
                         b.op_link("outside/kept/BULLET4.BBS", "board/text/BULLET4.BBS");
                       },
                       0,
                       "",
                       {"BULLET4.BBS"}},
        SharedHostCase{"roots_link_is_followed",
                       Sharing::kPrivate,
                       Sharing::kSticky,
                       Sharing::kPrivate,
                       true,
                       [](const SharedBoard& b) {
                         b.root_link("outside/kept/BULLET4.BBS", "board/text/BULLET5.BBS");
                       },
                       0,
                       "",
                       {"BULLET5.BBS"}}),
    [](const ::testing::TestParamInfo<SharedHostCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tolvare

// The install as an operator gets it: `cmake --install` into a scratch
// prefix lays out the programs and the manual page, and the installed
// tolvare, started in a board's directory with no COMSPEC and a cron-like
// PATH, finds its own interpreter and archiver and makes the archive, also
// on a system without zopfli's shared library.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notice.h"
#include "subprocess.h"

namespace tolvare {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

const std::string kBuildDir = TOLVARE_BUILD_DIR;
const std::string kSourceDir = TOLVARE_SOURCE_DIR;

// The programs that live off PATH, under libexec/tolvare.
const char* const kHelperPrograms[] = {"tolvare-command", "pkzip"};

bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

std::vector<std::string> entries_of(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(directory, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Installs the build folder under `prefix`; fails the test when it cannot.
void install_into(const std::string& prefix) {
  ProcessResult result =
      testing::run_process({CMAKE_COMMAND_PATH, "--install", kBuildDir, "--prefix", prefix});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
}

TEST(InstallLayout, ProgramsOffPathAndTheManualPage) {
  TempDir scratch;
  const std::string prefix = scratch / "p";
  ASSERT_NO_FATAL_FAILURE(install_into(prefix));

  // Only tolvare itself goes on PATH: our pkzip must never shadow another.
  EXPECT_EQ(entries_of(prefix + "/bin"), std::vector<std::string>{"tolvare"});
  EXPECT_TRUE(is_executable_file(prefix + "/bin/tolvare"));
  for (const char* name : kHelperPrograms) {
    EXPECT_TRUE(is_executable_file(prefix + "/libexec/tolvare/" + name)) << name;
  }

  // The page installed is the page in doc/, compressed.
  ProcessResult page =
      testing::run_process({GZIP_PATH, "-dc", prefix + "/share/man/man1/tolvare.1.gz"});
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.out, testing::read_file(kSourceDir + "/doc/tolvare.1").value_or("missing"));
  EXPECT_TRUE(testing::file_exists(prefix + "/share/doc/tolvare/README.md"));
}

std::vector<std::string> names_in_archive(const std::string& archive) {
  ProcessResult r =
      testing::run_process({PYTHON3_PATH, "-c",
                            "import sys, zipfile\n"
                            "print('\\n'.join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))",
                            archive});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  std::string::size_type start = 0;
  for (auto end = r.out.find('\n'); end != std::string::npos; end = r.out.find('\n', start)) {
    names.push_back(r.out.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string comment_of(const std::string& archive) {
  ProcessResult r =
      testing::run_process({PYTHON3_PATH, "-c",
                            "import sys, zipfile\n"
                            "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).comment)",
                            archive});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// How a board may name its directories: the same board on disk, written
// the Linux way or the DOS way.
struct BoardCase {
  const char* name;
  const char* bulletin_dir;
  const char* output_dir;
  const char* archiver_dir;     // relative to the board; the prefix is ../p
  bool without_zopfli = false;  // run where libzopfli.so.1 cannot be loaded
};

// Run as its last arguments, as root, in a mount namespace of its own: every
// libzopfli.so.1 the loader knows is covered by /dev/null there, as if
// libzopfli1 were removed (or replaced by another architecture's), and the
// library is shown not to load before the program starts.
const char* const kWithoutZopfli =
    "for f in $(/sbin/ldconfig -p | sed -n 's/.*libzopfli[.]so[.]1 .*=> //p'); do\n"
    "  mount --bind /dev/null \"$(readlink -f \"$f\")\" || exit 90\n"
    "done\n"
    "python3 -c 'import ctypes; ctypes.CDLL(\"libzopfli.so.1\")' 2>/dev/null && exit 91\n"
    "exec \"$@\"\n";

void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

class InstalledRun : public ::testing::TestWithParam<BoardCase> {};

// The sample board's bulletins, and what the archive must hold of them.
const char* const kArchived[] = {"BULLET1.BBS",  "BULLET1.CLR", "BULLET2.BBS", "BULLET2.CLR",
                                 "BULLET3.BBS",  "BULLET3.CLR", "BULLET4.BBS", "BULLET4.CLR",
                                 "BULLETIN.BBS", "BULLETIN.CLR"};

TEST_P(InstalledRun, PacksTheBoardFromItsDirectory) {
  const BoardCase& c = GetParam();
  TempDir scratch;
  const std::string prefix = scratch / "p";
  const std::string board = scratch / "board";
  ASSERT_NO_FATAL_FAILURE(install_into(prefix));
  fs::create_directories(board + "/files");
  fs::copy(kSourceDir + "/sample/bulletins", board + "/bulletins", fs::copy_options::recursive);
  testing::write_file(board + "/TOLVARE.CFG", std::string("The Lantern BBS\r\n") + c.bulletin_dir +
                                                  "\r\n" + c.output_dir + "\r\n" + c.archiver_dir +
                                                  "\r\nNEWS\r\n");

  ProcessOptions options;
  options.cwd = board;
  options.env = testing::environment_without({"COMSPEC", "PATH"});
  options.env->push_back("PATH=/usr/bin:/bin");  // what cron gives a job
  std::vector<std::string> command = {prefix + "/bin/tolvare"};
  if (c.without_zopfli) {
    if (geteuid() != 0 || !*UNSHARE_PATH) GTEST_SKIP() << "hiding libzopfli.so.1 takes root";
    command.insert(command.begin(),
                   {UNSHARE_PATH, "--mount", "/bin/sh", "-c", kWithoutZopfli, "sh"});
  }
  ProcessResult run = testing::run_process(command, options);
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  const std::string archive = board + "/files/NEWS.ZIP";
  ASSERT_TRUE(testing::file_exists(archive)) << run.out << run.err;
  ProcessResult test = testing::run_process({UNZIP_PATH, "-tqq", archive});
  EXPECT_EQ(test.status, 0) << test.out << test.err;

  std::vector<std::string> expected(std::begin(kArchived), std::end(kArchived));
  expected.push_back("README.NOW");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in_archive(archive), expected);
  for (const char* name : kArchived) {
    ProcessResult entry = testing::run_process({UNZIP_PATH, "-p", archive, name});
    EXPECT_EQ(entry.out, testing::read_file(board + "/bulletins/" + name).value_or("missing"))
        << name << " changed on its way into the archive";
  }
  EXPECT_EQ(comment_of(archive), std::string(kArchiveComment));
  EXPECT_FALSE(testing::file_exists(board + "/files/README.NOW"));
}

INSTANTIATE_TEST_SUITE_P(
    Boards, InstalledRun,
    ::testing::Values(BoardCase{"linux_names", "bulletins", "files", "../p/libexec/tolvare"},
                      BoardCase{"dos_names", "BULLETINS", "FILES", "..\\P\\LIBEXEC\\TOLVARE"},
                      BoardCase{"without_libzopfli", "bulletins", "files", "../p/libexec/tolvare",
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvare

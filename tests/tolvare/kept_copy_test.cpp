// The old archive's kept copy, where the file system makes no hard link:
// a copy that its process's end cuts short never bears the kept name,
// since the next run puts back whatever file bears it as the archive.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "posix_file_system.h"
#include "subprocess.h"

namespace tolvare {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kArchiveSize = 1 << 20;

struct CutShortCase {
  const char* name;
  rlim_t file_size_limit;  // where the copy's process is ended
  bool whole;              // whether the copy gets to its end
};

void PrintTo(const CutShortCase& c, std::ostream* os) { *os << c.name; }

class KeptCopy : public ::testing::TestWithParam<CutShortCase> {};

// The archive lies on another file system than its kept name, so that no
// hard link can join them and the bytes are copied; the copy's process
// ends by SIGXFSZ at the file-size limit, as abruptly as a kill.
TEST_P(KeptCopy, ACopyCutShortNeverBearsTheKeptName) {
  const CutShortCase& c = GetParam();
  testing::TempDir kept_dir;
  char archive_dir[] = "/dev/shm/kept-copy-XXXXXX";
  if (mkdtemp(archive_dir) == nullptr) GTEST_SKIP() << "no /dev/shm to hold the archive";
  const std::string archive = std::string(archive_dir) + "/NEWS.ZIP";
  const std::string kept = kept_dir / ".NEWS.ZIP.kept";
  std::string bytes(kArchiveSize, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  testing::write_file(archive, bytes);
  struct stat from_info, to_info;
  ASSERT_EQ(stat(archive_dir, &from_info), 0);
  ASSERT_EQ(stat(kept_dir.path().c_str(), &to_info), 0);
  if (from_info.st_dev == to_info.st_dev) {
    fs::remove_all(archive_dir);
    GTEST_SKIP() << "/dev/shm and the scratch directory are one file system";
  }

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_DFL);
    const struct rlimit limit = {c.file_size_limit, c.file_size_limit};
    setrlimit(RLIMIT_FSIZE, &limit);
    PosixFileSystem files;
    _exit(files.keep_copy(archive, kept) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::optional<std::string> under_kept_name = testing::read_file(kept);
  fs::remove_all(archive_dir);

  if (c.whole) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(under_kept_name, bytes);
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_EQ(under_kept_name, std::nullopt) << under_kept_name->size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, KeptCopy,
                         ::testing::Values(CutShortCase{"after_the_first_block", 1 << 16, false},
                                           CutShortCase{"one_byte_short", kArchiveSize - 1, false},
                                           CutShortCase{"whole", RLIM_INFINITY, true}),
                         [](const ::testing::TestParamInfo<CutShortCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace tolvare

// The archiver's Win32 seam: the archive held locked is still replaced by
// the new one (Windows replaces no file that is open), a missing one is
// made and taken away again, and a second run waits for the first and
// then finds the first one's archive.

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "subprocess.h"
#include "win32_archiver_system.h"
#include "win32_calls.h"

namespace tolvare {
namespace {

std::string read_all(ArchiveFiles& files, int fd) {
  std::string bytes(64, '\0');
  std::size_t got = 0;
  EXPECT_EQ(files.read_at(fd, 0, bytes.data(), bytes.size(), got), 0);
  bytes.resize(got);
  return bytes;
}

// Writes `bytes` into a temporary file beside `archive` and puts it in the
// archive's place.
void replace(ArchiveFiles& files, const std::string& archive, const std::string& bytes) {
  std::string temporary;
  int out = -1;
  ASSERT_EQ(files.create_temporary(archive, temporary, out), 0);
  EXPECT_TRUE(files.is_temporary_name("NEWS.ZIP", temporary.substr(temporary.rfind('/') + 1)));
  ASSERT_EQ(files.write_at(out, 0, bytes.data(), bytes.size()), 0);
  // Hidden while it grows, where a board's file list would show it.
  EXPECT_NE(GetFileAttributesW(win32::wide(temporary).c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  ASSERT_EQ(files.set_mode(out, 0666), 0);
  ASSERT_EQ(files.sync(out), 0);
  ASSERT_EQ(files.close(out), 0);
  ASSERT_EQ(files.rename(temporary, archive), 0);
  EXPECT_FALSE(testing::file_exists(temporary));
}

TEST(Win32ArchiverSystem, TheLockedArchiveIsReplaced) {
  testing::TempDir dir;
  const std::string archive = dir / "NEWS.ZIP";
  testing::write_file(archive, "old");
  Win32ArchiverSystem files;
  int fd = -1;
  bool created = true;
  ASSERT_EQ(files.open_locked(archive, fd, created), 0);
  EXPECT_FALSE(created);
  EXPECT_EQ(read_all(files, fd), "old");
  replace(files, archive, "new");
  EXPECT_EQ(files.close(fd), 0);
  EXPECT_EQ(testing::read_file(archive), "new");
  EXPECT_EQ(GetFileAttributesW(win32::wide(archive).c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST(Win32ArchiverSystem, AMissingArchiveIsMadeAndCanGoAgain) {
  testing::TempDir dir;
  const std::string archive = dir / "NEWS.ZIP";
  Win32ArchiverSystem files;
  int fd = -1;
  bool created = false;
  ASSERT_EQ(files.open_locked(archive, fd, created), 0);
  EXPECT_TRUE(created);
  FileFacts facts;
  ASSERT_EQ(files.facts_of(fd, facts), 0);
  EXPECT_TRUE(facts.regular);
  EXPECT_EQ(facts.size, 0u);
  EXPECT_EQ(files.remove(archive), 0);
  EXPECT_EQ(files.close(fd), 0);
  EXPECT_FALSE(testing::file_exists(archive));
}

TEST(Win32ArchiverSystem, ASecondRunFindsTheFirstRunsArchive) {
  testing::TempDir dir;
  const std::string archive = dir / "NEWS.ZIP";
  testing::write_file(archive, "old");
  Win32ArchiverSystem first, second;
  int fd = -1;
  bool created = false;
  ASSERT_EQ(first.open_locked(archive, fd, created), 0);

  std::string seen;
  // Another spelling of the same archive meets the same lock.
  std::string other = dir / "news.zip";
  std::thread waiting([&] {
    int second_fd = -1;
    bool second_created = true;
    ASSERT_EQ(second.open_locked(other, second_fd, second_created), 0);
    EXPECT_FALSE(second_created);
    seen = read_all(second, second_fd);
    second.close(second_fd);
  });
  replace(first, archive, "new");
  EXPECT_EQ(first.close(fd), 0);
  waiting.join();
  EXPECT_EQ(seen, "new");
}

TEST(Win32ArchiverSystem, FactsOfFilesAndDirectories) {
  testing::TempDir dir;
  testing::write_file(dir / "A.TXT", "12345");
  Win32ArchiverSystem files;
  FileFacts file, directory, same;
  ASSERT_EQ(files.facts(dir / "A.TXT", file), 0);
  ASSERT_EQ(files.facts(dir / "a.txt", same), 0);
  ASSERT_EQ(files.facts(dir.path(), directory), 0);
  EXPECT_TRUE(file.regular);
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(file.mode, 0666u);
  EXPECT_TRUE(directory.directory);
  EXPECT_FALSE(directory.regular);
  // One file whatever the spelling: the archive is told from the files.
  EXPECT_EQ(file.device, same.device);
  EXPECT_EQ(file.inode, same.inode);
  EXPECT_EQ(files.facts(dir / "NONE.TXT", file), ENOENT);
  EXPECT_TRUE(files.is_temporary_name("NEWS.ZIP", ".news.zip.AB12CD"));
  EXPECT_FALSE(files.is_temporary_name("NEWS.ZIP", ".NEWS.ZIP.AB12CDE"));
}

}  // namespace
}  // namespace tolvare

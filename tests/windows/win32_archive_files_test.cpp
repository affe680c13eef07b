// The archiver's Win32 seam: the archive held locked is still replaced by
// the new one (Windows replaces no file that is open), a missing one is
// made and taken away again, and a second run waits for the first and
// then finds the first one's archive.

#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "subprocess.h"
#include "win32_archive_files.h"
#include "win32_calls.h"

namespace tolvare {
namespace {

std::string read_all(ArchiveFiles& files, int fd) {
  std::string bytes(64, '\0');
  const Result<SystemError, std::size_t> read = files.read_at(fd, 0, bytes.data(), bytes.size());
  EXPECT_TRUE(read.succeeded());
  bytes.resize(read.succeeded() ? read.value() : 0);
  return bytes;
}

// Writes `bytes` into a temporary file beside `archive` and puts it in the
// archive's place.
void replace(ArchiveFiles& files, const std::string& archive, const std::string& bytes) {
  const std::string temporary = archive.substr(0, archive.rfind('/') + 1) + ".NEWS.ZIP.AB12cd";
  const Result<SystemError, int> created = files.create_temporary(temporary);
  ASSERT_TRUE(created.succeeded());
  const int out = created.value();
  EXPECT_TRUE(files.is_temporary_name("NEWS.ZIP", temporary.substr(temporary.rfind('/') + 1)));
  // A name that is taken, in any letter case, is refused.
  const Result<SystemError, int> again =
      files.create_temporary(archive.substr(0, archive.rfind('/') + 1) + ".news.zip.ab12CD");
  ASSERT_TRUE(again.failed());
  EXPECT_EQ(again.error().number, EEXIST);
  ASSERT_TRUE(files.write_at(out, 0, bytes.data(), bytes.size()).succeeded());
  // Hidden while it grows, where a board's file list would show it.
  EXPECT_NE(GetFileAttributesW(win32::wide(temporary).c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  ASSERT_TRUE(files.set_mode(out, 0666).succeeded());
  ASSERT_TRUE(files.sync(out).succeeded());
  ASSERT_TRUE(files.close(out).succeeded());
  ASSERT_TRUE(files.rename(temporary, archive).succeeded());
  EXPECT_FALSE(testing::file_exists(temporary));
}

TEST(Win32ArchiveFiles, TheLockedArchiveIsReplaced) {
  testing::TempDir dir;
  const std::string archive = dir / "NEWS.ZIP";
  testing::write_file(archive, "old");
  Win32ArchiveFiles files;
  const Result<SystemError, LockedFile> locked = files.open_locked(archive);
  ASSERT_TRUE(locked.succeeded());
  EXPECT_FALSE(locked.value().created);
  const int fd = locked.value().fd;
  EXPECT_EQ(read_all(files, fd), "old");
  replace(files, archive, "new");
  EXPECT_TRUE(files.close(fd).succeeded());
  EXPECT_EQ(testing::read_file(archive), "new");
  EXPECT_EQ(GetFileAttributesW(win32::wide(archive).c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST(Win32ArchiveFiles, AMissingArchiveIsMadeAndCanGoAgain) {
  testing::TempDir dir;
  const std::string archive = dir / "NEWS.ZIP";
  Win32ArchiveFiles files;
  const Result<SystemError, LockedFile> locked = files.open_locked(archive);
  ASSERT_TRUE(locked.succeeded());
  EXPECT_TRUE(locked.value().created);
  const int fd = locked.value().fd;
  const Result<SystemError, FileFacts> facts = files.facts_of(fd);
  ASSERT_TRUE(facts.succeeded());
  EXPECT_TRUE(facts.value().regular);
  EXPECT_EQ(facts.value().size, 0u);
  EXPECT_TRUE(files.remove(archive).succeeded());
  EXPECT_TRUE(files.close(fd).succeeded());
  EXPECT_FALSE(testing::file_exists(archive));
}

TEST(Win32ArchiveFiles, ASecondRunFindsTheFirstRunsArchive) {
  testing::TempDir dir;
  const std::string archive = dir / "NEWS.ZIP";
  testing::write_file(archive, "old");
  Win32ArchiveFiles first, second;
  const Result<SystemError, LockedFile> locked = first.open_locked(archive);
  ASSERT_TRUE(locked.succeeded());

  std::string seen;
  // Another spelling of the same archive meets the same lock.
  std::string other = dir / "news.zip";
  std::thread waiting([&] {
    const Result<SystemError, LockedFile> second_locked = second.open_locked(other);
    ASSERT_TRUE(second_locked.succeeded());
    EXPECT_FALSE(second_locked.value().created);
    seen = read_all(second, second_locked.value().fd);
    static_cast<void>(second.close(second_locked.value().fd));
  });
  replace(first, archive, "new");
  EXPECT_TRUE(first.close(locked.value().fd).succeeded());
  waiting.join();
  EXPECT_EQ(seen, "new");
}

TEST(Win32ArchiveFiles, FactsOfFilesAndDirectories) {
  testing::TempDir dir;
  testing::write_file(dir / "A.TXT", "12345");
  Win32ArchiveFiles files;
  const Result<SystemError, FileFacts> file = files.facts(dir / "A.TXT");
  const Result<SystemError, FileFacts> same = files.facts(dir / "a.txt");
  const Result<SystemError, FileFacts> directory = files.facts(dir.path());
  ASSERT_TRUE(file.succeeded() && same.succeeded() && directory.succeeded());
  EXPECT_TRUE(file.value().regular);
  EXPECT_EQ(file.value().size, 5u);
  EXPECT_EQ(file.value().mode, 0666u);
  EXPECT_TRUE(directory.value().directory);
  EXPECT_FALSE(directory.value().regular);
  // One file whatever the spelling: the archive is told from the files.
  EXPECT_EQ(file.value().device, same.value().device);
  EXPECT_EQ(file.value().number, same.value().number);
  const Result<SystemError, FileFacts> none = files.facts(dir / "NONE.TXT");
  ASSERT_TRUE(none.failed());
  EXPECT_EQ(none.error().number, ENOENT);
  EXPECT_TRUE(files.is_temporary_name("NEWS.ZIP", ".news.zip.AB12CD"));
  EXPECT_FALSE(files.is_temporary_name("NEWS.ZIP", ".NEWS.ZIP.AB12CDE"));
}

}  // namespace
}  // namespace tolvare

// The tool's text files on the Win32 file system: what each refusal of the
// system becomes, native names, and the lock that keeps a second run off a
// board while leaving its settings readable.

#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "run_error.h"
#include "subprocess.h"
#include "text_files.h"
#include "text_value.h"
#include "win32_calls.h"
#include "win32_file_system.h"

namespace tolvare {
namespace {

// Holds `path` open as another program would: no sharing at all.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path)
      : handle_(CreateFileW(win32::wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr)) {}
  ~HeldFile() { CloseHandle(handle_); }
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

int error_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const RunError& error) {
    return error.number();
  }
  return 0;
}

class Win32Files : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(dir_ / "TEXT/BULLETIN.BBS", "line one\r\nline two\r\n");
    testing::write_file(dir_ / "TEXT/HELD.TXT", "held");
  }
  std::string name(const std::string& relative) const {
    std::string native = dir_ / relative;
    for (char& c : native) c = c == '/' ? '\\' : c;
    return native;
  }

  testing::TempDir dir_;
  Win32FileSystem system_;
};

TEST_F(Win32Files, EachRefusalBecomesItsRunTimeError) {
  const HeldFile held(dir_ / "TEXT/HELD.TXT");
  ASSERT_TRUE(held.held());
  struct Case {
    const char* what;
    bool writing;
    std::string name;
    int error;
  };
  const Case cases[] = {
      {"a missing file", false, name("TEXT\\NONE.TXT"), kFileNotFound},
      {"a missing directory", false, name("NONE\\BULLETIN.BBS"), kPathNotFound},
      {"a directory", false, name("TEXT"), kPathFileAccessError},
      {"a directory, for writing", true, name("TEXT"), kPathFileAccessError},
      {"a file another program holds", false, name("TEXT\\HELD.TXT"), kPermissionDenied},
      {"the same, for writing", true, name("TEXT\\HELD.TXT"), kPermissionDenied},
      {"a device", true, name("TEXT\\NUL"), kPathFileAccessError},
      {"a missing drive", false, "Q:\\BBS\\TOLVARE.CFG", kPathNotFound},
  };
  for (const Case& c : cases) {
    TextSpace text;
    TextFiles files(system_, text);
    const int error = error_of([&] {
      if (c.writing) {
        files.open_for_writing(c.name, 1);
      } else {
        files.open_for_reading(c.name, 1);
      }
    });
    EXPECT_EQ(error, c.error) << c.what;
  }
}

TEST_F(Win32Files, ReadsAndRewritesByNativeNamesInAnyCase) {
  TextSpace text;
  TextFiles files(system_, text);
  files.open_for_reading(name("text\\bulletin.bbs"), 1);
  EXPECT_EQ(files.read_line(1), "line one");
  EXPECT_EQ(files.read_line(1), "line two");
  files.close_file(1);

  // An existing file keeps nothing of its old bytes.
  files.open_for_writing(name("TEXT\\Bulletin.BBS"), 2);
  files.write_line(2, "new");
  files.close_file(2);
  EXPECT_EQ(testing::read_file(dir_ / "TEXT/BULLETIN.BBS"), "new\r\n");

  files.open_for_writing(dir_ / "TEXT/README.NOW", 3);
  files.close_file(3);
  EXPECT_EQ(testing::read_file(dir_ / "TEXT/README.NOW"), "");
}

TEST_F(Win32Files, TheLockKeepsASecondRunOffAndTheFileReadable) {
  const std::string settings = name("TEXT\\BULLETIN.BBS");
  Win32FileSystem first, second;
  ASSERT_EQ(first.lock_until_exit(settings, false), 0);
  EXPECT_EQ(second.lock_until_exit(settings, false), EWOULDBLOCK);

  TextSpace text;

  TextFiles files(second, text);
  files.open_for_reading(settings, 1);
  EXPECT_EQ(files.read_line(1), "line one");
  files.close_file(1);
  EXPECT_EQ(Win32FileSystem().lock_until_exit(name("TEXT\\NONE.TXT"), false), ENOENT);
}

}  // namespace
}  // namespace tolvare

// The text files resolve names through the tool's file-system seam, so a
// directory the seam cannot list, or a current directory it cannot give,
// reaches the run as the run-time error of the name.

#include <gtest/gtest.h>

#include "blind_names.h"
#include "posix_calls.h"
#include "posix_file_system.h"
#include "run_error.h"
#include "subprocess.h"
#include "text_files.h"

namespace tolvare {
namespace {

using testing::BlindNames;

class BlindFileSystem : public PosixFileSystem {
 public:
  BlindNames blind;
  NameLookup& names() override { return blind; }
};

int error_of_open(TextFiles& files, const std::string& name) {
  try {
    files.open_for_reading(name, 1);
    files.close_file(1);
  } catch (const RunError& error) {
    return error.number();
  }
  return 0;
}

TEST(TextFilesNames, ResolveThroughTheSeam) {
  testing::TempDir dir;
  testing::write_file(dir / "Bbs/NOTES.TXT", "notes\r\n");
  {
    BlindFileSystem system;
    TextSpace text;
    TextFiles files(system, text);
    EXPECT_EQ(error_of_open(files, dir / "bbs/notes.txt"), 0);
  }
  {
    // "bbs" is found as "Bbs" only by listing its directory.
    BlindFileSystem system;
    system.blind.unlistable = dir.path();
    TextSpace text;
    TextFiles files(system, text);
    EXPECT_EQ(error_of_open(files, dir / "bbs/notes.txt"), kPathNotFound);
  }
  {
    BlindFileSystem system;
    system.blind.no_current_directory = true;
    TextSpace text;
    TextFiles files(system, text);
    EXPECT_EQ(error_of_open(files, "NOTES.TXT"), kDeviceUnavailable);
    EXPECT_EQ(error_of_open(files, dir / "Bbs/NOTES.TXT"), 0);
  }
}

}  // namespace
}  // namespace tolvare

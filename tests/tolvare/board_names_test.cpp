// The check of the board's names before a night writes or runs anything:
// a bulletin directory is listed once, however many of the night's names
// it holds, and the check still finds a twin among its thousand files.

#include "board_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "posix_file_system.h"
#include "run_error.h"
#include "scratch_board.h"

namespace tolvare {
namespace {

// The real names, and how often each directory was listed.
class CountingNames : public NameLookup {
 public:
  explicit CountingNames(NameLookup& names) : names_(names) {}
  std::optional<std::string> current_directory() override { return names_.current_directory(); }
  Kind kind(const std::string& path) override { return names_.kind(path); }
  std::vector<std::string> entries(const std::string& path) override {
    ++listed[path];
    return names_.entries(path);
  }
  EntryFacts entry_facts(const std::string& path) override { return names_.entry_facts(path); }
  bool others_may_write(const std::string& path) override { return names_.others_may_write(path); }
  std::map<std::string, int> listed;

 private:
  NameLookup& names_;
};

class CountingFileSystem : public PosixFileSystem {
 public:
  NameLookup& names() override { return counting; }
  CountingNames counting{PosixFileSystem::names()};
};

TEST(BoardNames, EachDirectoryIsListedOnceAndATwinIsStillFound) {
  testing::ScratchBoard board;
  for (const char* dir : {"B", "O", "U"}) ASSERT_EQ(mkdir(board.path(dir).c_str(), 0755), 0);
  board.write("B/BULLETIN.CLR", "menu");
  board.write("B/BULLETIN.BBS", "menu");
  for (int i = 0; i < 1000; ++i) {
    board.write("B/BULLET" + std::to_string(i) + ".CLR", "c");
    board.write("B/BULLET" + std::to_string(i) + ".BBS", "b");
  }
  board.write("U/PKZIP", "");
  const Settings settings{"The Backroom BBS", "B", "O", "U", "N"};

  CountingFileSystem system;
  check_board_names(system, settings);
  ASSERT_FALSE(system.counting.listed.empty());
  for (const auto& [path, times] : system.counting.listed) EXPECT_EQ(times, 1) << path;

  board.write("B/bullet7.clr", "c");  // a twin of BULLET7.CLR
  CountingFileSystem again;
  try {
    check_board_names(again, settings);
    ADD_FAILURE() << "the twin was not refused";
  } catch (const RunError& error) {
    EXPECT_NE(error.cause().find("bullet7.clr"), std::string::npos) << error.cause();
  }
  for (const auto& [path, times] : again.counting.listed) EXPECT_EQ(times, 1) << path;
}

}  // namespace
}  // namespace tolvare

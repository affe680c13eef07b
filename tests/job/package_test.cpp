// The Debian package that cpack makes of this build: it holds what the
// install puts in place, under the prefix the programs look in, carries the
// control fields an operator's apt shows (the architecture the programs
// were built for among them), and depends on the packages of the libraries
// its programs link, never on zopfli's, which pkzip has linked in.

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subprocess.h"

namespace tolvare {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;

const std::string kBuildDir = TOLVARE_BUILD_DIR;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool tools_missing() {
  return std::string(DPKG_DEB_PATH).empty() || std::string(READELF_PATH).empty();
}

// Makes the package in `directory`; gives its path, or "" (and a failure).
std::string make_package(const TempDir& directory) {
  ProcessResult r = testing::run_process({CPACK_PATH, "--config", kBuildDir + "/CPackConfig.cmake",
                                          "-G", "DEB", "-B", directory.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& entry : fs::directory_iterator(directory.path())) {
    if (entry.path().extension() == ".deb") return entry.path().string();
  }
  ADD_FAILURE() << "cpack made no .deb: " << r.out << r.err;
  return "";
}

std::string field(const std::string& deb, const std::string& name) {
  ProcessResult r = testing::run_process({DPKG_DEB_PATH, "--field", deb, name});
  EXPECT_EQ(r.status, 0) << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// The programs of this build, each with where the install puts it.
struct Program {
  const char* name;
  std::string installed;  // relative to the prefix
};

std::vector<Program> programs() {
  const std::string libexec = std::string(LIBEXECDIR) + "/tolvare/";
  return {{"tolvare", std::string(BINDIR) + "/tolvare"},
          {"tolvare-command", libexec + "tolvare-command"},
          {"pkzip", libexec + "pkzip"}};
}

TEST(Package, HoldsTheInstallUnderTheConfiguredPrefix) {
  if (tools_missing()) GTEST_SKIP() << "dpkg-deb or readelf is not installed";
  TempDir scratch;
  const std::string deb = make_package(scratch);
  ASSERT_FALSE(deb.empty());

  ProcessResult listing = testing::run_process({DPKG_DEB_PATH, "--contents", deb});
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::set<std::string> paths;
  for (const std::string& line : lines_of(listing.out)) {
    paths.insert(line.substr(line.rfind(' ') + 1));
  }
  // The prefix the programs were built to look in is the one they land in.
  const std::string root = "." + std::string(INSTALL_PREFIX) + "/";
  std::vector<std::string> expected = {std::string(MANDIR) + "/man1/tolvare.1.gz"};
  for (const Program& p : programs()) expected.push_back(p.installed);
  for (const std::string& path : expected) {
    EXPECT_TRUE(paths.contains(root + path)) << "the package lacks " << root + path;
  }

  const std::pair<const char*, const char*> fields[] = {{"Package", "tolvare"},
                                                        {"Section", "utils"},
                                                        {"Priority", "optional"},
                                                        {"Architecture", PACKAGE_ARCHITECTURE}};
  for (const auto& [name, value] : fields) EXPECT_EQ(field(deb, name), value) << name;
  EXPECT_NE(field(deb, "Maintainer").find('@'), std::string::npos);
  EXPECT_NE(field(deb, "Description").find("BULLETIN.CLR"), std::string::npos);
}

// The libraries the programs may link, and the Debian packages that hold them.
const std::map<std::string, std::string> kLibraryPackages = {
    {"libdeflate.so.0", "libdeflate0"},
    {"libz.so.1", "zlib1g"},
    {"libstdc++.so.6", "libstdc++6"},
    {"libgcc_s.so.1", "libgcc-s1"},
    {"libc.so.6", "libc6"},
    {"libm.so.6", "libc6"},
    {"ld-linux-x86-64.so.2", "libc6"},
    {"ld-linux-aarch64.so.1", "libc6"},
    {"ld-linux-armhf.so.3", "libc6"},
};

std::set<std::string> needed_libraries(const std::string& program) {
  ProcessResult r = testing::run_process({READELF_PATH, "--dynamic", program});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> needed;
  for (const std::string& line : lines_of(r.out)) {
    auto open = line.find("(NEEDED)");
    if (open == std::string::npos) continue;
    auto from = line.find('[', open), to = line.find(']', open);
    needed.insert(line.substr(from + 1, to - from - 1));
  }
  return needed;
}

TEST(Package, DependsOnThePackagesOfTheLinkedLibraries) {
  if (tools_missing()) GTEST_SKIP() << "dpkg-deb or readelf is not installed";
  TempDir scratch;
  const std::string deb = make_package(scratch);
  ASSERT_FALSE(deb.empty());

  std::set<std::string> depends;  // package names, without their versions
  std::istringstream in(field(deb, "Depends"));
  for (std::string item; std::getline(in, item, ',');) {
    std::istringstream words(item);
    std::string name;
    words >> name;
    depends.insert(name);
  }
  // Perfecting is an extra: a libzopfli1 missing, or replaced by another
  // architecture's (it is not multi-arch), must not keep pkzip from starting.
  EXPECT_FALSE(depends.contains("libzopfli1")) << field(deb, "Depends");
  for (const Program& p : programs()) {
    const std::string built = kBuildDir + "/" + p.name;
    ASSERT_TRUE(testing::file_exists(built)) << p.name << " was not built";
    // A library the table does not know is a dependency nobody has looked
    // at; the sanitizers' runtimes come only with their builds.
    for (const std::string& library : needed_libraries(built)) {
      if (library.starts_with("libasan") || library.starts_with("libubsan") ||
          library.starts_with("libtsan")) {
        continue;
      }
      const auto known = kLibraryPackages.find(library);
      if (known == kLibraryPackages.end()) {
        ADD_FAILURE() << p.name << " links " << library << ", which no package here holds";
        continue;
      }
      EXPECT_TRUE(depends.contains(known->second))
          << p.name << " links " << library << " but the package does not depend on "
          << known->second;
    }
  }
}

}  // namespace
}  // namespace tolvare

// pkzip under memory limits. The executable under a table of
// address-space limits (`ulimit -v`, set in the child with setrlimit), on
// one core and on eight, on a cold night (an empty stream cache) and on a
// perfecting night (a cache that a run without a limit filled, so zopfli
// runs after the archive is in its place): at every limit the run is done
// (status 0, the new archive, sound as unzip and Python's zipfile read it)
// or out of memory (status 1, the old archive byte for byte); never a
// signal or another status, and never a failure at a limit above one that
// succeeded. bench/memory_sweep.py sweeps in fine steps over a larger
// board. And in process, perfecting whose zopfli helpers end as zopfli
// ends its process when an allocation fails, or have no room for it: the
// run is done all the same, with nothing said, and the cache as it was for
// the next night to perfect.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "deflate_pool.h"
#include "faulty_archiver_system.h"
#include "helper_process.h"
#include "pkzip_run.h"
#include "posix_archiver_system.h"
#include "python_zip.h"
#include "stepped_cpu_clock.h"
#include "subprocess.h"

namespace tolvare {
namespace {

namespace fs = std::filesystem;
using testing::Entries;

constexpr const char* kComment = "*** Made using TOLVARE V1.0 ***";
constexpr auto kHangGuard = std::chrono::seconds(60);
// Megabytes; 0 is no limit. Below the smallest, the system cannot even
// load the program; from 24 MB on, one worker's compressor (9 MB), the
// program itself (8 MB) and the files' bytes fit, so the add must succeed.
constexpr unsigned kLimits[] = {4, 8, 12, 16, 18, 20, 22, 24, 32, 48, 0};
constexpr unsigned kSucceedsFrom = 24;

struct Outcome {
  bool started = true;  // false: the system could not load the program
  int status = -1;
  int signal = 0;
  std::string err;
};

std::string contents_of(int fd) {
  std::string bytes;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  return bytes;
}

// `count` of the cores this process may run on, from the `first`th on
// (round the list).
cpu_set_t cores_from(unsigned first, unsigned count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> usable;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) usable.push_back(cpu);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned i = 0; i < count && !usable.empty(); ++i) {
    CPU_SET(usable[(first + i) % usable.size()], &set);
  }
  return set;
}

// A run of pkzip begun: its process and where its standard error goes.
struct Running {
  pid_t pid = -1;
  int err = -1;
  unsigned megabytes = 0;
};

// Begins pkzip in `root`, with its cache in `cache`, under `megabytes` of
// address space, on the cores `set`. Runs are begun from the test's one
// thread: a fork beside other threads can leave the child waiting for
// ever on a lock one of them held, as under qemu-user.
Running start_pkzip(const std::string& root, const std::string& cache, unsigned megabytes,
                    const cpu_set_t& set) {
  const int err = memfd_create("stderr", MFD_CLOEXEC);
  const std::string xdg = "XDG_CACHE_HOME=" + cache;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    sched_setaffinity(0, sizeof set, &set);
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (megabytes != 0) {
      const struct rlimit limit = {rlim_t{megabytes} << 20, rlim_t{megabytes} << 20};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (chdir(root.c_str()) != 0) _exit(126);
    const char* argv[] = {PKZIP_BINARY, "NEWS.ZIP", "-A", "in/*.*", nullptr};
    char* envp[] = {const_cast<char*>(xdg.c_str()), nullptr};
    execve(argv[0], const_cast<char**>(argv), envp);
    _exit(127);
  }
  return {pid, err, megabytes};
}

// How the run ended, waited for until `give_up`.
Outcome finish(const Running& run, std::chrono::steady_clock::time_point give_up) {
  Outcome outcome;
  int status = 0;
  while (waitpid(run.pid, &status, WNOHANG) != run.pid) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(run.pid, SIGKILL);
      waitpid(run.pid, &status, 0);
      ADD_FAILURE() << "pkzip hung at " << run.megabytes << " MB";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  outcome.err = contents_of(run.err);
  close(run.err);
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  outcome.started =
      !(outcome.status == 127 &&
        outcome.err.find("error while loading shared libraries") != std::string::npos);
  return outcome;
}

// pkzip as start_pkzip begins it, waited for under the hang guard.
Outcome run_pkzip(const std::string& root, const std::string& cache, unsigned megabytes,
                  const cpu_set_t& set) {
  return finish(start_pkzip(root, cache, megabytes, set),
                std::chrono::steady_clock::now() + kHangGuard);
}

// Bulletins of words and line ends, seeded: one of `largest` bytes (60 KB,
// which zopfli needs some 6 MB for), and a dozen of `size` (3 KB); and a
// kBytesPerWorker more in files of 60 KB for each of `workers`, so that
// there is work for that many deflate workers while the largest file, which
// sets what each needs, stays the same.
Entries make_board(const std::string& root, unsigned workers = 0, std::size_t largest = 60000,
                   std::size_t size = 3000) {
  Entries files;
  unsigned seed = 1;
  const auto text = [&seed](std::size_t size) {
    static const char* kWords[] = {"BULLETIN", "board", "sysop", "callers", "file",  "areas",
                                   "upload",   "door",  "night", "menu",    "ANSI ", "echo"};
    std::string bytes;
    while (bytes.size() < size) {
      seed = seed * 1103515245 + 12345;
      bytes += kWords[(seed >> 16) % 12];
      bytes += (seed >> 8) % 9 == 0 ? "\r\n" : " ";
    }
    bytes.resize(size);
    return bytes;
  };
  files.push_back({"BULL00.BBS", text(largest)});
  for (int i = 1; i <= 12; ++i) {
    files.push_back(
        {"BULL" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".BBS", text(size)});
  }
  constexpr std::size_t kMoreSize = 60000;
  const std::size_t more = workers * ((kBytesPerWorker + kMoreSize - 1) / kMoreSize);
  for (std::size_t i = 0; i < more; ++i) {
    files.push_back({"MORE" + std::to_string(10 + i) + ".BBS", text(kMoreSize)});
  }
  for (const auto& [name, bytes] : files) testing::write_file(root + "/in/" + name, bytes);
  return files;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    lines.push_back(text.substr(begin, end - begin));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct Sweep {
  const char* name;
  bool perfecting;
  unsigned cores;
};

void PrintTo(const Sweep& sweep, std::ostream* os) { *os << sweep.name; }

class MemorySweep : public ::testing::TestWithParam<Sweep> {};

TEST_P(MemorySweep, EveryLimitGivesTheNewArchiveOrTheOldOneAndFailuresStayBelowSuccesses) {
  if (PKZIP_SANITIZED) GTEST_SKIP() << "the sanitizers' shadow memory alone is over the limits";
  const Sweep& sweep = GetParam();
  const unsigned cores = std::min(sweep.cores, std::max(1u, std::thread::hardware_concurrency()));
  const testing::TempDir dir;
  const std::string& root = dir.path();
  // Cold, every core may get a worker; perfecting, the dozen files keep
  // eight helpers busy.
  const Entries files = make_board(root, sweep.perfecting ? 0 : cores);
  const std::string primed = root + "/primed";
  fs::create_directories(primed);
  if (sweep.perfecting) {
    ASSERT_EQ(run_pkzip(root, primed, 0, cores_from(0, cores)).status, 0);
  }
  Entries expected = {{"OLD.TXT", "old"}};
  expected.insert(expected.end(), files.begin(), files.end());
  const std::vector<std::string> new_listing =
      sorted_lines(testing::listing_of(kComment, expected));

  testing::make_zip(root + "/NEWS.ZIP", kComment, {{"OLD.TXT", "old"}});
  const std::string before = *testing::read_file(root + "/NEWS.ZIP");

  // Each limit's run has a board, an old archive and a primed cache of its
  // own, so the runs go side by side, each on cores of its own where the
  // process has enough of them.
  constexpr std::size_t kRuns = std::size(kLimits);
  std::vector<Running> runs;
  for (std::size_t k = 0; k < kRuns; ++k) {
    const std::string own = root + "/limit" + std::to_string(k);
    fs::create_directories(own);
    fs::copy(root + "/in", own + "/in", fs::copy_options::recursive);
    testing::write_file(own + "/NEWS.ZIP", before);
    fs::copy(primed, own + "/cache", fs::copy_options::recursive);
    runs.push_back(start_pkzip(own, own + "/cache", kLimits[k],
                               cores_from(static_cast<unsigned>(k) * cores, cores)));
  }

  std::optional<unsigned> succeeded;  // the smallest limit that did
  for (std::size_t k = 0; k < kRuns; ++k) {
    const unsigned megabytes = kLimits[k];
    SCOPED_TRACE(megabytes == 0 ? std::string("no limit") : std::to_string(megabytes) + " MB");
    const std::string archive = root + "/limit" + std::to_string(k) + "/NEWS.ZIP";
    // Each under its own hang guard, from when it is waited for.
    const Outcome outcome = finish(runs[k], std::chrono::steady_clock::now() + kHangGuard);
    if (!outcome.started) {
      EXPECT_FALSE(succeeded) << "not even started above a limit that succeeded";
      continue;
    }
    EXPECT_EQ(outcome.signal, 0) << outcome.err;
    if (outcome.status == 0) {
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(sorted_lines(testing::zip_listing(archive)), new_listing);
      EXPECT_TRUE(testing::unzip_accepts(archive));
      if (!succeeded) succeeded = megabytes;
      continue;
    }
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    // Without the words on the archive only where even the reserve that
    // lets it report was not there, before the archive was looked at.
    EXPECT_TRUE(outcome.err == "pkzip: out of memory (archive left unchanged)\r\n" ||
                outcome.err == "pkzip: out of memory\r\n")
        << outcome.err;
    EXPECT_EQ(testing::read_file(archive), before);
    EXPECT_FALSE(succeeded) << "failed above " << *succeeded << " MB, which succeeded";
    EXPECT_TRUE(megabytes != 0 && megabytes < kSucceedsFrom) << "one worker's memory was there";
  }
  EXPECT_TRUE(succeeded.has_value());
}

INSTANTIATE_TEST_SUITE_P(Nights, MemorySweep,
                         ::testing::Values(Sweep{"cold_on_one_core", false, 1},
                                           Sweep{"cold_on_eight_cores", false, 8},
                                           Sweep{"perfecting_on_one_core", true, 1},
                                           Sweep{"perfecting_on_eight_cores", true, 8}),
                         [](const ::testing::TestParamInfo<Sweep>& info) {
                           return std::string(info.param.name);
                         });

using Faulty = testing::FaultyArchiverSystem;

// Helpers: none to be had, ones that end as zopfli does when an
// allocation fails (its message, then exit()), ones killed (as a write
// through the null pointer, or the system's out-of-memory killer, ends
// them; SIGKILL, which no sanitizer's handler reports), real ones in a
// process without the memory zopfli needs, or the real ones.
enum class Helpers { kNone, kExits, kKilled, kNoRoom, kReal };

// A real helper that answers with `serve` in place of zopfli's.
std::function<HelperProcesses::Body(HelperProcesses::Body)> serving(Faulty& files,
                                                                    HelperProcess::Serve serve) {
  return [&files, serve = std::move(serve)](const HelperProcesses::Body&) -> HelperProcesses::Body {
    return [&files, serve](HelperConnection& archiver) {
      return serve_requests(archiver, serve, files);
    };
  };
}

// `files` with its cache in `cache`, and helpers as `helpers` says.
void set_up(Faulty& files, const std::string& cache, Helpers helpers) {
  files.cache_home = cache;
  switch (helpers) {
    case Helpers::kNone:
      files.no_helpers = true;
      break;
    case Helpers::kExits:
      files.helper_body = serving(files, [](std::span<const unsigned char>) {
        std::fputs("Error: Out of memory. Tried allocating 5221296 bytes of memory.\n", stderr);
        std::exit(255);
        return std::vector<unsigned char>();
      });
      break;
    case Helpers::kKilled:
      files.helper_body = serving(files, [](std::span<const unsigned char>) {
        raise(SIGKILL);
        return std::vector<unsigned char>();
      });
      break;
    case Helpers::kNoRoom:
      files.memory_left = 1u << 20;
      break;
    case Helpers::kReal:
      break;
  }
}

class QuietConsole : public ArchiverConsole {
 public:
  void out_line(std::string_view) override {}
  void err_line(std::string_view line) override { err += std::string(line) + "\n"; }
  bool input_is_terminal() override { return false; }
  Result<SystemError, std::size_t> read_input(char*, std::size_t) override {
    return std::size_t{0};
  }
  std::string err;
};

// Every file of the cache's directories, with its bytes.
std::vector<std::pair<std::string, std::string>> cache_files(const std::string& cache) {
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& entry : fs::recursive_directory_iterator(cache)) {
    if (entry.is_regular_file()) {
      all.push_back({entry.path().string(), *testing::read_file(entry.path().string())});
    }
  }
  std::sort(all.begin(), all.end());
  return all;
}

TEST(MemoryLimits, AZopfliHelperThatEndsCostsOnlyThePerfecting) {
  struct Case {
    const char* name;
    Helpers helpers;
    bool perfects;
  };
  const Case cases[] = {
      {"no helper to be had", Helpers::kNone, false},
      {"the helper exits", Helpers::kExits, false},
      {"the helper is killed", Helpers::kKilled, false},
      {"no room for zopfli", Helpers::kNoRoom, false},
      {"the real helper", Helpers::kReal, true},
  };
  for (const Case& c : cases) {
    for (const unsigned workers : {1u, 8u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers) + " workers");
      const testing::TempDir dir;
      // Bulletins of 600 bytes alone: what zopfli needs for the largest,
      // 2 MB, is still more than the case without room leaves, and each
      // night's one file takes zopfli a small part of what 60 KB would.
      const Entries files = make_board(dir.path(), 0, 600, 600);
      const std::string cache = dir / "cache";
      const std::vector<std::string> arguments = {dir / "NEWS.ZIP", "-A", dir / "in/*.*"};
      {
        Faulty cold;
        set_up(cold, cache, Helpers::kReal);
        QuietConsole console;
        ASSERT_EQ(
            run_pkzip(arguments, cold, console, testing::still_clock(), kWholeFileLimit, workers),
            0);
      }
      const std::optional<std::string> first = testing::read_file(dir / "NEWS.ZIP");
      const auto cached = cache_files(cache);

      Faulty night;
      set_up(night, cache, c.helpers);
      QuietConsole console;
      // This night and the next perfect one file each.
      EXPECT_EQ(
          run_pkzip(arguments, night, console, testing::one_job_clock(), kWholeFileLimit, workers),
          0);
      EXPECT_EQ(console.err, "");
      // What the cache held went in, as the night before's.
      EXPECT_EQ(testing::read_file(dir / "NEWS.ZIP"), first);
      EXPECT_EQ(sorted_lines(testing::zip_listing(dir / "NEWS.ZIP")),
                sorted_lines(testing::listing_of("", files)));
      EXPECT_EQ(cache_files(cache) != cached, c.perfects);
      if (c.perfects) continue;
      // Nothing passed over counts as perfected: the next night does it.
      Faulty next;
      set_up(next, cache, Helpers::kReal);
      EXPECT_EQ(
          run_pkzip(arguments, next, console, testing::one_job_clock(), kWholeFileLimit, workers),
          0);
      EXPECT_NE(cache_files(cache), cached);
    }
  }
}

}  // namespace
}  // namespace tolvare

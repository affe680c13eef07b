// The CPU each zopfli rung of the archiver's perfecting takes on each file
// named, as perfected_stream runs it, against what expected_work reckons:
// a line for each file of its size, then for each zopfli rung, with the
// iterations rung_iterations gives it, the stream's bytes, the CPU seconds
// measured and those expected. bench/rung_cpu.py builds it, runs it and
// sums its lines.
//   rung_cpu FILE...
#include <time.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "stream_perfecting.h"

namespace {

double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void rung(const std::vector<unsigned char>& bytes, unsigned stage) {
  const int iterations = tolvare::rung_iterations(stage, bytes.size());
  const double began = cpu_now();
  const std::size_t stream = tolvare::perfected_stream(bytes, iterations).size();
  const double spent = cpu_now() - began;
  std::printf(" %zu %.5f %.5f", stream, spent, tolvare::expected_work(bytes.size(), iterations));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    std::printf("%zu", bytes.size());
    for (unsigned stage = tolvare::kZopfliStage; stage <= tolvare::kPerfectStage; ++stage) {
      rung(bytes, stage);
    }
    std::printf(" %s\n", argv[i]);
    std::fflush(stdout);
  }
}

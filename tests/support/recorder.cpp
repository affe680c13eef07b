// recorder ARG...: a stand-in program that shows how it was started. It
// writes its whole argument vector, each argument in brackets, on one line;
// then, for the blank-separated words of its arguments:
//   STDIN   everything it reads from standard input, as "stdin=[...]";
//   WHERE   its current directory and $TOLVARE_TEST_MARK;
//   EXIT=N  exits with status N (else 0);
//   WAIT    writes "waiting" and waits for a signal to end it; if none has
//           after twenty seconds, it writes "not interrupted" and exits;
//   PARENT  its parent's process ID, as "parent=[...]".
// It stands in for an interpreter named by COMSPEC and for the programs
// that the interpreter runs.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <limits.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

void put(const std::string& bytes) {
  std::string_view left = bytes;
  while (!left.empty()) {
    ssize_t n = write(STDOUT_FILENO, left.data(), left.size());
    if (n <= 0) _exit(99);
    left.remove_prefix(static_cast<size_t>(n));
  }
}

void not_interrupted(int) {
  put("not interrupted\n");
  _exit(0);
}

std::string all_input() {
  std::string bytes;
  char buffer[4096];
  ssize_t n;
  while ((n = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

std::vector<std::string> words_of(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    while (!argument.empty()) {
      std::size_t blank = argument.find(' ');
      if (blank != 0) words.emplace_back(argument.substr(0, blank));
      argument.remove_prefix(blank == std::string_view::npos ? argument.size() : blank + 1);
    }
  }
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) line += std::string("[") + argv[i] + "]";
  put(line + "\n");
  int status = 0;
  for (const std::string& word : words_of(argc, argv)) {
    if (word == "STDIN") put("stdin=[" + all_input() + "]\n");
    if (word == "WHERE") {
      char directory[PATH_MAX];
      const char* mark = getenv("TOLVARE_TEST_MARK");
      put(std::string("cwd=[") + (getcwd(directory, sizeof directory) ? directory : "?") + "]\n");
      put(std::string("mark=[") + (mark ? mark : "") + "]\n");
    }
    if (word == "PARENT") put("parent=[" + std::to_string(getppid()) + "]\n");
    if (word.starts_with("EXIT=")) status = atoi(word.c_str() + 5);
    if (word == "WAIT") {
      put("waiting\n");
      signal(SIGALRM, not_interrupted);
      alarm(20);
      for (;;) pause();
    }
  }
  return status;
}

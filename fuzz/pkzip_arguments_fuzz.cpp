// The archiver's argument parser on arbitrary arguments (the input split at
// NUL bytes). Either a request or an error text, never both; a request
// holds the first plain argument as the archive and the others as files in
// order, every -X name whole and without a directory, -Z exactly when it was
// given; an error comes exactly from an unknown option, an -X without a
// proper name, or no archive. archive_file_name adds .ZIP exactly when the
// last component has no dot.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkzip_options.h"

using namespace tolvare;

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool proper_option(const std::string& option) {
  if (option.size() == 2 && (upper(option[1]) == 'A' || upper(option[1]) == 'Z')) return true;
  return option.size() > 2 && upper(option[1]) == 'X' &&
         option.find_first_of("\\/", 2) == std::string::npos;
}

void check_file_name(const std::string& written) {
  const std::string name = archive_file_name(written);
  const std::size_t separator = written.find_last_of("\\/");
  const bool dotless =
      written.find('.', separator == std::string::npos ? 0 : separator + 1) == std::string::npos;
  if (name != (dotless ? written + ".ZIP" : written)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.emplace_back();
    } else {
      arguments.back() += static_cast<char>(data[i]);
    }
  }

  std::vector<std::string> plain, left_out;
  bool refused = false, comment = false;
  for (const std::string& argument : arguments) {
    if (argument.empty() || argument[0] != '-') {
      plain.push_back(argument);
    } else if (!proper_option(argument)) {
      refused = true;
    } else if (upper(argument[1]) == 'X') {
      left_out.push_back(argument.substr(2));
    } else if (upper(argument[1]) == 'Z') {
      comment = true;
    }
  }

  ParsedArguments parsed = parse_pkzip_arguments(arguments);
  if (parsed.request.failed() && parsed.request.error().message.empty()) std::abort();
  if (refused || plain.empty()) {
    if (parsed.request.succeeded()) std::abort();
    return 0;
  }
  if (parsed.request.failed()) std::abort();
  const PkzipRequest& request = parsed.request.value();
  if (request.archive != plain[0]) std::abort();
  if (request.files != std::vector<std::string>(plain.begin() + 1, plain.end())) std::abort();
  if (request.left_out != left_out || request.comment_from_input != comment) std::abort();
  check_file_name(request.archive);
  return 0;
}

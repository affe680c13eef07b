#include "pkzip_options.h"

#include "ascii.h"

namespace tolvare {
namespace {

bool is_option(const std::string& argument) { return !argument.empty() && argument[0] == '-'; }

PkzipFailure refused(std::string why) { return {PkzipExit::kBadArguments, std::move(why)}; }

// Takes one option into `request`; fails, saying why, when it is refused.
PkzipResult take_option(const std::string& option, PkzipRequest& request) {
  const char letter = option.size() >= 2 ? ascii_upper(option[1]) : '\0';
  if (letter == 'A' && option.size() == 2) return PkzipResult::success();
  if (letter == 'Z' && option.size() == 2) {
    request.comment_from_input = true;
    return PkzipResult::success();
  }
  if (letter == 'X') {
    const std::string name = option.substr(2);
    if (name.empty()) return refused("-X needs a file name right after it, as in -XBULLETIN.BBS");
    if (name.find_first_of("\\/") != std::string::npos) {
      return refused(option + ": -X takes a file name without a directory");
    }
    request.left_out.push_back(name);
    return PkzipResult::success();
  }
  return refused("unknown option " + option);
}

}  // namespace

ParsedArguments parse_pkzip_arguments(const std::vector<std::string>& arguments) {
  PkzipRequest request;
  bool have_archive = false;
  PkzipResult options = PkzipResult::success();  // the first option refused fails it
  for (const std::string& argument : arguments) {
    if (is_option(argument)) {
      if (options.succeeded()) options = take_option(argument, request);
    } else if (!have_archive) {
      request.archive = argument;
      have_archive = true;
    } else {
      request.files.push_back(argument);
    }
  }
  if (!have_archive) return {refused("no archive named"), {}};
  if (options.failed()) return {options.error(), request.archive};
  std::string archive = request.archive;
  return {std::move(request), std::move(archive)};
}

std::string archive_file_name(std::string_view written) {
  const std::size_t separator = written.find_last_of("\\/");
  const std::string_view last =
      separator == std::string_view::npos ? written : written.substr(separator + 1);
  std::string name(written);
  if (last.find('.') == std::string_view::npos) name += ".ZIP";
  return name;
}

}  // namespace tolvare

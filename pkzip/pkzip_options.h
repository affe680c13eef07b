// The archiver's command line.
//
// Options may stand anywhere after the program name, in either case:
//   -A          add the files (the default, and the only action);
//   -X<name>    leave files of that name out: no blank, no directory, `*`
//               and `?` allowed, case ignored; may repeat;
//   -Z          take the archive comment from standard input.
// Any other argument beginning with `-` is refused. Of the rest, the first
// names the archive and each further one a file or a pattern.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkzip_status.h"

namespace tolvare {

struct PkzipRequest {
  std::string archive;                // as written
  std::vector<std::string> files;     // as written, in order
  std::vector<std::string> left_out;  // the names after -X
  bool comment_from_input = false;
};

struct ParsedArguments {
  // Fails (kBadArguments) saying what is wrong with the arguments.
  Result<PkzipFailure, PkzipRequest> request;
  std::string archive;  // also when the request fails: the archive as written, if named
};

// `arguments` without the program name.
ParsedArguments parse_pkzip_arguments(const std::vector<std::string>& arguments);

// The name of the archive file: `written` with ".ZIP" appended when its
// last component (after the last `\` or `/`) has no dot.
std::string archive_file_name(std::string_view written);

}  // namespace tolvare

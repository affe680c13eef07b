// The services a run uses, handed to the program's own logic as one bundle so
// that tests can put fakes in place of the real terminal, files, clock and
// command runner.
#pragma once

#include "clock.h"
#include "command_runner.h"
#include "console.h"
#include "text_files.h"
#include "text_value.h"

namespace tolvare {

struct Services {
  Console& console;
  TextFiles& files;
  Clock& clock;
  CommandRunner& runner;
  TextSpace& text;  // what every text value of the run is charged to
};

}  // namespace tolvare

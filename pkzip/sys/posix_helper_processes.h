// Helper processes on a POSIX system (helper_processes.h): a fork of the
// archiver, connected to it by a pair of stream sockets.
#pragma once

#include "helper_processes.h"

namespace tolvare {

class PosixHelperProcesses : public HelperProcesses {
 public:
  std::unique_ptr<StartedHelper> start_helper(Body body) override;
};

}  // namespace tolvare

// The process's environment on a POSIX system (environment.h).
#pragma once

#include "environment.h"

namespace tolvare {

class PosixEnvironment : public Environment {
 public:
  std::optional<std::string> environment_variable(const std::string& name) override;
};

}  // namespace tolvare

// Text files on numbered channels.
#pragma once

namespace tolvare {

class TextFiles {
 public:
  // Closes every channel still open, as close_file does. A failure raises its
  // run-time error after that channel has been freed, so calling close_all
  // again goes on with the channels that are left.
  void close_all();
};

}  // namespace tolvare

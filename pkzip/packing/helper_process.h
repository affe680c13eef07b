// A helper process (helper_processes.h) as perfecting asks it: requests and
// answers, each a message over the helper's connection. A message is its
// length (8 bytes, little-endian) and its bytes.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "helper_processes.h"
#include "machine.h"

namespace tolvare {

class HelperProcess {
 public:
  using Serve = std::function<std::vector<unsigned char>(std::span<const unsigned char> request)>;

  // A helper that answers each request with what `serve` gives for it, in
  // its own memory (serve_requests); nullptr when `processes` gives none.
  // Start helpers while no other thread runs (helper_processes.h).
  static std::unique_ptr<HelperProcess> start(HelperProcesses& processes, Machine& machine,
                                              Serve serve);

  explicit HelperProcess(std::unique_ptr<StartedHelper> started) : started_(std::move(started)) {}

  // The answer to `request`; EPIPE when the helper has ended (it failed,
  // or was killed), and from then on. One thread asks at a time.
  Result<SystemError, std::vector<unsigned char>> ask(std::span<const unsigned char> request);

 private:
  std::unique_ptr<StartedHelper> started_;
  bool ended_ = false;
};

// The helper's side: answers each request with `serve` until the
// archiver's end of the connection closes (0), or until an answer cannot
// be sent or memory runs out (1), giving what its heap keeps free back to
// the system after each, so that one request's work leaves the next its
// room.
int serve_requests(HelperConnection& archiver, const HelperProcess::Serve& serve, Machine& machine);

// A message; EPIPE when the other side has gone.
SystemResult send_message(HelperConnection& connection, std::span<const unsigned char> bytes);
// The next message; EPIPE at the end of the messages, or when the other
// side has gone.
Result<SystemError, std::vector<unsigned char>> receive_message(HelperConnection& connection);

}  // namespace tolvare

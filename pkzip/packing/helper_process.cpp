/*
 * Runs a function in a helper process and carries its results back as bytes. ask() sends one
 * request and waits for its answer, while serve_requests() loops in the helper, taking requests in
 * turn. Both go through send_message() and receive_message(), so the two ends agree on the
 * framing.
 */
#include "helper_process.h"

#include <cerrno>
#include <new>

#include "little_endian.h"

namespace tolvare {

std::unique_ptr<HelperProcess> HelperProcess::start(HelperProcesses& processes, Machine& machine,
                                                    Serve serve) {
  std::unique_ptr<StartedHelper> started =
      processes.start_helper([serve = std::move(serve), &machine](HelperConnection& archiver) {
        return serve_requests(archiver, serve, machine);
      });
  if (!started) return nullptr;
  return std::make_unique<HelperProcess>(std::move(started));
}

Result<SystemError, std::vector<unsigned char>> HelperProcess::ask(
    std::span<const unsigned char> request) {
  if (ended_) return SystemError{EPIPE};
  // Ended unless the whole answer came: a helper that stops halfway, or an
  // answer that finds no memory here, leaves the connection in mid-message.
  ended_ = true;
  if (SystemResult sent = send_message(*started_, request); sent.failed()) return sent.error();
  Result<SystemError, std::vector<unsigned char>> answer = receive_message(*started_);
  if (answer.succeeded()) ended_ = false;
  return answer;
}

int serve_requests(HelperConnection& archiver, const HelperProcess::Serve& serve,
                   Machine& machine) {
  for (;;) {
    bool answered = false;
    try {
      Result<SystemError, std::vector<unsigned char>> request = receive_message(archiver);
      if (request.failed()) return 0;
      std::vector<unsigned char> answer = serve(request.value());
      request = std::vector<unsigned char>();
      answered = send_message(archiver, answer).succeeded();
      // Assigning a new vector frees the buffer, where clear() would keep its capacity; it must
      // come before give_back_free_memory() to be among what goes back.
      answer = std::vector<unsigned char>();
      machine.give_back_free_memory();
    } catch (const std::bad_alloc&) {
      // Out of memory: this helper is done, and the archiver sees it end.
    }
    // Still false after bad_alloc, since it is set only once send_message() has returned.
    if (!answered) return 1;
  }
}

SystemResult send_message(HelperConnection& connection, std::span<const unsigned char> bytes) {
  unsigned char length[8];
  // 300 bytes go out as 2C 01 and six zero bytes, then the bytes themselves.
  store_le(length, sizeof length, bytes.size());
  if (SystemResult sent = connection.send(length); sent.failed()) return sent;
  return connection.send(bytes);
}

Result<SystemError, std::vector<unsigned char>> receive_message(HelperConnection& connection) {
  unsigned char length[8];
  if (SystemResult received = connection.receive(length); received.failed()) {
    return received.error();
  }
  // When memory is short this throws bad_alloc: serve_requests() catches it, ask() passes it to
  // its caller with ended_ still set.
  std::vector<unsigned char> bytes(load_le(length, sizeof length));
  if (SystemResult received = connection.receive(bytes); received.failed()) {
    return received.error();
  }
  return bytes;
}

}  // namespace tolvare

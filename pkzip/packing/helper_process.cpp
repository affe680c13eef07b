#include "helper_process.h"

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

bool HelperProcess::ask(std::span<const unsigned char> request,
                        std::vector<unsigned char>& answer) {
  if (ended_) return false;
  // Ended unless the whole answer came: a helper that stops halfway, or an
  // answer that finds no memory here, leaves the connection in mid-message.
  ended_ = true;
  if (!send_message(*started_, request) || !receive_message(*started_, answer)) return false;
  ended_ = false;
  return true;
}

int serve_requests(HelperConnection& archiver, const HelperProcess::Serve& serve,
                   Machine& machine) {
  for (;;) {
    bool answered = false;
    try {
      std::vector<unsigned char> request;
      if (!receive_message(archiver, request)) return 0;
      std::vector<unsigned char> answer = serve(request);
      request = std::vector<unsigned char>();
      answered = send_message(archiver, answer);
      answer = std::vector<unsigned char>();
      machine.give_back_free_memory();
    } catch (const std::bad_alloc&) {
      // Out of memory: this helper is done, and the archiver sees it end.
    }
    if (!answered) return 1;
  }
}

bool send_message(HelperConnection& connection, std::span<const unsigned char> bytes) {
  unsigned char length[8];
  store_le(length, sizeof length, bytes.size());
  return connection.send(length) && connection.send(bytes);
}

bool receive_message(HelperConnection& connection, std::vector<unsigned char>& bytes) {
  unsigned char length[8];
  if (!connection.receive(length)) return false;
  bytes.resize(load_le(length, sizeof length));
  return connection.receive(bytes);
}

}  // namespace tolvare

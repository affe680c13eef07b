// The messages between the archiver and a helper, and the helper's serve
// loop, over connections held in memory: no process is started.
#include "helper_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace tolvare {
namespace {

using Bytes = std::vector<unsigned char>;

// A message as it goes over a connection.
Bytes framed(const std::string& text) {
  // The length goes first, as eight bytes with the lowest first, then the text. "ab" becomes 2,
  // seven zeros, 'a', 'b': ten bytes; an empty text is still a message, of eight zeros.
  Bytes bytes(8, 0);
  std::uint64_t length = text.size();
  for (int i = 0; i < 8; ++i, length >>= 8) bytes[i] = static_cast<unsigned char>(length & 0xff);
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

// `bytes` without its last byte.
Bytes cut(Bytes bytes) {
  // Needs at least one byte to drop; a framed message has eight or more.
  bytes.pop_back();
  return bytes;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A connection whose other side sent `incoming` and then ended, and that
// takes `room` bytes of sends before its other side is gone.
class Scripted : public StartedHelper {
 public:
  explicit Scripted(Bytes incoming, std::size_t room = SIZE_MAX)
      : incoming_(std::move(incoming)), room_(room) {}
  SystemResult send(std::span<const unsigned char> bytes) override {
    ++sends;
    // All or nothing: a send larger than the room left takes no bytes and leaves the room as it
    // was, though it still counts in `sends`.
    if (bytes.size() > room_) return SystemError{EPIPE};
    room_ -= bytes.size();
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    return SystemResult::success();
  }
  SystemResult receive(std::span<unsigned char> bytes) override {
    ++receives;
    // `at_` moves on only after this check, so it never passes the end and the subtraction cannot
    // wrap. With {3, 0, 0} incoming, a receive of eight bytes fails and uses up none of them.
    if (incoming_.size() - at_ < bytes.size()) return SystemError{EPIPE};
    std::copy_n(incoming_.begin() + static_cast<std::ptrdiff_t>(at_), bytes.size(), bytes.begin());
    at_ += bytes.size();
    return SystemResult::success();
  }

  Bytes sent;
  int sends = 0;
  int receives = 0;

 private:
  Bytes incoming_;
  std::size_t at_ = 0;
  std::size_t room_;
};

class CountingMachine : public Machine {
 public:
  std::thread start(std::function<void()> body) override { return std::thread(std::move(body)); }
  unsigned usable_cores() override { return 1; }
  void give_back_free_memory() override { ++given_back; }
  int given_back = 0;
};

HelperProcess::Serve upper_case() {
  return [](std::span<const unsigned char> request) {
    Bytes answer(request.begin(), request.end());
    // The bytes are unsigned, as toupper needs: a negative value other than EOF would be
    // undefined.
    for (unsigned char& c : answer) c = static_cast<unsigned char>(std::toupper(c));
    return answer;
  };
}

TEST(HelperProcess, TheHelperAnswersEachRequestUntilTheArchiverEndsOrAnAnswerCannotGo) {
  struct Case {
    const char* name;
    Bytes requests;
    std::size_t room;
    int status;
    Bytes answers;
    int given_back;
  };
  // Framed "AB" is ten bytes. Room for 4 cannot hold even the length, and room for 9 lacks one
  // byte of the whole, so the answer fails whether it goes in one send or several. Memory is given
  // back once for each request served, even when its answer cannot go, but not for one cut short.
  const Case cases[] = {
      {"two requests, then the end", joined({framed("ab"), framed("")}), SIZE_MAX, 0,
       joined({framed("AB"), framed("")}), 2},
      {"no request at all", {}, SIZE_MAX, 0, {}, 0},
      {"a request cut short is the end", joined({framed("ab"), cut(framed("xyz"))}), SIZE_MAX, 0,
       framed("AB"), 1},
      {"a length cut short is the end", Bytes{3, 0, 0}, SIZE_MAX, 0, {}, 0},
      {"the archiver has gone before the answer", framed("ab"), 4, 1, {}, 1},
      {"the archiver has gone during the answer", framed("ab"), 9, 1, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted archiver(c.requests, c.room);
    CountingMachine machine;
    EXPECT_EQ(serve_requests(archiver, upper_case(), machine), c.status);
    // After a failed answer, part of it may already be in `sent`, such as the eight length bytes
    // under a room of 9, so only runs that end well are compared.
    if (c.status == 0) {
      EXPECT_EQ(archiver.sent, c.answers);
    }
    EXPECT_EQ(machine.given_back, c.given_back);
  }
}

TEST(HelperProcess, AHelperWithoutMemoryForItsWorkEnds) {
  Scripted archiver(joined({framed("ab"), framed("cd")}));
  CountingMachine machine;
  int served = 0;
  // The return type is spelled out because the body only throws: it would otherwise be deduced as
  // void, which does not fit Serve.
  const HelperProcess::Serve failing = [&served](std::span<const unsigned char>) -> Bytes {
    ++served;
    throw std::bad_alloc();
  };
  EXPECT_EQ(serve_requests(archiver, failing, machine), 1);
  // The second request was there to be read, so a count of one shows that the loop ended at the
  // first failure.
  EXPECT_EQ(served, 1);
  EXPECT_TRUE(archiver.sent.empty());
}

TEST(HelperProcess, AnAnswerThatDoesNotComeWholeEndsTheHelperForGood) {
  struct Case {
    const char* name;
    Bytes answers;
    std::size_t room;
    bool first;
  };
  // In the last case both answers are whole, so only the send can fail: 3 bytes of room are fewer
  // than the length takes.
  const Case cases[] = {
      {"whole answers", joined({framed("one"), framed("two")}), SIZE_MAX, true},
      {"half an answer", cut(framed("one")), SIZE_MAX, false},
      {"no answer", {}, SIZE_MAX, false},
      {"the request cannot go", joined({framed("one"), framed("two")}), 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = std::make_unique<Scripted>(c.answers, c.room);
    // Taken before the move, which hands over the pointer and leaves the object where it is. The
    // helper owns it from then on, so the counts read below rely on the helper keeping it after a
    // failed ask.
    Scripted& archiver_end = *connection;
    HelperProcess helper(std::move(connection));
    const Result<SystemError, Bytes> first = helper.ask(Bytes{'r'});
    ASSERT_EQ(first.succeeded(), c.first);
    if (c.first) {
      EXPECT_EQ(first.value(), (Bytes{'o', 'n', 'e'}));
      // Compared before the second ask, since `sent` gathers the bytes of every request.
      EXPECT_EQ(archiver_end.sent, framed("r"));
      const Result<SystemError, Bytes> second = helper.ask(Bytes{'s'});
      ASSERT_TRUE(second.succeeded());
      EXPECT_EQ(second.value(), (Bytes{'t', 'w', 'o'}));
      continue;
    }
    // Ended: later asks touch the connection no more.
    const int sends = archiver_end.sends, receives = archiver_end.receives;
    EXPECT_TRUE(helper.ask(Bytes{'s'}).failed());
    EXPECT_EQ(archiver_end.sends, sends);
    EXPECT_EQ(archiver_end.receives, receives);
  }
}

TEST(HelperProcess, ASeamWithoutHelpersGivesNone) {
  HelperProcesses none;
  CountingMachine machine;
  // A null pointer tells the caller at the start that there is no helper, before anything is asked
  // of one.
  EXPECT_EQ(HelperProcess::start(none, machine, upper_case()), nullptr);
}

}  // namespace
}  // namespace tolvare

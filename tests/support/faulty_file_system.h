// The real file system with chosen calls made to fail, for the tests of
// what a failing system call becomes. It also keeps account of what the
// real side did: the calls of each kind, the bytes the system took, and the
// handles still open, so that a test can tell what reached the disk and
// whether every handle was released.
#pragma once

#include <algorithm>
#include <climits>
#include <set>
#include <vector>

#include "fault_schedule.h"
#include "posix_file_system.h"

namespace tolvare::testing {

class FaultyFileSystem : public PosixFileSystem {
 public:
  enum class Call { kOpenForReading, kOpenExisting, kCreate, kRead, kWrite, kTruncate, kClose };

  struct Fault {
    Call call;
    int error = 0;          // the errno given; 0 for a write that just takes fewer bytes
    int from = 1;           // the first call of its kind (counting from 1) that fails
    int until = INT_MAX;    // the last one
    std::size_t takes = 0;  // a failing write still takes this many bytes
  };

  explicit FaultyFileSystem(std::vector<Fault> faults = {}) : schedule_(std::move(faults)) {}

  int calls(Call call) const { return schedule_.calls(call); }
  // The bytes that writes put on the disk, failing ones included.
  std::size_t bytes_written() const { return bytes_written_; }
  std::size_t open_handles() const { return open_.size(); }

  int open_for_reading(const std::string& path, Handle& handle) override {
    if (const Fault* fault = next(Call::kOpenForReading)) return fault->error;
    int error = PosixFileSystem::open_for_reading(path, handle);
    if (error == 0) open_.insert(handle);
    return error;
  }
  int open_existing_for_writing(const std::string& path, Handle& handle) override {
    if (const Fault* fault = next(Call::kOpenExisting)) return fault->error;
    int error = PosixFileSystem::open_existing_for_writing(path, handle);
    if (error == 0) open_.insert(handle);
    return error;
  }
  int create(const std::string& path) override {
    if (const Fault* fault = next(Call::kCreate)) return fault->error;
    return PosixFileSystem::create(path);
  }
  int read(Handle handle, char* buffer, std::size_t size, std::size_t& got) override {
    if (const Fault* fault = next(Call::kRead)) {
      got = 0;
      return fault->error;
    }
    return PosixFileSystem::read(handle, buffer, size, got);
  }
  int write(Handle handle, const char* bytes, std::size_t size, std::size_t& written) override {
    const Fault* fault = next(Call::kWrite);
    int error =
        PosixFileSystem::write(handle, bytes, fault ? std::min(fault->takes, size) : size, written);
    bytes_written_ += written;
    return fault ? fault->error : error;
  }
  int truncate(Handle handle) override {
    if (const Fault* fault = next(Call::kTruncate)) return fault->error;
    return PosixFileSystem::truncate(handle);
  }
  int close(Handle handle) override {
    const Fault* fault = next(Call::kClose);
    int error = PosixFileSystem::close(handle);  // the handle is released either way
    open_.erase(handle);
    return fault ? fault->error : error;
  }

 private:
  const Fault* next(Call call) { return schedule_.next(call); }

  FaultSchedule<Fault> schedule_;
  std::size_t bytes_written_ = 0;
  std::set<Handle> open_;
};

}  // namespace tolvare::testing

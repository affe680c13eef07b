// The real file system with chosen calls made to fail, for the tests of
// what a failing system call becomes.
#pragma once

#include <algorithm>
#include <climits>
#include <map>
#include <vector>

#include "file_system.h"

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

  explicit FaultyFileSystem(std::vector<Fault> faults = {}) : faults_(std::move(faults)) {}

  int calls(Call call) const {
    auto it = counts_.find(call);
    return it == counts_.end() ? 0 : it->second;
  }

  int open_for_reading(const std::string& path, Handle& handle) override {
    if (const Fault* fault = next(Call::kOpenForReading)) return fault->error;
    return PosixFileSystem::open_for_reading(path, handle);
  }
  int open_existing_for_writing(const std::string& path, Handle& handle) override {
    if (const Fault* fault = next(Call::kOpenExisting)) return fault->error;
    return PosixFileSystem::open_existing_for_writing(path, handle);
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
    if (const Fault* fault = next(Call::kWrite)) {
      PosixFileSystem::write(handle, bytes, std::min(fault->takes, size), written);
      return fault->error;
    }
    return PosixFileSystem::write(handle, bytes, size, written);
  }
  int truncate(Handle handle) override {
    if (const Fault* fault = next(Call::kTruncate)) return fault->error;
    return PosixFileSystem::truncate(handle);
  }
  int close(Handle handle) override {
    const Fault* fault = next(Call::kClose);
    int error = PosixFileSystem::close(handle);  // the handle is released either way
    return fault ? fault->error : error;
  }

 private:
  const Fault* next(Call call) {
    int n = ++counts_[call];
    for (const Fault& fault : faults_) {
      if (fault.call == call && n >= fault.from && n <= fault.until) return &fault;
    }
    return nullptr;
  }

  std::vector<Fault> faults_;
  std::map<Call, int> counts_;
};

}  // namespace tolvare::testing

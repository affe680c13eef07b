// Packing files' bytes (pack_entry) on worker threads, so that the files of
// one archive update are deflated on several cores at once.
//
// Bytes are given in file order and their packed entries taken in the same
// order, so what goes into the archive does not depend on the number of
// workers. The workers only compress: they read and open no file of the
// update, which stays the caller's. With one worker or none there are no
// threads; the bytes are packed on the caller's thread when taken. When
// the system refuses to start a thread (a process limit), the pool goes on
// with the workers it has, or with none; so it does when memory runs out
// in a worker (its compressor could not be had): that worker stops, and the
// bytes it had go to the workers left, or, once none is, are packed on the
// caller's thread. With a stream cache, the
// workers look the bytes up in it and store new streams there, through the
// cache's own calls of the seam, which may be made from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "entry_compression.h"
#include "thread_starter.h"

namespace tolvare {

// As many workers as `cores`, from 1 to 8: each worker has its own
// compressor (about 9 MB at the strongest level), and the reading and the
// writing, which stay on one thread, leave less to gain with more.
unsigned deflate_workers_for(unsigned cores);

class DeflatePool {
 public:
  DeflatePool(unsigned workers, ThreadStarter& starter, StreamCache* cache = nullptr);
  // Waits for the workers to finish what they have begun; bytes not yet
  // begun are dropped.
  ~DeflatePool();
  DeflatePool(const DeflatePool&) = delete;
  DeflatePool& operator=(const DeflatePool&) = delete;

  void give(std::vector<unsigned char> bytes);
  // The entry of the earliest bytes given and not yet taken; a stored one
  // carries the bytes given. What packing
  // them threw on the caller's thread (std::bad_alloc) is thrown here.
  PackedEntry take();

 private:
  struct Job {
    std::vector<unsigned char> bytes;
    PackedEntry packed;
    std::exception_ptr thrown;
    bool done = false;
    bool begun = false;  // by a worker that has not given it up
  };

  void work();
  void pack(Job& job, bool keep_bytes_on_failure = false);

  StreamCache* cache_;
  std::mutex mutex_;
  std::condition_variable given_;          // a job to begin, or the end
  std::condition_variable done_;           // a job finished
  std::deque<std::unique_ptr<Job>> jobs_;  // given and not yet taken
  std::size_t next_ = 0;                   // of jobs_: every one before it is begun
  bool ending_ = false;
  std::size_t working_ = 0;  // workers that have not stopped
  std::size_t idle_ = 0;     // of them, waiting for a job
  std::vector<std::thread> workers_;
};

}  // namespace tolvare

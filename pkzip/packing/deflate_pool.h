// Packing files' bytes (pack_entry) on worker threads (worker_pool.h), so
// that the files of one archive update are deflated on several cores at
// once.
//
// Bytes are given in file order and their packed entries taken in the same
// order, so what goes into the archive does not depend on the number of
// workers. The workers only compress: they read and open no file of the
// update, which stays the caller's. With one worker or none there are no
// threads; the bytes are packed on the caller's thread when taken. When
// the system refuses to start a thread (a process limit), the pool goes on
// with the workers it has, or with none; so it does when memory runs out
// in a worker: that worker frees its compressor and stops, and the bytes it
// had go to the workers left, or, once none is, are packed on the caller's
// thread. With a stream cache, the workers look the bytes up in it and
// store new streams there, through the cache's own calls of the seam,
// which may be made from any thread; bytes the cache holds a stream of are
// looked up and proved on the caller's thread as they are given, since a
// worker woken for a proof costs more than the proof.
//
// Under a memory limit the work that must be done comes first: what the
// caller needs to finish the update alone (a file read whole, packing it,
// the archive's directory) stays free. A worker starts only when memory
// then still leaves room for its compressor, its stack and what packing a
// file takes, and it takes its compressor before the next is started;
// bytes are read ahead only while memory leaves that room for the caller
// and for every worker (may_read_ahead). So how many workers run depends
// on the limit and the files' sizes, not on timing, and a limit that lets
// the caller do the work alone is never made too small by the workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "entry_compression.h"
#include "thread_starter.h"
#include "worker_pool.h"

namespace tolvare {

// As many workers as `cores`, from 1 to 8: each worker has its own
// compressor (about 9 MB at the strongest level), and the reading and the
// writing, which stay on one thread, leave less to gain with more.
unsigned deflate_workers_for(unsigned cores);
// The same, and no more than `bytes` of files to deflate can use: one for
// each kBytesPerWorker begun. Each worker costs the call some 1.2 ms of CPU
// on bulletins (measured on a call of 100 colour bulletins, 0.5 MB: 13.2 ms
// on the caller's thread alone, 16.7 ms with three workers): to start, to
// make and touch its compressor and its heap, to be woken for each file,
// and to contend with the others for the kernel's locks. A kBytesPerWorker
// takes one core some 12 ms at kFirstLevel, so a worker adds at most a
// tenth to the CPU it saves wall time on. A board's few small files are
// deflated on the caller's thread, with no thread started.
inline constexpr std::uint64_t kBytesPerWorker = 1u << 20;
unsigned deflate_workers_for(unsigned cores, std::uint64_t bytes);

class DeflatePool {
 public:
  // `largest`: the size of the largest file whose bytes will be given.
  DeflatePool(unsigned workers, std::uint64_t largest, ThreadStarter& starter,
              StreamStore* cache = nullptr);
  // Waits for the workers to finish what they have begun; bytes not yet
  // begun are dropped.
  ~DeflatePool() = default;
  DeflatePool(const DeflatePool&) = delete;
  DeflatePool& operator=(const DeflatePool&) = delete;

  void give(std::vector<unsigned char> bytes);
  // The entry of the earliest bytes given and not yet taken; a stored one
  // carries the bytes given. What packing them threw is thrown here (but
  // std::bad_alloc on a worker, which stops that worker instead).
  PackedEntry take();
  // Whether `size` more bytes may be read ahead and given now: memory then
  // still leaves room for every worker to pack a file and for the caller
  // to go on alone, its compressor included when it must pack.
  bool may_read_ahead(std::uint64_t size);
  // How many workers have their compressors and have not stopped; none
  // before the first bytes that must be deflated are given.
  std::size_t workers();

 private:
  struct Job {
    std::vector<unsigned char> bytes;
    std::optional<ContentKey> key;  // made once, where the cache was asked
    PackedEntry packed;
    std::exception_ptr thrown;
  };
  struct Given {
    std::unique_ptr<Job> job;
    std::shared_ptr<WorkerPool::Ticket> ticket;
  };

  WorkerPool::Plan plan() const;
  // The workers, started when first asked for.
  WorkerPool& pool();
  void work(WorkerPool::Seat& seat);
  WorkerPool::Outcome pack(Job& job, std::size_t worker);
  // What the caller may need to finish alone, and each packer on top.
  std::uint64_t caller_memory() const;
  std::uint64_t packing_memory() const;

  ThreadStarter& starter_;
  unsigned workers_;
  std::uint64_t largest_;
  StreamStore* cache_;
  ThreadCompressor caller_compressor_;  // the caller's, made when it packs
  std::deque<Given> given_;             // given and not yet taken
  std::optional<WorkerPool> pool_;      // ended before what it works on
};

}  // namespace tolvare

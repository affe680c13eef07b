// One update of an archive, under the lock that pkzip holds on it for the
// whole run.
//
// The old archive is read strictly (zip_reader.h), so a damaged one is
// refused before anything is written. The new archive goes to a temporary
// file beside it: first the old archive's preamble and every old entry that
// no new file replaces, copied raw in their order; then the new files in the
// order given, each written as soon as its bytes are packed; then the comment
// (the new one, else the old as readers read it: bytes after the end record's
// comment are not kept) and the central directory. An old entry is matched by
// the name readers show for it (its UTF-8 name where flag bit 11 or a valid
// Unicode Path field gives one, else its CP437 name, zip_entry_names.h),
// ASCII case ignored. commit() forces the new archive onto the disk and
// renames it over the old one, which keeps its permissions; until then
// nothing but the temporary file has changed, and a failure, or dropping the
// object, removes that.
//
// A file up to the whole-file limit is read whole, ahead of its turn, and
// packed (entry_compression.h) by the deflate pool's workers; files read and
// not yet written hold at most kReadAheadBudget bytes (or one file, when it
// is larger), so memory stays bounded whatever the number of files. A larger
// file is deflated by zlib in pieces when its turn comes and its local header
// completed afterwards; it is read a second time, to be stored, only when
// deflate does not shrink it. No file is deflated twice.
//
// With the stream cache (stream_cache.h), each file read whole goes in with
// its cached stream when the cache holds one that proves itself, and new
// streams go into the cache; once the new archive is in its place,
// perfect_streams() spends a budget of CPU that follows the bytes added on
// making cached streams smaller for later runs (stream_perfecting.h),
// reading the files it perfects again. No failure of the cache ever fails the
// update.
//
// A file that cannot be opened or read is left out with a warning, and the
// others still go in. Names go in as to_entry_name gives them (cp437.h), with
// no UTF-8 flag and no extra field.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archiver_system.h"
#include "cpu_clock.h"
#include "file_selection.h"
#include "pkzip_status.h"
#include "stream_cache.h"
#include "stream_perfecting.h"
#include "zip_reader.h"

namespace tolvare {

inline constexpr std::uint64_t kWholeFileLimit = 4u << 20;
// Enough read ahead to keep the workers busy with files up to the
// whole-file limit.
inline constexpr std::uint64_t kReadAheadBudget = 16u << 20;

// The archive as a run holds it: open and locked, from before its first
// byte is read until after the new one is in its place.
struct LockedArchive {
  std::string path;  // the file itself: a symbolic link's final target
  int fd = -1;
  FileFacts facts;  // of the open file
};

class ArchiveUpdate {
 public:
  // `clock` tells what perfecting spends of its budget.
  ArchiveUpdate(ArchiverSystem system, CpuClock& clock, const LockedArchive& archive,
                std::uint64_t whole_file_limit, unsigned deflate_workers);
  ~ArchiveUpdate();
  ArchiveUpdate(const ArchiveUpdate&) = delete;
  ArchiveUpdate& operator=(const ArchiveUpdate&) = delete;

  // Reads the old archive's structure; an empty file is no archive yet.
  PkzipResult read_old();
  // The new comment: any bytes, up to 65,535 of them.
  void set_comment(std::string comment);

  // Writes the new archive with `files` in it. `report` gets the line that
  // tells what became of each file once it is in; `warn` the message for a
  // file left out, or one whose name had to change.
  using Line = std::function<void(const std::string& line)>;
  PkzipResult write(const std::vector<ChosenFile>& files, const Line& report, const Line& warn);
  // How many of the files went in, and how many were left out.
  std::size_t added() const { return added_; }
  std::size_t left_out() const { return left_out_; }

  // Puts the new archive in its place. A failure after the rename (the
  // directory cannot be forced onto the disk) leaves committed() true.
  PkzipResult commit();
  bool committed() const { return committed_; }
  // After commit(): perfects cached streams within the run's budget, puts
  // the run's pack of streams in place and keeps the cache within its
  // bound. Nothing it meets is reported.
  void perfect_streams();

 private:
  class Writing;

  PkzipResult begin_writing();
  // What a failure of the ZIP container makes of the run.
  PkzipFailure zip_failure(const ZipError& error) const;
  void abandon();

  ArchiverSystem system_;
  ArchiveFiles& files_;
  CpuClock& clock_;
  const LockedArchive& archive_;
  std::uint64_t whole_file_limit_;
  unsigned deflate_workers_;
  ZipArchive old_;
  std::optional<std::string> comment_;
  std::string temporary_;
  int output_ = -1;
  std::uint64_t written_ = 0;
  std::size_t added_ = 0;
  std::uint64_t packed_bytes_ = 0;    // of the files added
  std::uint64_t packed_streams_ = 0;  // of their entries
  std::size_t left_out_ = 0;
  bool committed_ = false;
  std::unique_ptr<StreamCache> cache_;
  std::vector<PerfectingCandidate> candidates_;
  bool found_earlier_ = false;  // a stream an earlier call perfected
};

}  // namespace tolvare

// One update of an archive: open it (or start a new one), replace or add
// entries, set the comment, and commit the new archive in one step.
//
// Entries go in under their names as given, found in the old archive with
// case ignored (libzip's own lookup heeds case): a match is deleted and
// the file added as a new entry, so nothing of the old entry (its extra
// fields, attributes, comment) survives. Names go in as to_entry_name
// gives them (see cp437.h), with no UTF-8 flag and no extra field.
//
// A file up to `whole_file_limit` bytes is read whole and deflated to decide
// between deflate and store; its deflate stream is kept for the commit while
// the kept streams stay within `kept_stream_budget`, else the file is read and
// deflated again when libzip writes it. A larger one is
// measured in pieces with zlib and then deflated (or stored) by libzip in a
// stream, so memory stays bounded whatever the files.
//
// The files are read in order on the calling thread, ahead of their turn,
// and `deflate_workers` threads deflate them meanwhile (see deflate_pool.h);
// they go into the archive in order, so it is the same whatever the number
// of workers. Memory for that stays bounded too: files read and not yet
// added hold at most kReadAheadBudget bytes (or one file, when it is
// larger), each with at most as many bytes of deflate stream; on top of
// that come the kept streams, within their budget, and one compressor per
// worker (libdeflate's strongest level allocates about 9 MB).
//
// Until commit succeeds nothing on disk has changed; a failure at any step,
// or dropping the object, leaves the old archive as it was.
#pragma once

#include <zip.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive_replacement.h"
#include "archiver_files.h"
#include "deflate_pool.h"
#include "file_failure.h"
#include "file_selection.h"
#include "pkzip_status.h"

namespace tolvare {

inline constexpr std::uint64_t kWholeFileLimit = 4u << 20;
// Deflating at the strongest level is most of an update's time: doing it
// once per file halves that, for at most this much memory.
inline constexpr std::uint64_t kKeptStreamBudget = 4u << 20;
// Enough read ahead to keep the workers busy with files up to the
// whole-file limit.
inline constexpr std::uint64_t kReadAheadBudget = 16u << 20;

class ArchiveUpdate {
 public:
  // `existing`: the old archive's facts, or none when there is none yet.
  ArchiveUpdate(ArchiverFiles& files, std::string path, std::optional<FileFacts> existing,
                std::uint64_t whole_file_limit = kWholeFileLimit,
                std::uint64_t kept_stream_budget = kKeptStreamBudget,
                unsigned deflate_workers = default_deflate_workers());
  ~ArchiveUpdate();
  ArchiveUpdate(const ArchiveUpdate&) = delete;
  ArchiveUpdate& operator=(const ArchiveUpdate&) = delete;

  std::optional<PkzipFailure> open();
  // The new comment; any bytes, up to 65,535 of them.
  std::optional<PkzipFailure> set_comment(const std::string& comment);
  // Adds the files in order, each one replacing the entry of its name; the
  // first failure ends it. Once a file is in, `added` receives the line that
  // tells what became of it and the message when its name had to change
  // (see to_entry_name), else an empty one.
  using Added = std::function<void(const std::string& report, const std::string& warning)>;
  std::optional<PkzipFailure> add(const std::vector<ChosenFile>& files, const Added& added);
  std::optional<PkzipFailure> commit();

 private:
  struct Reading;
  struct Packing;
  class ReadAhead;
  std::optional<PkzipFailure> decide(const ChosenFile& file, Reading& reading, DeflatePool& pool,
                                     Packing& packing);
  std::optional<PkzipFailure> add_one(const ChosenFile& file, Packing& packing, std::string& report,
                                      std::string& warning);
  std::optional<PkzipFailure> failure_from(const zip_error_t* error);

  ArchiverFiles& files_;
  std::string path_;
  std::uint64_t whole_file_limit_;
  std::uint64_t kept_stream_budget_;
  unsigned deflate_workers_;
  std::uint64_t kept_bytes_ = 0;  // of the deflate streams kept for the commit
  FailureNote failures_;
  ArchiveFile archive_;
  zip_t* zip_ = nullptr;
  // The entries of the archive by upper-cased name.
  std::unordered_map<std::string, std::vector<zip_uint64_t>> entries_;
};

}  // namespace tolvare

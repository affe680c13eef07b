#include "archive_update.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <set>

#include "cp437.h"
#include "deflate_pool.h"
#include "dos_time.h"
#include "entry_compression.h"
#include "pkzip_messages.h"
#include "temporary_names.h"
#include "zip_entry_names.h"
#include "zip_writer.h"

namespace tolvare {
namespace {

namespace messages = pkzip_messages;

constexpr std::size_t kPiece = 1 << 16;
// An entry this large might pass 4 GiB once deflated or while it grows.
constexpr std::uint64_t kMayNeedZip64 = std::numeric_limits<std::uint32_t>::max() / 2;

// How much smaller the entry is than the file, in whole percent.
std::uint64_t percent_saved(std::uint64_t size, std::uint64_t packed) {
  if (size == 0 || packed >= size) return 0;
  return (size - packed) * 100 / size;
}

// The old archive as the container reads it. Its reader takes the local
// headers one after the other, and the copy of the kept entries their
// bytes in the same order: both are served from a window of kWindow bytes
// read at once, so that an archive of thousands of small entries is read
// in a few large reads, not two or three small ones per entry. The file
// does not change while it is read (the run holds its lock).
class FileSource : public ByteSource {
 public:
  FileSource(ArchiveFiles& files, int fd, std::uint64_t size)
      : files_(files), fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Result<ZipError, std::size_t> read_at(std::uint64_t offset, void* buffer,
                                        std::size_t size) override {
    if (!in_window(offset)) {
      if (size >= kWindow) return read_through(offset, buffer, size);
      if (ZipResult filled = fill(offset); filled.failed()) return filled.error();
    }
    const std::size_t at = static_cast<std::size_t>(offset - window_at_);
    const std::size_t got = std::min(size, window_size_ - at);
    std::memcpy(buffer, window_.get() + at, got);
    return got;
  }

 private:
  static constexpr std::size_t kWindow = 1u << 20;

  bool in_window(std::uint64_t offset) const {
    return offset >= window_at_ && offset - window_at_ < window_size_;
  }
  Result<ZipError, std::size_t> read_through(std::uint64_t offset, void* buffer, std::size_t size) {
    const Result<SystemError, std::size_t> read = files_.read_at(fd_, offset, buffer, size);
    if (read.failed()) return ZipError::read_failed(read.error().number);
    return read.value();
  }
  // The window at `offset`: as much of kWindow, and of the file, as one
  // read gives; empty at the end of the file. Its memory is not cleared
  // first, so that only the pages read into are touched.
  ZipResult fill(std::uint64_t offset) {
    if (!window_) window_.reset(new unsigned char[kWindow]);
    const std::size_t want =
        offset < size_ ? static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size_ - offset))
                       : kWindow;
    const Result<ZipError, std::size_t> read = read_through(offset, window_.get(), want);
    window_size_ = read.succeeded() ? read.value() : 0;
    window_at_ = offset;
    if (read.failed()) return read.error();
    return ZipResult::success();
  }

  ArchiveFiles& files_;
  int fd_;
  std::uint64_t size_;
  std::unique_ptr<unsigned char[]> window_;
  std::size_t window_size_ = 0;
  std::uint64_t window_at_ = 0;
};

// Whether a write failed for want of room on the disk or in the user's quota.
bool out_of_room(const SystemResult& written) {
  if (written.succeeded()) return false;
  const int error = written.error().number;
#ifdef EDQUOT
  if (error == EDQUOT) return true;
#endif
  return error == ENOSPC;
}

// The new archive. The writer writes it from its start to its end, but for
// each new entry's local header, written again once the entry's sizes are
// known: the bytes gather in a buffer of kBuffer bytes, where a header
// still in it is completed in place, and go to the file in large writes.
// A write's failure shows at the write that flushes, or at flush(). The
// stream cache may share the archive's disk: a write that finds the disk
// full first has the cache give up the pack this call is writing (the
// cache is a help, the archive the job), and is then made again.
class FileSink : public ByteSink {
 public:
  FileSink(ArchiveFiles& files, int fd, const std::unique_ptr<StreamCache>& cache)
      : files_(files), fd_(fd), cache_(cache) {}
  ZipResult write_at(std::uint64_t offset, const void* data, std::size_t size) override {
    const std::uint64_t end = buffer_at_ + held_;
    const bool joins = offset >= buffer_at_ && offset <= end;
    if (!joins || offset - buffer_at_ + size > kBuffer) {
      if (ZipResult flushed = flush(); flushed.failed()) return flushed;
      buffer_at_ = offset;
      if (size >= kBuffer) {
        buffer_at_ = offset + size;
        return write_out(offset, data, size);
      }
    }
    // Not cleared first: only the pages written into are touched.
    if (!buffer_) buffer_.reset(new unsigned char[kBuffer]);
    const std::size_t at = static_cast<std::size_t>(offset - buffer_at_);
    std::memcpy(buffer_.get() + at, data, size);
    held_ = std::max(held_, at + size);
    return ZipResult::success();
  }
  // Writes what the buffer holds.
  ZipResult flush() {
    if (held_ == 0) return ZipResult::success();
    ZipResult written = write_out(buffer_at_, buffer_.get(), held_);
    buffer_at_ += held_;
    held_ = 0;
    return written;
  }

 private:
  static constexpr std::size_t kBuffer = 1u << 20;

  ZipResult write_out(std::uint64_t offset, const void* data, std::size_t size) {
    SystemResult written = files_.write_at(fd_, offset, data, size);
    if (out_of_room(written) && cache_ && cache_->give_back_space()) {
      written = files_.write_at(fd_, offset, data, size);
    }
    if (written.failed()) return ZipError::write_failed(written.error().number);
    return ZipResult::success();
  }

  ArchiveFiles& files_;
  int fd_;
  const std::unique_ptr<StreamCache>& cache_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t held_ = 0;         // bytes of it to be written
  std::uint64_t buffer_at_ = 0;  // where the buffer's first byte goes
};

// A file open for reading, closed when it goes.
class OpenFile {
 public:
  explicit OpenFile(ArchiveFiles& files) : files_(files) {}
  ~OpenFile() {
    if (fd_ >= 0) static_cast<void>(files_.close(fd_));  // read only: nothing to lose
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Opens the chosen file. In a directory that others may write in it
  // must still be the file chosen, whose entry the shared-host rule judged:
  // one put in its place since (a link to a secret) is not read.
  PkzipResult open(const ChosenFile& chosen) {
    const Result<SystemError, int> opened = files_.open_for_reading(chosen.path);
    if (opened.failed()) {
      return file_failure(chosen.path, messages::kCannotOpen, opened.error().number);
    }
    fd_ = opened.value();
    if (!chosen.in_shared_directory) return PkzipResult::success();
    const Result<SystemError, FileFacts> facts = files_.facts_of(fd_);
    if (facts.failed())
      return file_failure(chosen.path, messages::kCannotOpen, facts.error().number);
    const FileFacts& now = facts.value();
    if (now.device != chosen.facts.device || now.number != chosen.facts.number) {
      return PkzipFailure{PkzipExit::kFileUnavailable, chosen.path + messages::kReplaced};
    }
    return PkzipResult::success();
  }
  // The whole file, to its end as it is now. `expected` is the size the
  // file had when chosen: a read that gives exactly that much and no more
  // has met the end, with no read to confirm it.
  Result<SystemError, std::vector<unsigned char>> read_whole(std::uint64_t expected) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(expected) + 1);
    for (std::size_t offset = 0;;) {
      if (offset == bytes.size()) bytes.resize(bytes.size() * 2);
      const std::size_t want = bytes.size() - offset;
      const Result<SystemError, std::size_t> read =
          files_.read_at(fd_, offset, bytes.data() + offset, want);
      if (read.failed()) return read.error();
      const std::size_t got = read.value();
      offset += got;
      if (got == 0 || (offset == expected && got < want)) {
        bytes.resize(offset);
        return bytes;
      }
    }
  }

  // Reads the file in pieces from its start, to its end as it is now.
  template <typename Take>
  SystemResult read_pieces(Take take) {
    std::vector<unsigned char> piece(kPiece);
    for (std::uint64_t offset = 0;;) {
      const Result<SystemError, std::size_t> read =
          files_.read_at(fd_, offset, piece.data(), piece.size());
      if (read.failed()) return read.error();
      if (read.value() == 0) return SystemResult::success();
      take(std::span<const unsigned char>(piece.data(), read.value()));
      offset += read.value();
    }
  }

 private:
  ArchiveFiles& files_;
  int fd_ = -1;
};

Result<PkzipFailure, std::vector<unsigned char>> read_whole(ArchiveFiles& files,
                                                            const ChosenFile& chosen) {
  OpenFile file(files);
  if (PkzipResult opened = file.open(chosen); opened.failed()) return opened.error();
  Result<SystemError, std::vector<unsigned char>> read = file.read_whole(chosen.facts.size);
  if (read.failed()) return file_failure(chosen.path, messages::kCannotRead, read.error().number);
  return std::move(read).value();
}

// zlib's raw deflate at its strongest level, fed in pieces; the stream
// comes out in pieces too.
class StreamDeflater {
 public:
  StreamDeflater() {
    if (deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~StreamDeflater() { deflateEnd(&stream_); }
  StreamDeflater(const StreamDeflater&) = delete;
  StreamDeflater& operator=(const StreamDeflater&) = delete;

  template <typename Out>
  void feed(std::span<const unsigned char> bytes, bool last, Out out) {
    stream_.next_in = const_cast<unsigned char*>(bytes.data());
    stream_.avail_in = static_cast<uInt>(bytes.size());
    std::array<unsigned char, kPiece> buffer;
    do {
      stream_.next_out = buffer.data();
      stream_.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream_, last ? Z_FINISH : Z_NO_FLUSH);
      out(std::span<const unsigned char>(buffer.data(), buffer.size() - stream_.avail_out));
    } while (stream_.avail_out == 0 || (last && stream_.avail_in > 0));
  }

 private:
  z_stream stream_ = {};
};

// The deciding read of one file, done ahead of its turn.
struct Reading {
  PkzipResult read = PkzipResult::success();  // fails when the file is left out
  bool whole = false;                         // read whole, and its bytes given to the pool
  std::uint64_t size = 0;                     // of what was read
};

// Reads the files in order, as far ahead as kReadAheadBudget lets, giving
// the bytes of each one read whole to the pool. A file over the whole-file
// limit is not read ahead: it is streamed at its turn, and nothing past it
// is read before then.
class ReadAhead {
 public:
  ReadAhead(ArchiveFiles& files, const std::vector<ChosenFile>& chosen,
            std::uint64_t whole_file_limit, DeflatePool& pool)
      : files_(files), chosen_(chosen), whole_file_limit_(whole_file_limit), pool_(pool) {}

  Reading next() {
    while (next_ < chosen_.size() && fits(chosen_[next_]) && read(chosen_[next_])) ++next_;
    if (read_.empty()) {
      ++next_;  // a large file, streamed by the caller
      return Reading{};
    }
    Reading reading = std::move(read_.front());
    read_.pop_front();
    held_ -= reading.whole ? reading.size : 0;
    return reading;
  }

 private:
  bool large(const ChosenFile& file) const { return file.facts.size > whole_file_limit_; }
  bool fits(const ChosenFile& file) const {
    if (large(file)) return false;
    return read_.empty() ||
           (held_ + file.facts.size <= kReadAheadBudget && pool_.may_read_ahead(file.facts.size));
  }

  // False when memory runs out with files read and not yet handed out:
  // once they are written and their memory is free, this one is read again.
  bool read(const ChosenFile& file) {
    try {
      Reading reading;
      Result<PkzipFailure, std::vector<unsigned char>> bytes = read_whole(files_, file);
      reading.whole = bytes.succeeded();
      if (bytes.failed()) reading.read = bytes.error();
      reading.size = reading.whole ? bytes.value().size() : 0;
      read_.push_back(std::move(reading));
      if (read_.back().whole) {
        try {
          pool_.give(std::move(bytes).value());
        } catch (const std::bad_alloc&) {
          read_.pop_back();
          throw;
        }
        held_ += read_.back().size;
      }
    } catch (const std::bad_alloc&) {
      if (read_.empty()) throw;
      return false;
    }
    return true;
  }

  ArchiveFiles& files_;
  const std::vector<ChosenFile>& chosen_;
  std::uint64_t whole_file_limit_;
  DeflatePool& pool_;
  std::deque<Reading> read_;  // read, and not yet handed out
  std::size_t next_ = 0;      // the next of chosen_ to read
  std::uint64_t held_ = 0;    // bytes of read_ in the pool
};

}  // namespace

// The new files going into the archive, one after the other.
class ArchiveUpdate::Writing {
 public:
  Writing(ArchiveUpdate& update, ZipWriter& writer, std::set<std::string> old_names)
      : update_(update), writer_(writer), old_names_(std::move(old_names)) {}

  PkzipResult write(const std::vector<ChosenFile>& files, const Line& report, const Line& warn) {
    std::uint64_t whole = 0, largest = 0, bytes = 0;
    for (const ChosenFile& file : files) {
      if (file.facts.size > update_.whole_file_limit_) continue;
      ++whole;
      largest = std::max(largest, file.facts.size);
      bytes += file.facts.size;
    }
    if (whole > 0)
      update_.cache_ = StreamCache::open(update_.system_.cache, update_.system_.environment);
    const unsigned workers =
        update_.deflate_workers_ != 0
            ? static_cast<unsigned>(std::min<std::uint64_t>(update_.deflate_workers_, whole))
            : deflate_workers_for(update_.system_.machine.usable_cores(), bytes);
    DeflatePool pool(workers, largest, update_.system_.machine, update_.cache_.get());
    ReadAhead ahead(update_.files_, files, update_.whole_file_limit_, pool);
    for (const ChosenFile& file : files) {
      // Neither read whole nor failed: a large file, streamed now.
      const Reading reading = ahead.next();
      Added added;
      added.taken = reading.read;
      if (added.taken.succeeded()) {
        const EntryName name = to_entry_name(file.name);
        if (name.changed) warn(file.path + messages::kRenamed + name.cp437 + messages::kRenamedWhy);
        added = reading.whole ? add_packed(file, name.cp437, pool.take(), reading.size)
                              : add_streamed(file, name.cp437);
        if (added.archive.failed()) return added.archive;
        if (added.taken.succeeded()) report(line_for(file, name.cp437, added.written));
      }
      if (added.taken.failed()) {
        warn(added.taken.error().message);
        ++update_.left_out_;
      } else {
        ++update_.added_;
        update_.packed_bytes_ += added.written.size;
        update_.packed_streams_ += added.written.packed;
      }
    }
    return PkzipResult::success();
  }

 private:
  struct Written {
    bool deflated = false;
    std::uint64_t size = 0;
    std::uint64_t packed = 0;
  };

  // What became of one file. `archive` fails when the new archive itself
  // does, which ends the run; else `taken` fails when the file could not
  // be opened or read, which leaves it out with a warning; else the file
  // went in as `written` says.
  struct Added {
    PkzipResult archive = PkzipResult::success();
    PkzipResult taken = PkzipResult::success();
    Written written;
  };

  static Added archive_failed(PkzipResult failure) {
    Added added;
    added.archive = std::move(failure);
    return added;
  }

  static Added left_out(PkzipFailure why) {
    Added added;
    added.taken = std::move(why);
    return added;
  }

  NewEntry entry_for(const ChosenFile& file, const std::string& name, bool deflated,
                     std::uint64_t size) const {
    const DosTime time = to_dos_time(file.facts.mtime());
    NewEntry entry;
    entry.name = name;
    entry.method = deflated ? zip::kMethodDeflated : zip::kMethodStored;
    entry.dos_time = time.time;
    entry.dos_date = time.date;
    entry.may_need_zip64 = size >= kMayNeedZip64;
    return entry;
  }

  Added add_packed(const ChosenFile& file, const std::string& name, PackedEntry packed,
                   std::uint64_t size) {
    Added added;
    Written& written = added.written;
    written.deflated = packed.method == EntryMethod::kDeflated;
    // Cached content may be perfected after the archive, new content too
    // (perfect_streams() says when).
    if (packed.cached) {
      const PackedEntry::Cached& cached = *packed.cached;
      // A stream the call found perfected, an earlier call perfected.
      update_.found_earlier_ =
          update_.found_earlier_ || (cached.seen && cached.stage > kFreshStage);
      if (cached.stage < kPerfectStage) {
        update_.candidates_.push_back({file.path, cached.key, size, cached.stage, cached.saved,
                                       cached.seen, !written.deflated});
      }
    }
    const std::vector<unsigned char>& data = written.deflated ? packed.deflated : packed.stored;
    written.size = size;
    written.packed = data.size();
    if (ZipResult result = writer_.begin_entry(entry_for(file, name, written.deflated, size));
        result.failed()) {
      return archive_failed(update_.zip_failure(result.error()));
    }
    if (ZipResult result = writer_.write_data(data); result.failed()) {
      return archive_failed(update_.zip_failure(result.error()));
    }
    if (ZipResult result = writer_.end_entry(packed.crc, data.size(), size); result.failed()) {
      return archive_failed(update_.zip_failure(result.error()));
    }
    return added;
  }

  // A file over the whole-file limit: deflated in pieces as it is read, or
  // stored, read again, when that does not shrink it.
  Added add_streamed(const ChosenFile& file, const std::string& name) {
    Added added = stream(file, name, true);
    if (added.archive.failed() || added.taken.failed() ||
        added.written.packed < added.written.size) {
      return added;
    }
    writer_.abandon_entry();
    return stream(file, name, false);
  }

  Added stream(const ChosenFile& file, const std::string& name, bool deflated) {
    OpenFile input(update_.files_);
    if (PkzipResult opened = input.open(file); opened.failed()) return left_out(opened.error());
    if (ZipResult result = writer_.begin_entry(entry_for(file, name, deflated, file.facts.size));
        result.failed()) {
      return archive_failed(update_.zip_failure(result.error()));
    }
    Added added;
    Written& written = added.written;
    written = Written{deflated, 0, 0};
    std::uint32_t crc = 0;
    ZipResult data_written = ZipResult::success();
    const auto out = [&](std::span<const unsigned char> piece) {
      if (data_written.succeeded() && !piece.empty()) data_written = writer_.write_data(piece);
      written.packed += piece.size();
    };
    std::optional<StreamDeflater> deflater;
    if (deflated) deflater.emplace();
    const SystemResult read = input.read_pieces([&](std::span<const unsigned char> piece) {
      crc = libdeflate_crc32(crc, piece.data(), piece.size());
      written.size += piece.size();
      if (deflater) {
        deflater->feed(piece, false, out);
      } else {
        out(piece);
      }
    });
    if (read.failed()) {
      // Given up here, where it is known to have begun: straight after
      // the file before ended, abandon_entry would give up that one.
      writer_.abandon_entry();
      return left_out(file_failure(file.path, messages::kCannotRead, read.error().number));
    }
    if (deflater) deflater->feed({}, true, out);
    if (data_written.failed()) return archive_failed(update_.zip_failure(data_written.error()));
    if (ZipResult result = writer_.end_entry(crc, written.packed, written.size); result.failed()) {
      return archive_failed(update_.zip_failure(result.error()));
    }
    return added;
  }

  std::string line_for(const ChosenFile& file, const std::string& name,
                       const Written& written) const {
    const bool replacing = old_names_.count(new_entry_key(name)) != 0;
    return std::string(replacing ? messages::kReplacing : messages::kAdding) + file.name + "  " +
           (written.deflated ? messages::kDeflated : messages::kStored) +
           std::to_string(percent_saved(written.size, written.packed)) + "%";
  }

  ArchiveUpdate& update_;
  ZipWriter& writer_;
  std::set<std::string> old_names_;  // entry_name_key of each
};

ArchiveUpdate::ArchiveUpdate(ArchiverSystem system, CpuClock& clock, const LockedArchive& archive,
                             std::uint64_t whole_file_limit, unsigned deflate_workers)
    : system_(system),
      files_(system.files),
      clock_(clock),
      archive_(archive),
      whole_file_limit_(whole_file_limit),
      deflate_workers_(deflate_workers) {}

ArchiveUpdate::~ArchiveUpdate() { abandon(); }

PkzipResult ArchiveUpdate::read_old() {
  if (archive_.facts.size == 0) return PkzipResult::success();
  FileSource source(files_, archive_.fd, archive_.facts.size);
  Result<ZipError, ZipArchive> read = read_zip(source);
  if (read.failed()) return zip_failure(read.error());
  old_ = std::move(read).value();
  return PkzipResult::success();
}

void ArchiveUpdate::set_comment(std::string comment) { comment_ = std::move(comment); }

PkzipResult ArchiveUpdate::write(const std::vector<ChosenFile>& files, const Line& report,
                                 const Line& warn) {
  if (PkzipResult result = begin_writing(); result.failed()) return result;
  FileSink sink(files_, output_, cache_);
  ZipWriter writer(sink);
  FileSource old_file(files_, archive_.fd, archive_.facts.size);
  if (old_.preamble_length > 0) {
    if (ZipResult result = writer.copy_preamble(old_file, old_.preamble_length); result.failed()) {
      return zip_failure(result.error());
    }
  }
  // Old entries are matched by the names readers show for them, so that
  // a name another tool stored in UTF-8 is replaced like a CP437 one.
  std::set<std::string> new_names, old_names;
  for (const ChosenFile& file : files)
    new_names.insert(new_entry_key(to_entry_name(file.name).cp437));
  for (const ZipEntry& entry : old_.entries) {
    const std::string key = entry_name_key(entry.shown_name);
    old_names.insert(key);
    if (new_names.count(key) != 0) continue;
    if (ZipResult result = writer.copy_entry(entry, old_file); result.failed()) {
      return zip_failure(result.error());
    }
  }
  if (PkzipResult result = Writing(*this, writer, std::move(old_names)).write(files, report, warn);
      result.failed()) {
    return result;
  }
  if (ZipResult result = writer.finish(comment_.value_or(old_.comment)); result.failed()) {
    return zip_failure(result.error());
  }
  if (ZipResult flushed = sink.flush(); flushed.failed()) return zip_failure(flushed.error());
  written_ = writer.size();
  return PkzipResult::success();
}

PkzipResult ArchiveUpdate::begin_writing() {
  // `.NAME.` and six letters beside the archive, hidden where it is listed.
  const std::string prefix =
      path_in(directory_of(archive_.path), "." + leaf_of(archive_.path) + ".");
  Result<SystemError, TemporaryFile> created = create_under_free_name(
      prefix, [this](const std::string& path) { return files_.create_temporary(path); });
  if (created.failed()) {
    return file_failure(archive_.path, messages::kCannotCreate, created.error().number);
  }
  temporary_ = std::move(created.value().name);
  output_ = created.value().fd;
  return PkzipResult::success();
}

PkzipFailure ArchiveUpdate::zip_failure(const ZipError& error) const {
  switch (error.kind) {
    case ZipError::Kind::kRead:
      return file_failure(archive_.path, messages::kCannotRead, error.io_error);
    case ZipError::Kind::kWrite:
      return file_failure(archive_.path, messages::kCannotWrite, error.io_error);
    case ZipError::Kind::kDamaged:
      return PkzipFailure{PkzipExit::kDamagedArchive,
                          archive_.path + messages::kNotAZip + error.reason};
    case ZipError::Kind::kRefused:
      break;
  }
  return PkzipFailure{PkzipExit::kFailed, archive_.path + ": " + error.reason};
}

PkzipResult ArchiveUpdate::commit() {
  const auto failed = [this](const char* action, const SystemResult& result) {
    return file_failure(archive_.path, action, result.error().number);
  };
  // Entries given up on may have left bytes past the end.
  if (SystemResult cut = files_.truncate(output_, written_); cut.failed()) {
    return failed(messages::kCannotWrite, cut);
  }
  if (SystemResult set = files_.set_mode(output_, archive_.facts.mode); set.failed()) {
    return failed(messages::kCannotWrite, set);
  }
  if (SystemResult synced = files_.sync(output_); synced.failed()) {
    return failed(messages::kCannotWrite, synced);
  }
  const SystemResult closed = files_.close(output_);
  output_ = -1;
  if (closed.failed()) return failed(messages::kCannotWrite, closed);
  if (SystemResult renamed = files_.rename(temporary_, archive_.path); renamed.failed()) {
    return failed(messages::kCannotReplace, renamed);
  }
  temporary_.clear();
  committed_ = true;
  if (SystemResult synced = files_.sync_directory(archive_.path); synced.failed()) {
    return failed(messages::kCannotSyncDirectory, synced);
  }
  return PkzipResult::success();
}

namespace {

// Whether a first stream was found that an earlier call cached: one of
// content that no file of the call deflated itself, since a file with the
// same content as another of the call's finds the stream that one stored.
bool first_stream_found(const std::vector<PerfectingCandidate>& candidates) {
  std::set<ContentKey> deflated;
  for (const PerfectingCandidate& c : candidates) {
    if (!c.seen) deflated.insert(c.key);
  }
  return std::any_of(candidates.begin(), candidates.end(), [&](const PerfectingCandidate& c) {
    return c.seen && deflated.count(c.key) == 0;
  });
}

}  // namespace

void ArchiveUpdate::perfect_streams() {
  if (!cache_) return;
  // A call that found none of its files as an earlier call cached them is
  // a board's first night, or one whose every file changed: it only packs,
  // at no more than zip's own CPU. Any other perfects its new files too, so
  // that their strongest streams go in from the next night, not the one
  // after.
  if (!found_earlier_ && !first_stream_found(candidates_)) candidates_.clear();
  try {
    const unsigned workers = deflate_workers_ != 0
                                 ? deflate_workers_
                                 : deflate_workers_for(system_.machine.usable_cores());
    StreamPerfecting perfecting(system_, *cache_, clock_, workers,
                                perfecting_budget(packed_bytes_, packed_streams_));
    for (PerfectingCandidate& candidate : candidates_) perfecting.add(std::move(candidate));
    candidates_.clear();
    perfecting.run();
  } catch (const std::bad_alloc&) {
    // The archive is in its place; what was perfected so far is kept.
  }
  try {
    cache_->finish();
  } catch (const std::bad_alloc&) {
    // The cache is only left as it is.
  }
}

void ArchiveUpdate::abandon() {
  if (output_ >= 0) static_cast<void>(files_.close(output_));
  output_ = -1;
  if (!temporary_.empty()) static_cast<void>(files_.remove(temporary_));
  temporary_.clear();
}

}  // namespace tolvare

#include "archive_update.h"

#include <algorithm>
#include <deque>

#include "ascii.h"
#include "cp437.h"
#include "entry_compression.h"
#include "entry_source.h"

namespace tolvare {
namespace {

constexpr zip_uint32_t kZlibStrongest = 9;

// libzip's codes for an old archive that is no ZIP archive or is damaged.
constexpr int kDamageCodes[] = {
    ZIP_ER_NOZIP, ZIP_ER_INCONS,      ZIP_ER_MULTIDISK,   ZIP_ER_CRC,
    ZIP_ER_EOF,   ZIP_ER_COMPNOTSUPP, ZIP_ER_ENCRNOTSUPP, ZIP_ER_COMPRESSED_DATA};

// How much smaller the entry is than the file, in whole percent.
std::uint64_t percent_saved(std::uint64_t size, std::uint64_t packed) {
  if (size == 0 || packed >= size) return 0;
  return (size - packed) * 100 / size;
}

}  // namespace

// The deciding read of one file, done ahead of its turn.
struct ArchiveUpdate::Reading {
  FileRead read;
  bool whole = false;          // read whole, and its bytes given to the pool
  std::uint64_t size = 0;      // of what was read
  std::uint64_t deflated = 0;  // not whole: the size of zlib's stream
};

// Reads the files in order, as far ahead as kReadAheadBudget lets, giving
// the bytes of each one read whole to the pool; after a failed read it
// reads no further.
class ArchiveUpdate::ReadAhead {
 public:
  ReadAhead(ArchiverFiles& files, const std::vector<ChosenFile>& chosen,
            std::uint64_t whole_file_limit, DeflatePool& pool)
      : files_(files), chosen_(chosen), whole_file_limit_(whole_file_limit), pool_(pool) {}

  // The reading of the next file; its bytes, if any, are the pool's next.
  Reading next() {
    while (next_ < chosen_.size() && !stopped_ && (read_.empty() || fits(chosen_[next_]))) {
      read(chosen_[next_++]);
    }
    Reading reading = std::move(read_.front());
    read_.pop_front();
    held_ -= reading.whole ? reading.size : 0;
    return reading;
  }

 private:
  bool fits(const ChosenFile& file) const {
    return file.facts.size > whole_file_limit_ || held_ + file.facts.size <= kReadAheadBudget;
  }

  void read(const ChosenFile& file) {
    Reading reading;
    if (file.facts.size <= whole_file_limit_) {
      std::vector<unsigned char> bytes;
      reading.read = read_whole_file(files_, file.path, bytes);
      if (reading.read.error == 0) {
        reading.whole = true;
        reading.size = bytes.size();
        held_ += reading.size;
        pool_.give(std::move(bytes));
      }
    } else {
      reading.read = measure_deflated(files_, file.path, reading.size, reading.deflated);
    }
    stopped_ = reading.read.error != 0;
    read_.push_back(std::move(reading));
  }

  ArchiverFiles& files_;
  const std::vector<ChosenFile>& chosen_;
  std::uint64_t whole_file_limit_;
  DeflatePool& pool_;
  std::deque<Reading> read_;  // read, and not yet handed out
  std::size_t next_ = 0;      // the next of chosen_ to read
  std::uint64_t held_ = 0;    // bytes of read_ in the pool
  bool stopped_ = false;
};

struct ArchiveUpdate::Packing {
  EntryFile entry;
  EntryFeed feed = EntryFeed::kPlain;
  bool deflated = false;
  std::uint64_t packed_size = 0;
};

ArchiveUpdate::ArchiveUpdate(ArchiverFiles& files, std::string path,
                             std::optional<FileFacts> existing, std::uint64_t whole_file_limit,
                             std::uint64_t kept_stream_budget, unsigned deflate_workers)
    : files_(files),
      path_(std::move(path)),
      whole_file_limit_(whole_file_limit),
      kept_stream_budget_(kept_stream_budget),
      deflate_workers_(deflate_workers),
      archive_(files, failures_, path_, existing) {}

ArchiveUpdate::~ArchiveUpdate() {
  if (zip_ != nullptr) zip_discard(zip_);
}

std::optional<PkzipFailure> ArchiveUpdate::open() {
  zip_error_t error;
  zip_error_init(&error);
  std::optional<PkzipFailure> failure;
  zip_source_t* source = archive_.make_source(&error);
  if (source != nullptr) zip_ = zip_open_from_source(source, ZIP_CREATE | ZIP_CHECKCONS, &error);
  if (zip_ == nullptr) {
    if (source != nullptr) zip_source_free(source);
    failure = failure_from(&error);
  }
  zip_error_fini(&error);
  if (failure) return failure;

  const zip_int64_t count = zip_get_num_entries(zip_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    if (const char* name = zip_get_name(zip_, index, ZIP_FL_ENC_RAW)) {
      entries_[ascii_upper(name)].push_back(index);
    }
  }
  return std::nullopt;
}

std::optional<PkzipFailure> ArchiveUpdate::set_comment(const std::string& comment) {
  const std::string placeholder(comment.size(), 'x');
  if (zip_set_archive_comment(zip_, placeholder.data(),
                              static_cast<zip_uint16_t>(placeholder.size())) != 0) {
    return failure_from(zip_get_error(zip_));
  }
  archive_.write_comment_over(placeholder, comment);
  return std::nullopt;
}

std::optional<PkzipFailure> ArchiveUpdate::add(const std::vector<ChosenFile>& files,
                                               const Added& added) {
  const auto whole = std::count_if(files.begin(), files.end(), [this](const ChosenFile& file) {
    return file.facts.size <= whole_file_limit_;
  });
  DeflatePool pool(static_cast<unsigned>(std::min<std::int64_t>(deflate_workers_, whole)));
  ReadAhead ahead(files_, files, whole_file_limit_, pool);
  for (const ChosenFile& file : files) {
    Reading reading = ahead.next();
    Packing packing;
    if (std::optional<PkzipFailure> failure = decide(file, reading, pool, packing)) {
      return failure;
    }
    std::string report, warning;
    if (std::optional<PkzipFailure> failure = add_one(file, packing, report, warning)) {
      return failure;
    }
    added(report, warning);
  }
  return std::nullopt;
}

std::optional<PkzipFailure> ArchiveUpdate::decide(const ChosenFile& file, Reading& reading,
                                                  DeflatePool& pool, Packing& packing) {
  if (reading.read.error != 0) {
    return PkzipFailure{status_for_errno(reading.read.error),
                        file_message(file.path, reading.read.action, reading.read.error)};
  }
  packing.entry.path = file.path;
  packing.entry.facts = file.facts;
  packing.entry.facts.size = reading.size;
  if (reading.whole) {
    PackedEntry packed = pool.take();
    packing.deflated = packed.method == EntryMethod::kDeflated;
    packing.feed = packing.deflated ? EntryFeed::kPacked : EntryFeed::kPlain;
    packing.packed_size = packing.deflated ? packed.deflated.size() : reading.size;
    packing.entry.crc = packed.crc;
    packing.entry.deflated_size = packed.deflated.size();
    if (packing.deflated && kept_bytes_ + packed.deflated.size() <= kept_stream_budget_) {
      kept_bytes_ += packed.deflated.size();
      packing.entry.stream = std::move(packed.deflated);
    }
  } else {
    packing.feed = EntryFeed::kPlain;
    packing.deflated = reading.deflated < reading.size;
    packing.packed_size = packing.deflated ? reading.deflated : reading.size;
  }
  return std::nullopt;
}

std::optional<PkzipFailure> ArchiveUpdate::add_one(const ChosenFile& file, Packing& packing,
                                                   std::string& report, std::string& warning) {
  const std::uint64_t size = packing.entry.facts.size;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      make_entry_source(files_, failures_, std::move(packing.entry), packing.feed, &error);
  if (source == nullptr) {
    std::optional<PkzipFailure> failure = failure_from(&error);
    zip_error_fini(&error);
    return failure;
  }
  zip_error_fini(&error);

  const EntryName entry_name = to_entry_name(file.name);
  const std::string& name = entry_name.cp437;
  if (entry_name.changed) {
    warning = file.path + ": stored as " + *entry_name.changed +
              ": its name in CP437 would be taken for UTF-8";
  }
  const std::string key = ascii_upper(name);
  const auto old = entries_.find(key);
  const bool replacing = old != entries_.end();
  if (replacing) {
    for (zip_uint64_t index : old->second) {
      if (zip_delete(zip_, index) != 0) {
        zip_source_free(source);
        return failure_from(zip_get_error(zip_));
      }
    }
    entries_.erase(old);
  }
  const zip_int64_t index = zip_file_add(zip_, name.c_str(), source, ZIP_FL_ENC_CP437);
  if (index < 0) {
    zip_source_free(source);
    return failure_from(zip_get_error(zip_));
  }
  entries_[key].push_back(static_cast<zip_uint64_t>(index));
  // A packed entry tells libzip its method itself; a plain one is stored,
  // or deflated by libzip.
  if (packing.feed == EntryFeed::kPlain &&
      zip_set_file_compression(zip_, static_cast<zip_uint64_t>(index),
                               packing.deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                               packing.deflated ? kZlibStrongest : 0) != 0) {
    return failure_from(zip_get_error(zip_));
  }

  report = (replacing ? "Replacing " : "Adding ") + file.name + "  " +
           (packing.deflated ? "deflated " : "stored ") +
           std::to_string(percent_saved(size, packing.packed_size)) + "%";
  return std::nullopt;
}

std::optional<PkzipFailure> ArchiveUpdate::commit() {
  if (zip_close(zip_) == 0) {
    zip_ = nullptr;
    return std::nullopt;
  }
  // A failed close leaves the archive open.
  std::optional<PkzipFailure> failure = failure_from(zip_get_error(zip_));
  zip_discard(zip_);
  zip_ = nullptr;
  return failure;
}

std::optional<PkzipFailure> ArchiveUpdate::failure_from(const zip_error_t* error) {
  if (const std::optional<FileFailure>& file = failures_.first()) {
    const PkzipExit status = file->error != 0 ? status_for_errno(file->error) : PkzipExit::kFailed;
    return PkzipFailure{status, file_message(file->path, file->action, file->error)};
  }
  const int code = zip_error_code_zip(error);
  zip_error_t copy;  // zip_error_strerror wants one it may change
  zip_error_init(&copy);
  zip_error_set(&copy, code, zip_error_code_system(error));
  const std::string text = zip_error_strerror(&copy);
  zip_error_fini(&copy);
  if (std::find(std::begin(kDamageCodes), std::end(kDamageCodes), code) != std::end(kDamageCodes)) {
    return PkzipFailure{PkzipExit::kDamagedArchive,
                        path_ + ": not a ZIP archive, or damaged: " + text};
  }
  if (code == ZIP_ER_MEMORY) return PkzipFailure{PkzipExit::kFailed, "out of memory"};
  return PkzipFailure{PkzipExit::kFailed, path_ + ": " + text};
}

}  // namespace tolvare

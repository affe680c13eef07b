#include "platform/archive_update.h"

#include <algorithm>

#include "platform/ascii.h"
#include "platform/cp437.h"
#include "platform/entry_compression.h"
#include "platform/entry_source.h"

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

struct ArchiveUpdate::Packing {
  EntryFile entry;
  EntryFeed feed = EntryFeed::kPlain;
  bool deflated = false;
  std::uint64_t packed_size = 0;
};

ArchiveUpdate::ArchiveUpdate(ArchiverFiles& files, std::string path,
                             std::optional<FileFacts> existing, std::uint64_t whole_file_limit,
                             std::uint64_t kept_stream_budget)
    : files_(files),
      path_(std::move(path)),
      whole_file_limit_(whole_file_limit),
      kept_stream_budget_(kept_stream_budget),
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

std::optional<PkzipFailure> ArchiveUpdate::decide(const ChosenFile& file, Packing& packing) {
  packing.entry.path = file.path;
  packing.entry.facts = file.facts;
  FileRead read;
  if (file.facts.size <= whole_file_limit_) {
    std::vector<unsigned char> bytes;
    read = read_whole_file(files_, file.path, bytes);
    if (read.error == 0) {
      PackedEntry packed = pack_entry(bytes);
      packing.entry.facts.size = bytes.size();
      packing.deflated = packed.method == EntryMethod::kDeflated;
      packing.feed = packing.deflated ? EntryFeed::kPacked : EntryFeed::kPlain;
      packing.packed_size = packing.deflated ? packed.deflated.size() : bytes.size();
      packing.entry.crc = packed.crc;
      packing.entry.deflated_size = packed.deflated.size();
      if (packing.deflated && kept_bytes_ + packed.deflated.size() <= kept_stream_budget_) {
        kept_bytes_ += packed.deflated.size();
        packing.entry.stream = std::move(packed.deflated);
      }
    }
  } else {
    std::uint64_t size = 0, deflated = 0;
    read = measure_deflated(files_, file.path, size, deflated);
    packing.entry.facts.size = size;
    packing.feed = EntryFeed::kPlain;
    packing.deflated = deflated < size;
    packing.packed_size = packing.deflated ? deflated : size;
  }
  if (read.error != 0) {
    return PkzipFailure{status_for_errno(read.error),
                        file_message(file.path, read.action, read.error)};
  }
  return std::nullopt;
}

std::optional<PkzipFailure> ArchiveUpdate::add(const ChosenFile& file, std::string& report,
                                               std::string& warning) {
  Packing packing;
  if (std::optional<PkzipFailure> failure = decide(file, packing)) return failure;

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = make_entry_source(files_, failures_, packing.entry, packing.feed, &error);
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
           std::to_string(percent_saved(packing.entry.facts.size, packing.packed_size)) + "%";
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

// Writes a new archive in pkzip's profile: entries made by MS-DOS with
// version 6.3 software, needing version 2.0 to extract (4.5 where zip64 is
// needed), with the archive attribute, the caller's DOS time and date, no
// extra field but zip64's, no data descriptor and no UTF-8 flag. Names and
// the comment go in byte for byte.
//
// New entries take data the caller has already stored or deflated (raw
// deflate), in pieces. The local header goes out first and is filled in
// through write_at once the entry ends, so a large file is read only once;
// an entry that might reach 4 GiB must say so when it begins, so that its
// local header has room for zip64 sizes. Entries of an old archive are
// copied raw: their local header, data and descriptor byte for byte, their
// central record byte for byte but for the offset (and a zip64 offset, when
// the new one needs it). Zip64 records are written exactly when something
// does not fit the traditional fields.
//
// Calls go in order: copy_preamble (at most once, first), then any mix of
// copy_entry and begin_entry/write_data/end_entry, then finish. After any
// failure the archive is incomplete and every later call fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zip_format.h"
#include "zip_reader.h"

namespace tolvare {

struct NewEntry {
  std::string name;                             // stored as it is
  std::uint16_t method = zip::kMethodDeflated;  // or zip::kMethodStored
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  // Either size might reach 4 GiB (or is not known well enough to say).
  bool may_need_zip64 = false;
};

class ZipWriter {
 public:
  explicit ZipWriter(ByteSink& sink) : sink_(sink) {}

  // The first `length` bytes of `from`, such as a self-extractor stub.
  ZipResult copy_preamble(ByteSource& from, std::uint64_t length);
  // `entry`, as read_zip found it in `from`.
  ZipResult copy_entry(const ZipEntry& entry, ByteSource& from);

  ZipResult begin_entry(const NewEntry& entry);
  // The next piece of the entry's stored or deflated bytes.
  ZipResult write_data(std::span<const unsigned char> data);
  ZipResult end_entry(std::uint32_t crc, std::uint64_t compressed_size,
                      std::uint64_t uncompressed_size);

  // Gives up the entry being written, or the one just ended (straight
  // after end_entry): the archive goes on as if it had never begun, and
  // what follows overwrites its bytes. A failed writer stays failed.
  void abandon_entry();

  // Writes the central directory and the end records with `comment` (any
  // bytes, up to 65,535 of them).
  ZipResult finish(std::string_view comment);

  // Bytes written so far.
  std::uint64_t size() const { return at_; }

 private:
  enum class State { kEmpty, kBetween, kInEntry, kFinished, kBroken };

  ZipResult check_state(bool in_entry);
  ZipResult write(const void* data, std::size_t size);
  ZipResult write_at(std::uint64_t offset, std::string_view bytes);
  // Bytes `begin` to `end` of `from`, in pieces, at the end of the archive.
  ZipResult copy_span(ByteSource& from, std::uint64_t begin, std::uint64_t end);
  ZipResult fail(ZipResult result);
  std::string local_header(std::uint32_t crc, std::uint64_t compressed,
                           std::uint64_t uncompressed) const;
  void add_central_record(const std::string& record);

  ByteSink& sink_;
  State state_ = State::kEmpty;
  std::uint64_t at_ = 0;
  std::string directory_;
  std::uint64_t entries_ = 0;

  // The entry being written.
  NewEntry entry_;
  std::uint64_t entry_at_ = 0;
  std::uint64_t entry_data_ = 0;  // bytes of data so far
  // The entry just ended: the size of its central record, else 0.
  std::size_t ended_record_ = 0;
};

}  // namespace tolvare

#include "text_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "run_error.h"

namespace tolvare {
namespace {

// The system calls whose errors are mapped; they differ only in what an
// error of no particular meaning becomes.
enum class Call { kOpenForReading, kOpenForWriting, kCreate, kReopen, kRead, kWrite, kClose };

struct CallDefault {
  Call call;
  int number;
};

// Consulted only when kErrnoErrors has no entry for the code: EINVAL, say, becomes kFileNotFound
// from an open for reading but kPathFileAccessError from a write.
constexpr CallDefault kCallDefaults[] = {
    {Call::kOpenForReading, kFileNotFound}, {Call::kOpenForWriting, kTooManyFiles},
    {Call::kCreate, kTooManyFiles},         {Call::kReopen, kTooManyFiles},
    {Call::kRead, kPathFileAccessError},    {Call::kWrite, kPathFileAccessError},
    {Call::kClose, kPathFileAccessError},
};

struct ErrnoError {
  int code;
  int number;
};

// The system's error numbers and the run-time errors they become, for every
// call; a device fault is reported by the call that met it.
constexpr ErrnoError kErrnoErrors[] = {
    // Not there.
    {ENOENT, kFileNotFound},
    {ENOTDIR, kPathNotFound},
    {ELOOP, kPathNotFound},
    {ENAMETOOLONG, kBadFileName},
    // Refused.
    {EACCES, kPathFileAccessError},
    {EPERM, kPathFileAccessError},
    {EISDIR, kPathFileAccessError},
    // Held by another program, or write-protected.
    {ETXTBSY, kPermissionDenied},
    {EBUSY, kPermissionDenied},
    {EAGAIN, kPermissionDenied},
    {EROFS, kPermissionDenied},
    // Out of room.
    {ENOSPC, kDiskFull},
    {EDQUOT, kDiskFull},
    {EFBIG, kDiskFull},
    // Out of handles, out of memory.
    {EMFILE, kTooManyFiles},
    {ENFILE, kTooManyFiles},
    {ENOMEM, kOutOfMemory},
    // Device faults.
    {EIO, kDeviceIoError},
    {ENXIO, kDeviceUnavailable},
    {ENODEV, kDeviceUnavailable},
    {ENOMEDIUM, kDiskNotReady},
    {EMEDIUMTYPE, kDiskMediaError},
    {ETIMEDOUT, kDeviceTimeout},
};

// The errno table wins over the call, so EIO gives the same number from a read as from a close.
// The last return covers a Call without a default of its own.
int error_for(int code, Call call) {
  for (const ErrnoError& entry : kErrnoErrors) {
    if (entry.code == code) return entry.number;
  }
  for (const CallDefault& entry : kCallDefaults) {
    if (entry.call == call) return entry.number;
  }
  return kDeviceIoError;
}

// The seam gives EPERM for what is not a plain file.
std::string system_cause(const std::string& path, int code) {
  if (code == EPERM)
    return path + ": not a plain file (a link, FIFO, device ...), or not permitted";
  return path + ": " + std::strerror(code);
}

[[noreturn]] void raise_system_error(int code, Call call, const std::string& path) {
  raise_error(error_for(code, call), system_cause(path, code));
}

bool in_range(int channel) {
  return channel >= TextFiles::kFirstChannel && channel <= TextFiles::kLastChannel;
}

std::string full_name(std::string_view name, NameLookup& lookup, NameUse use) {
  ResolvedName resolved = resolve_dos_name(name, LastComponent::kFile, lookup, use);
  if (resolved.refusal.refused()) raise_refusal(resolved.refusal);
  if (resolved.status != NameStatus::kOk) {
    const int number = static_cast<int>(resolved.status);
    raise_error(number, std::string(name) + ": " + std::string(error_text(number)));
  }
  return resolved.path;
}

// Lies outside the 0 to 255 that next_byte returns for real bytes.
constexpr int kEndOfData = -1;
constexpr char kCtrlZ = '\x1A';
// A line read holds at most this many characters, one fewer than a text value.
constexpr std::size_t kLongestLine = kMaxTextLength - 1;

}  // namespace

struct TextFiles::Channel {
  enum class Mode { kReading, kWriting };

  Mode mode = Mode::kReading;
  FileSystem::Handle handle = -1;
  std::string path;
  std::array<char, kBufferSize> buffer;
  std::size_t count = 0;           // bytes in the buffer
  std::size_t next = 0;            // reading: the next unread byte
  bool at_end = false;             // reading: the end of the data was met
  bool cut_pending = false;        // writing: the old content is still to be cut away
  std::optional<ReadLimit> limit;  // reading: the bound on what it reads
  std::size_t taken = 0;           // reading: bytes that lines have taken
  std::string cause;               // why the last flush failed
};

std::unique_ptr<TextFiles::Channel> TextFiles::new_channel(bool writing, std::string path) {
  // The nothrow form gives null on failure, so running out of memory is raised as a run-time error
  // like the other failures here.
  std::unique_ptr<Channel> channel(new (std::nothrow) Channel);
  if (!channel) raise_error(kOutOfMemory);
  channel->mode = writing ? Channel::Mode::kWriting : Channel::Mode::kReading;
  channel->path = std::move(path);
  return channel;
}

TextFiles::TextFiles(FileSystem& system, TextSpace& space) : system_(system), space_(space) {}

// A file opened for writing whose buffer was never flushed keeps its old content here, because the
// cut is made only in flush.
TextFiles::~TextFiles() {
  for (std::unique_ptr<Channel>& channel : channels_) {
    if (channel) system_.close(channel->handle);
  }
}

void TextFiles::check_free(int channel) const {
  // The range test must come first, as the number indexes channels_ directly. The array has 256
  // slots so that channel 255 fits; slot 0 is never used.
  if (!in_range(channel)) raise_error(kBadFileNameOrNumber);
  if (channels_[channel]) raise_error(kFileAlreadyOpen);
}

TextFiles::Channel* TextFiles::open_channel(int channel) {
  if (!in_range(channel) || !channels_[channel]) raise_error(kBadFileNameOrNumber);
  return channels_[channel].get();
}

void TextFiles::open_for_reading(std::string_view name, int channel, std::optional<ReadLimit> limit,
                                 NameUse use) {
  std::string path = full_name(name, system_.names(), use);
  check_free(channel);
  std::unique_ptr<Channel> opened = new_channel(false, std::move(path));
  opened->limit = limit;
  if (int code = system_.open_for_reading(opened->path, opened->handle)) {
    raise_system_error(code, Call::kOpenForReading, opened->path);
  }
  channels_[channel] = std::move(opened);
}

void TextFiles::open_for_writing(std::string_view name, int channel) {
  std::string path = full_name(name, system_.names(), NameUse::kWrite);
  check_free(channel);
  for (const std::unique_ptr<Channel>& other : channels_) {
    if (other && other->path == path) raise_error(kFileAlreadyOpen);
  }
  std::unique_ptr<Channel> opened = new_channel(true, std::move(path));
  // An existing file is opened as it is, so it keeps its mode and its inode;
  // only a missing one is created.
  int code = system_.open_existing_for_writing(opened->path, opened->handle);
  if (code == ENOENT) {
    if (int created = system_.create(opened->path)) {
      raise_system_error(created, Call::kCreate, opened->path);
    }
    code = system_.open_existing_for_writing(opened->path, opened->handle);
    if (code != 0) raise_system_error(code, Call::kReopen, opened->path);
  } else if (code != 0) {
    raise_system_error(code, Call::kOpenForWriting, opened->path);
  }
  opened->cut_pending = true;
  channels_[channel] = std::move(opened);
}

int TextFiles::next_byte(Channel& channel) {
  // Once at_end is set it holds until the channel is closed, so data added to the file later is
  // not seen.
  if (channel.at_end) return kEndOfData;
  if (channel.next == channel.count) {
    std::size_t got = 0;
    if (int code = system_.read(channel.handle, channel.buffer.data(), kBufferSize, got)) {
      raise_system_error(code, Call::kRead, channel.path);
    }
    channel.count = std::min(got, kBufferSize);
    channel.next = 0;
    if (channel.count == 0) {
      channel.at_end = true;
      return kEndOfData;
    }
  }
  char byte = channel.buffer[channel.next];
  if (byte == kCtrlZ) {  // left unread: every later read meets it again
    channel.at_end = true;
    return kEndOfData;
  }
  ++channel.next;
  // Without the cast, byte 0xFF would become -1 where char is signed and pass for kEndOfData.
  return static_cast<unsigned char>(byte);
}

void TextFiles::count_taken(Channel& channel) {
  if (channel.limit && ++channel.taken > channel.limit->bytes) {
    raise_error(kIllegalFunctionCall, channel.path + ": " + std::string(channel.limit->why));
  }
}

Text TextFiles::read_line(int channel) {
  Channel& source = *open_channel(channel);
  if (source.mode != Channel::Mode::kReading) raise_error(kInputPastEnd);
  int byte = next_byte(source);
  if (byte == kEndOfData) {
    raise_error(kInputPastEnd, source.path + ": no line left to read (the file has fewer lines)");
  }
  std::string line;
  for (int previous = kEndOfData; byte != kEndOfData; previous = byte, byte = next_byte(source)) {
    count_taken(source);
    if (byte == '\r' && previous != '\n') {
      int after = next_byte(source);
      if (after == '\n') count_taken(source);
      if (after != kEndOfData && after != '\n') --source.next;  // begins the next line
      break;
    }
    if (byte == '\0') continue;
    if (line.size() == kLongestLine) {
      raise_error(kIllegalFunctionCall, source.path + ": a line of 32,767 characters or more");
    }
    line.push_back(static_cast<char>(byte));
  }
  return space_.make(line);
}

bool TextFiles::at_end(int channel) {
  Channel& source = *open_channel(channel);
  if (source.mode != Channel::Mode::kReading) return true;
  if (next_byte(source) == kEndOfData) return true;
  --source.next;  // left for the next read
  return false;
}

// Returns 0 or a run-time error number, with the reason in channel.cause, and does not raise, so
// that close_file can still close the handle after a failure.
int TextFiles::flush(Channel& channel) {
  // Comes before the test for an empty buffer, so closing a channel that wrote nothing still
  // empties the file. The flag is cleared only after the cut succeeds; until then each flush tries
  // it again.
  if (channel.cut_pending) {
    if (int code = system_.truncate(channel.handle)) {
      channel.cause = system_cause(channel.path, code);
      return error_for(code, Call::kWrite);
    }
    channel.cut_pending = false;
  }
  if (channel.count == 0) return 0;
  std::size_t written = 0;
  int code = system_.write(channel.handle, channel.buffer.data(), channel.count, written);
  // What the system took is on the disk; only the rest stays pending.
  written = std::min(written, channel.count);
  // If 200 of 512 bytes were taken, bytes 200 to 511 move to the front and count becomes 312, so a
  // later flush does not repeat what is written. The two ranges can overlap, hence memmove.
  std::memmove(channel.buffer.data(), channel.buffer.data() + written, channel.count - written);
  channel.count -= written;
  if (code != 0) {
    channel.cause = system_cause(channel.path, code);
    return error_for(code, Call::kWrite);
  }
  if (channel.count == 0) return 0;
  channel.cause = channel.path + ": the disk took only part of the bytes";
  return kDiskFull;
}

void TextFiles::put_byte(Channel& channel, char byte) {
  // Flushing waits for the byte that no longer fits, so exactly 512 bytes stay pending. A flush
  // that returns 0 leaves count at 0, which makes room for the byte.
  if (channel.count == kBufferSize) {
    if (int error = flush(channel)) raise_error(error, channel.cause);
  }
  channel.buffer[channel.count++] = byte;
}

void TextFiles::write_line(int channel, std::string_view text) {
  Channel& target = *open_channel(channel);
  if (target.mode != Channel::Mode::kWriting) raise_error(kBadFileMode);
  // A failure part way raises at once; the line's earlier bytes may by then be on the disk or
  // still in the buffer.
  for (char byte : text) put_byte(target, byte);
  put_byte(target, '\r');
  put_byte(target, '\n');
}

void TextFiles::close_file(int channel) {
  if (!in_range(channel) || !channels_[channel]) return;
  // Taking the channel out of its slot first is what frees the number whatever fails below.
  std::unique_ptr<Channel> closing = std::move(channels_[channel]);
  int error = closing->mode == Channel::Mode::kWriting ? flush(*closing) : 0;
  int code = system_.close(closing->handle);
  // The first failure wins: an error from close is reported only when the flush went well.
  if (error == 0 && code != 0) {
    error = error_for(code, Call::kClose);
    closing->cause = system_cause(closing->path, code);
  }
  if (error != 0) raise_error(error, closing->cause);
}

void TextFiles::close_all() {
  for (int channel = kFirstChannel; channel <= kLastChannel; ++channel) close_file(channel);
}

int file_error_number(int code) { return error_for(code, Call::kWrite); }

bool TextFiles::lock_until_exit(std::string_view name, bool wait) {
  const ResolvedName resolved = resolve_dos_name(name, LastComponent::kFile, system_.names());
  if (resolved.status != NameStatus::kOk) return true;
  return system_.lock_until_exit(resolved.path, wait) != EWOULDBLOCK;
}

}  // namespace tolvare

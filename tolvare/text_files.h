// Text files on numbered channels (1 to 255), byte by byte, untranslated.
//
// A name is resolved as a DOS-style name (dos/dos_names.h) before it is
// opened. Each open channel has one 512-byte buffer: input is fetched 512
// bytes at a time, output reaches the disk when 512 bytes are pending and
// another byte follows, and at close. Opening for writing keeps an existing
// file (its mode, its inode) and cuts its old content away at the first
// write to the disk, or at close when nothing was written, so the file ends
// up holding exactly the bytes written through the channel.
//
// Lines read end at a carriage return (a line feed after it is consumed with
// it); a line feed, and a carriage return straight after one, stay in the
// line; NUL bytes are dropped; Ctrl-Z ends the data for good. Lines written
// get CR LF and are never broken.
//
// Every failure raises its run-time error (run_error.h); the system's
// error numbers are mapped in one table in text_files.cpp.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "file_system.h"
#include "text_value.h"

namespace tolvare {

// The run-time error that the system's error `code` (an errno value) from a
// call on a file becomes; 75 for one of no particular meaning.
int file_error_number(int code);

class TextFiles {
 public:
  static constexpr int kFirstChannel = 1;
  static constexpr int kLastChannel = 255;
  static constexpr std::size_t kBufferSize = 512;

  // Lines read are text values of `space`.
  TextFiles(FileSystem& system, TextSpace& space);
  // Releases the handles of channels still open, writing nothing: a run's
  // ending closes them properly first (close_all).
  ~TextFiles();
  TextFiles(const TextFiles&) = delete;
  TextFiles& operator=(const TextFiles&) = delete;

  // A bound on what one channel reads: once the lines read through it have
  // taken more than `bytes` bytes of the file (NUL bytes and line ends
  // count), read_line raises 5 with the cause "PATH: " and `why`, so that
  // no more of a file that is too large to be right is read.
  struct ReadLimit {
    std::size_t bytes;
    std::string_view why;
  };

  void open_for_reading(std::string_view name, int channel,
                        std::optional<ReadLimit> limit = std::nullopt,
                        NameUse use = NameUse::kRead);
  void open_for_writing(std::string_view name, int channel);

  // One line, by the line rules above. Error 62 when nothing is left to
  // read; 5 for a line of 32,767 characters or more; 14 when the line does
  // not fit in the text space.
  Text read_line(int channel);

  // Whether a read_line on the channel now would find nothing left to
  // read (and raise 62).
  bool at_end(int channel);

  // The text's bytes, then CR LF, into the channel's buffer.
  void write_line(int channel, std::string_view text);

  // Writes what is pending, closes the file and frees the channel. A channel
  // that is not open is left alone. The channel is free afterwards even when
  // the write or the close fails; the failure is raised after that.
  void close_file(int channel);

  // Closes every channel still open, as close_file does. A failure raises its
  // run-time error after that channel has been freed, so calling close_all
  // again goes on with the channels that are left.
  void close_all();

  // Holds an exclusive lock tied to the existing file `name` until the
  // process ends (FileSystem::lock_until_exit). False only when another
  // process holds it and `wait` is false. A name that does not resolve, or a
  // file the system will not lock, gives no lock and true: the run goes on,
  // and opening the file reports what is wrong with it.
  bool lock_until_exit(std::string_view name, bool wait);

  // The file system the channels work on, for what the run does to files
  // beside them (the kept archive).
  FileSystem& file_system() { return system_; }

 private:
  struct Channel;

  static std::unique_ptr<Channel> new_channel(bool writing, std::string path);
  Channel* open_channel(int channel);
  void check_free(int channel) const;
  int next_byte(Channel& channel);
  void count_taken(Channel& channel);
  int flush(Channel& channel);
  void put_byte(Channel& channel, char byte);

  FileSystem& system_;
  TextSpace& space_;
  std::array<std::unique_ptr<Channel>, kLastChannel + 1> channels_;
};

}  // namespace tolvare

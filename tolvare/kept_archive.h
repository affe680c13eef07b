// Yesterday's archive, kept aside while a run makes the new one.
//
// Line 1 erases the old archive and lines 2 to 5 make the new one; a run
// that fails or is stopped in between would leave no archive, or one that
// holds part of the bulletins. So just before line 1 the old archive gets a
// second, hidden name beside it (`.NEWS.ZIP.kept` for NEWS.ZIP): a hard
// link, or a copy where the system makes no links. Once line 5 has made the
// new archive, the kept name goes, and a good night leaves nothing beside
// the archive. Any other end after line 1 puts the old archive back under
// its name, byte for byte (and removes what the run made, when there was no
// old archive), and says so on standard error. A run that was killed outright
// leaves the kept name; the next run finds it and puts it back before it
// does anything else.
#pragma once

#include <string>

#include "console.h"
#include "file_system.h"
#include "settings.h"
#include "text_value.h"

namespace tolvare {

class KeptArchive {
 public:
  KeptArchive(Console& console, FileSystem& system, TextSpace& text)
      : console_(console), system_(system), text_(text) {}

  // Just before line 1. Puts back an archive that a killed run kept, then
  // keeps the archive as it is now. Refuses an archive name that is a
  // symbolic link or no plain file (75), and raises what keeping meets.
  void keep(const Settings& settings);

  // Once line 5 has made the new archive: the kept name goes.
  void release();

  // After any other end: the archive as it was before the run, back in
  // place. Does nothing unless keep() has run and release() has not. Never
  // throws; what it cannot do it says on standard error, and the kept name
  // is then left for the next run.
  void put_back() noexcept;

 private:
  void restore(const char* what);
  void remove_other_spelling();

  Console& console_;
  FileSystem& system_;
  TextSpace& text_;
  bool armed_ = false;
  bool had_archive_ = false;
  std::string archive_name_;  // as the command lines name it
  std::string archive_;       // the host's path
  std::string kept_;
};

}  // namespace tolvare

// Yesterday's archive, kept aside while a run makes the new one.
//
// Line 1 erases the old archive and lines 2 to 5 make the new one; a run
// that fails or is stopped in between would leave no archive, or one that
// holds part of the bulletins. So just before line 1 the old archive gets a
// second, hidden name beside it (`.NEWS.ZIP.kept` for NEWS.ZIP): a hard
// link, or a copy where the system makes no links. Once line 5 has made the
// new archive, the kept name goes, and a good night leaves nothing beside
// the archive. Any other end after line 1 erased the archive puts it back
// under its name, byte for byte (and removes what the run made, when there
// was no old archive), and says so on standard error.
//
// Only the night's own copy is ever put back. The copy's identity (its
// device and file number, size, modification time and content hash) is
// recorded in the state directory (kept_record.h, state_directory.h)
// before line 1 runs, with how far the night got. A run that was killed
// outright leaves the kept name; the next run puts it back before it does
// anything else when it matches its record and its night had not made the
// new archive, and removes it when line 5 had made one. A file at the kept
// name, in any letter case, that matches no record is neither put in place
// nor removed: the run stops before line 1 and names it. Without a usable
// state directory a run proves its copy by what it holds in memory: it
// still puts it back itself, but a copy that a killed run leaves can then
// not be proven, and the next run stops on it. So does a copy (where the
// system makes no link) that a run was killed in the middle of recording:
// a link is recorded before it is made, a copy only once it is whole.
//
// The archive itself is locked as well, in the state directory, by the
// directory that holds it and its name in upper case, so that two boards
// whose settings name one archive take turns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "file_system.h"
#include "kept_record.h"
#include "settings.h"
#include "state_directory.h"
#include "text_value.h"

namespace tolvare {

class KeptArchive {
 public:
  KeptArchive(Console& console, FileSystem& system, TextSpace& text)
      : console_(console), system_(system), text_(text) {}

  // Before README.NOW is written: waits for another run that makes the same
  // archive, after a console line that says so. Without a state directory,
  // or an archive directory that does not exist yet, nothing is locked.
  void lock(const Settings& settings);

  // Just before line 1. Settles what a killed run left under the kept name
  // (see above), then keeps the archive as it is now. Refuses an archive
  // name that is a symbolic link or no plain file, and a kept name that
  // holds a file of no record (75); raises what keeping meets.
  void keep(const Settings& settings);

  // Just before line 5: the record notes the archive as lines 2 to 4 left
  // it, so that a run killed during line 5 can be told later from one
  // killed once line 5 had put the new archive in place.
  void before_line_five();

  // Once line 5 has made the new archive: the record says so, then the
  // kept name goes.
  void release();

  // After any other end: the archive as it was before the run, back in
  // place. Does nothing unless keep() has run and release() has not. Never
  // throws; what it cannot do it says on standard error, and the kept name
  // is then left for the next run.
  void put_back() noexcept;

 private:
  ResolvedName resolve(std::string archive_name);
  std::vector<std::string> kept_names();
  std::optional<KeptRecord> stored_record();
  bool proven(const std::string& path, const KeptRecord& record);
  std::optional<FileFacts> archive_now();
  void settle_interrupted_run();
  void keep_copy();
  bool store(const KeptRecord& record);
  void forget_record();
  void put_back_kept_copy();
  int restore(const FileIdentity& proven);
  void remove_other_spelling();

  Console& console_;
  FileSystem& system_;
  TextSpace& text_;
  bool armed_ = false;
  bool had_archive_ = false;
  std::string archive_name_;  // as the command lines name it
  std::string archive_;       // the host's path
  std::string directory_;     // the host's directory that holds it
  std::string kept_;          // the kept name's path
  std::string key_;           // archive_key; empty when the directory is missing
  std::optional<StateDirectory> state_;
  bool state_looked_for_ = false;
  FileFacts archive_facts_;  // the archive as keep() found it
  KeptRecord record_;        // this run's, also without a state directory
};

}  // namespace tolvare

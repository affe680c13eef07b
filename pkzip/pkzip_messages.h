// The texts the archiver shows, written once: its usage, the endings that
// say what became of the archive, the actions its messages about files
// name (file_message in pkzip_status.h), why a name or the comment is
// refused, and the words of its report.
#pragma once

#include <string_view>

namespace tolvare::pkzip_messages {

// Before every message on standard error.
inline constexpr std::string_view kProgram = "pkzip: ";
inline constexpr std::string_view kUsage = "usage: pkzip ARCHIVE [-A] [-X<name>]... [-Z] FILE...";
// The one line shown when even a message could not be made.
inline constexpr std::string_view kOutOfMemoryLine = "pkzip: out of memory";
inline constexpr const char* kOutOfMemory = "out of memory";

// After a failure: what became of the archive.
inline constexpr std::string_view kKept = " (archive left unchanged)";
inline constexpr std::string_view kNotMade = " (no archive made)";
inline constexpr std::string_view kNotDurable = " (new archive in place, but a crash may undo it)";

inline constexpr const char* kNothingToDo = "nothing to do: no file to add";
inline constexpr const char* kSomeLeftOut = "some files were left out: see above";

// The actions that messages about files name.
inline constexpr const char* kCannotOpen = "cannot open";
inline constexpr const char* kCannotRead = "cannot read";
inline constexpr const char* kCannotList = "cannot read the directory";
inline constexpr const char* kCannotCreate = "cannot create the new archive beside it";
inline constexpr const char* kCannotWrite = "cannot write the new archive";
inline constexpr const char* kCannotReplace = "cannot replace it by the new archive";
inline constexpr const char* kCannotSyncDirectory = "cannot force its directory onto the disk";
inline constexpr const char* kMayNotWrite = "the archive may not be written";
inline constexpr const char* kStandardInput = "standard input";

// What is wrong with the archive, after its name.
inline constexpr const char* kReadOnly = ": the archive is read-only";
inline constexpr const char* kNotRegular = ": not a regular file";
inline constexpr const char* kNotAZip = ": not a ZIP archive, or damaged: ";

// Why a name is refused.
inline constexpr const char* kEmptyArchiveName = "an empty archive name";
inline constexpr const char* kBadArchiveName = "not a valid archive name";
inline constexpr const char* kEmptyFileName = "an empty file name";
inline constexpr const char* kBadFileName = "not a valid file name";
inline constexpr const char* kNoDrive = "drive letters and device names are not supported";
inline constexpr const char* kNoDirectory = "no such directory";
inline constexpr const char* kNoMatch = "no file matches";
inline constexpr const char* kNotAFile = "not a regular file";
inline constexpr const char* kReplaced =
    ": another entry took its place since it was chosen, in a directory that others may write "
    "in; it is not read";
inline constexpr const char* kSameEntryName = ": left out: a file named ";
inline constexpr const char* kSameEntryNameWhy = " is already being added";
inline constexpr const char* kRenamed = ": stored as ";
inline constexpr const char* kRenamedWhy =
    ": a character that CP437 or a DOS name cannot hold became an underscore";

// The archive comment.
inline constexpr std::string_view kCommentPrompt =
    "Type the archive comment; an empty line ends it:";
inline constexpr const char* kCommentTooLong = "the comment is longer than 65535 bytes";
inline constexpr const char* kCommentHoldsEnd =
    "the comment holds the signature of a ZIP end record";

// The report's words: one line per file added.
inline constexpr const char* kAdding = "Adding ";
inline constexpr const char* kReplacing = "Replacing ";
inline constexpr const char* kDeflated = "deflated ";
inline constexpr const char* kStored = "stored ";

}  // namespace tolvare::pkzip_messages

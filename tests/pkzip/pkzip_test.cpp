// The pkzip executable, end to end, in a scratch directory: each case is a
// row of data (the files and old archive it starts with, the arguments and
// standard input, what standard output and standard error must hold, the
// exit status, and the archive afterwards as Python's zipfile reads it).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "python_zip.h"
#include "subprocess.h"

namespace tolvare {
namespace {

using testing::Entries;
using testing::listing_of;
using testing::ProcessOptions;
using testing::TempDir;

// Runs the built pkzip binary as a child process and judges it from outside, by its exit status,
// its exact output bytes and what it leaves on disk. The table rows share one parameterized body,
// which lays out the files, prepares an old archive if there is one, takes a snapshot of it, runs
// the program and compares. The single tests after the table cover what a row cannot express:
// several runs on one archive, header fields, time zones, permissions and signals. Cases share
// only constants, since each one works in a scratch directory of its own. Successful archives are
// read back by tools other than pkzip, so a mistake made alike in its writing and its reading
// would still show.
const std::string kRun(10000, 'A');    // deflates to a few bytes: "deflated 99%"
const std::string kMenu = "menu\r\n";  // too short to shrink: "stored 0%"
// Holds no line end. Rows that feed it through standard input append "\r\n", and the stored
// comment is expected without those two bytes.
const std::string kComment = "*** Made using TOLVARE V1.0 ***";
// The escape bytes and the four high bytes at the end are not valid UTF-8 (B0, B1 and B2 are
// continuation bytes with no lead byte before them), so this text must reach the archive
// unconverted, unlike the comment with "Caf\xc3\xa9" in the table.
const std::string kAnsiComment = "\x1b[1;33mWelcome\x1b[0m \xb0\xb1\xb2\xdb";

// What lies at the archive's path before the run. The file is built from the comment and entries,
// or written from raw if that holds a value, and spoil may then damage it. In both cases path is
// relative to the scratch directory and spelled as it is on disk.
struct OldArchive {
  std::string path;
  std::string comment;
  Entries entries;
  // An empty string differs from no value here: std::string() writes a file of zero bytes, while
  // {} or nullopt builds a real archive from comment and entries.
  std::optional<std::string> raw = std::nullopt;  // bytes written in place of an archive
  // Called with the full path once the file is on disk and before the snapshot is taken, so
  // "unchanged" afterwards means the spoiled bytes, not the bytes before the damage.
  std::function<void(const std::string&)> spoil = {};
};

// An aggregate whose rows are written by position, so a new field belongs at the end with a
// default; one put in the middle would shift the values of the rows. A row that stops after err
// gets both defaults: the archive is OUT/NEWS.ZIP and must not have changed.
struct RunCase {
  // Becomes the last part of the GoogleTest name, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  // A path that ends in a slash makes a directory, and its bytes are then ignored.
  Entries files;  // path in the directory, bytes
  // Written as {} in a row where no archive exists before the run.
  std::optional<OldArchive> old;
  std::vector<std::string> arguments;
  std::string input;
  // The rows expect 0 for a complete run, 2 for an old archive that cannot be read as one, 12 when
  // there is nothing to add, 16 for arguments that are refused, and 18 when a named file or the
  // archive's place cannot be used. 18 does not mean that nothing was written: with one file
  // missing, the others still go in.
  int status;
  std::string out;
  std::string err;  // {dir} stands for the directory
  // Opened directly by the test, so it needs forward slashes and the spelling on disk. The row
  // that runs with OUT\NEWS against out/news.zip therefore gives the lower-case path.
  std::string archive = "OUT/NEWS.ZIP";
  // The archive afterwards; none: exactly as it was before the run (or
  // still missing).
  std::optional<std::string> listing = std::nullopt;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
// failing case would be shown as a dump of the object's bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// Goes on searching behind the inserted text, so a replacement that itself contains the searched
// text is not replaced again. The searched text must not be empty: find would then succeed at
// every position and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Hands the arguments over as separate strings and not as one command line, so the rows can write
// backslashes, wildcards and even a | with no quoting for a shell.
testing::ProcessResult run_pkzip(const std::string& directory,
                                 const std::vector<std::string>& arguments,
                                 const std::string& input = "",
                                 std::optional<std::vector<std::string>> env = std::nullopt) {
  std::vector<std::string> argv = {PKZIP_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProcessOptions options;
  // Relative names in the arguments resolve from here, which keeps the scratch path out of the
  // rows' arguments. Messages that print a full path use {dir} in the row instead.
  options.cwd = directory;
  options.input = input;
  // No value leaves the environment to run_process. The time zone test passes a whole environment,
  // because a zone set there affects the child and not the test process.
  options.env = std::move(env);
  return testing::run_process(argv, options);
}

// Resolves symbolic links, since pkzip's messages are compared with this path byte for byte: a
// temporary directory reached through a link could otherwise be printed under another name than
// the one put in for {dir}. The directory must exist already, or canonical throws.
std::string make_directory(const TempDir& dir) {
  return std::filesystem::canonical(dir.path()).string();
}

// Ordinary files come without entries for their parent directories, so this relies on write_file
// to create those.
void write_files(const std::string& root, const Entries& files) {
  for (const auto& [path, bytes] : files) {
    // The slash lets a row make a directory whose name fits a file pattern: "BUL/BULLETD.BBS/"
    // matches BULLET*.BBS but must not be added, as it is not a regular file.
    if (path.ends_with('/')) {
      std::filesystem::create_directories(root + "/" + path);
    } else {
      testing::write_file(root + "/" + path, bytes);
    }
  }
}

// The names in the archive's directory that start with a dot: a
// temporary file left behind.
std::vector<std::string> hidden_files(const std::string& directory) {
  std::vector<std::string> names;
  // With an error code, a directory that does not exist gives an empty range instead of an
  // exception. The row whose archive would go to NOPE, which does not exist, depends on that.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.')) names.push_back(name);
  }
  return names;
}

// Holds no state; it only ties the parameter type to the test body.
class PkzipRun : public ::testing::TestWithParam<RunCase> {};

// The order of the setup matters: the row's files first, then the old archive, then any damage to
// it, and the snapshot last. A snapshot taken earlier would make a spoiled archive look changed by
// pkzip.
TEST_P(PkzipRun, Run) {
  const RunCase& c = GetParam();
  TempDir dir;
  const std::string root = make_directory(dir);
  write_files(root, c.files);
  // OUT is left out when the old archive lies elsewhere. The row that prepares out/news.zip would
  // otherwise have both OUT and out on a case-sensitive file system, and the name OUT\NEWS,
  // matched with case ignored, would fit two directories. The test of !c.old comes first because
  // the path can be read only when there is an old archive.
  if (!c.old || c.old->path.starts_with("OUT/")) {
    std::filesystem::create_directories(root + "/OUT");
  }
  if (c.old) {
    const std::string path = root + "/" + c.old->path;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Raw bytes win over the other two fields: the row's comment and entries are not used at all
    // when they are given.
    if (c.old->raw) {
      testing::write_file(path, *c.old->raw);
    } else {
      testing::make_zip(path, c.old->comment, c.old->entries);
    }
    if (c.old->spoil) c.old->spoil(path);
  }
  const std::string archive = root + "/" + c.archive;
  // Stays without a value if there is no file yet. A refused run that was to make a new archive
  // then passes only if the file is still missing afterwards, so an empty file left behind counts
  // as a change.
  const std::optional<std::string> before = testing::read_file(archive);

  const testing::ProcessResult result = run_pkzip(root, c.arguments, c.input);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.out);
  // Standard error is compared as a whole, so a warning the row does not list fails the case as
  // surely as a missing one.
  EXPECT_EQ(result.err, replaced(c.err, "{dir}", root));
  // A listing means the archive had to be written, and two separate readers must agree that it is
  // good. No listing means a comparison of bytes, which is stricter: an archive rewritten with the
  // same entries would fail it.
  if (c.listing) {
    EXPECT_EQ(testing::zip_listing(archive), *c.listing);
    EXPECT_TRUE(testing::unzip_accepts(archive));
  } else {
    EXPECT_EQ(testing::read_file(archive), before) << "the archive changed";
  }
  // Checked after refused runs too, since a temporary file may be left by a run that fails
  // halfway. The directory looked at is the archive's own, which for NEWS.ARC is the scratch
  // directory itself.
  EXPECT_EQ(hidden_files(std::filesystem::path(archive).parent_path()), std::vector<std::string>{});
}

// This line and the next go to standard output with status 12, while the table's other refusals go
// to standard error. Which of the two is printed depends on whether an archive existed before the
// run.
const std::string kNothingKept =
    "pkzip: nothing to do: no file to add (archive left unchanged)\r\n";
const std::string kNothingMade = "pkzip: nothing to do: no file to add (no archive made)\r\n";
// Follows the error line on standard error when the command line itself is wrong: an unknown
// option, no archive name, or -X with a directory. A file or archive name that is refused also
// ends with 16, but without this text.
const std::string kUsage = "usage: pkzip ARCHIVE [-A] [-X<name>]... [-Z] FILE...\r\n";

// Rows are independent and may stand in any order. In the expected listings, old entries come
// first and added ones last, and a replaced entry moves: FIRST.TXT, bulletin.bbs, LAST.TXT becomes
// FIRST.TXT, LAST.TXT, BULLETIN.BBS. A pattern's files come in byte order, so BULLET10 precedes
// BULLET2 ('1' is less than '2') and bullet3 is last, as lower case sorts after upper case.
// Exclusions ignore case, and a final dot stands for no extension: -XREADME. drops README. The
// lambda at the end names each case after its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, PkzipRun,
    ::testing::Values(
        RunCase{"adds_files_to_a_new_archive_named_with_zip",
                {{"BUL/BULLETIN.CLR", kRun}, {"BUL/BULLETIN.BBS", kMenu}},
                {},
                {"OUT\\NEWS", "-A", "BUL\\BULLETIN.CLR", "BUL\\BULLETIN.BBS"},
                "",
                0,
                "Adding BULLETIN.CLR  deflated 99%\r\nAdding BULLETIN.BBS  stored 0%\r\n",
                "",
                "OUT/NEWS.ZIP",
                listing_of("", {{"BULLETIN.CLR", kRun}, {"BULLETIN.BBS", kMenu}})},
        RunCase{"names_are_found_case_ignored_and_keep_their_spelling",
                {{"bul/Bulletin.Clr", kMenu}, {"out/", ""}},
                OldArchive{"out/news.zip", "", {{"OLD.TXT", "old"}}},
                {"OUT\\NEWS", "-A", "BUL\\BULLETIN.CLR"},
                "",
                0,
                "Adding Bulletin.Clr  stored 0%\r\n",
                "",
                "out/news.zip",
                listing_of("", {{"OLD.TXT", "old"}, {"Bulletin.Clr", kMenu}})},
        RunCase{"an_archive_name_with_a_dot_is_kept",
                {{"A.TXT", kMenu}},
                {},
                {"NEWS.ARC", "A.TXT"},
                "",
                0,
                "Adding A.TXT  stored 0%\r\n",
                "",
                "NEWS.ARC",
                listing_of("", {{"A.TXT", kMenu}})},
        RunCase{
            "an_entry_of_the_same_name_any_case_is_replaced_and_the_rest_stays",
            {{"BUL/BULLETIN.BBS", kRun}},
            OldArchive{"OUT/NEWS.ZIP",
                       kComment,
                       {{"FIRST.TXT", "1"}, {"bulletin.bbs", "old"}, {"LAST.TXT", "2"}}},
            {"OUT\\NEWS", "-A", "BUL\\BULLETIN.BBS"},
            "",
            0,
            "Replacing BULLETIN.BBS  deflated 99%\r\n",
            "",
            "OUT/NEWS.ZIP",
            listing_of(kComment, {{"FIRST.TXT", "1"}, {"LAST.TXT", "2"}, {"BULLETIN.BBS", kRun}})},
        RunCase{
            "a_pattern_takes_regular_files_in_byte_order_less_the_exclusions",
            {{"BUL/BULLETIN.BBS", "menu"},
             {"BUL/BULLET2.BBS", "2"},
             {"BUL/BULLET10.BBS", "10"},
             {"BUL/bullet3.bbs", "3"},
             {"BUL/BULLET1.CLR", "ansi"},
             {"BUL/OTHER.BBS", "other"},
             {"BUL/BULLETD.BBS/", ""}},
            {},
            {"OUT\\NEWS", "-A", "BUL\\BULLET*.BBS", "-Xbulletin.bbs"},
            "",
            0,
            "Adding BULLET10.BBS  stored 0%\r\nAdding BULLET2.BBS  stored 0%\r\n"
            "Adding bullet3.bbs  stored 0%\r\n",
            "",
            "OUT/NEWS.ZIP",
            listing_of("", {{"BULLET10.BBS", "10"}, {"BULLET2.BBS", "2"}, {"bullet3.bbs", "3"}})},
        RunCase{"exclusions_take_wildcards_and_repeat",
                {{"BUL/A.CLR", "a"}, {"BUL/B.BBS", "b"}, {"BUL/README", "r"}, {"BUL/C.TXT", "c"}},
                {},
                {"OUT\\NEWS", "BUL\\*.*", "-X*.clr", "-XREADME.", "-X?.TXT"},
                "",
                0,
                "Adding B.BBS  stored 0%\r\n",
                "",
                "OUT/NEWS.ZIP",
                listing_of("", {{"B.BBS", "b"}})},
        RunCase{"a_cp437_name_that_reads_as_utf8_is_stored_as_it_is",
                {{"BUL/\xe2\x94\x80\xc3\xa9.TXT", kMenu}},  // ─é: C4 82 in CP437
                {},
                {"OUT\\NEWS", "BUL\\*.TXT"},
                "",
                0,
                "Adding \xe2\x94\x80\xc3\xa9.TXT  stored 0%\r\n",
                "",
                "OUT/NEWS.ZIP",
                listing_of("", {{"\xc4\x82.TXT", kMenu}})},
        RunCase{"a_name_that_would_make_a_path_is_stored_with_underscores",
                {{"BUL/BULLET\\..\\..\\AUTOEXEC.BBS", kMenu}},
                {},
                {"OUT\\NEWS", "BUL/BULLET*.BBS"},
                "",
                0,
                "Adding BULLET\\..\\..\\AUTOEXEC.BBS  stored 0%\r\n",
                "pkzip: {dir}/BUL/BULLET\\..\\..\\AUTOEXEC.BBS: stored as "
                "BULLET_.._.._AUTOEXEC.BBS: a character that CP437 or a DOS name cannot hold "
                "became an underscore\r\n",
                "OUT/NEWS.ZIP",
                listing_of("", {{"BULLET_.._.._AUTOEXEC.BBS", kMenu}})},
        RunCase{"options_stand_anywhere_in_either_case",
                {{"BUL/A.TXT", kMenu}},
                {},
                {"-z", "-a", "OUT\\NEWS", "BUL\\A.TXT"},
                kComment + "\r\n",
                0,
                "Adding A.TXT  stored 0%\r\n",
                "",
                "OUT/NEWS.ZIP",
                listing_of(kComment, {{"A.TXT", kMenu}})},
        RunCase{"an_ansi_comment_keeps_every_byte",
                {{"BUL/A.TXT", kMenu}},
                {},
                {"OUT\\NEWS", "-A", "BUL\\A.TXT", "-Z"},
                kAnsiComment + "\r\n",
                0,
                "Adding A.TXT  stored 0%\r\n",
                "",
                "OUT/NEWS.ZIP",
                listing_of(kAnsiComment, {{"A.TXT", kMenu}})},
        // A comment is stored in CP437, as names are: UTF-8 text becomes its
        // CP437 bytes, a character CP437 lacks an underscore; it ends at the
        // first Ctrl-Z, less one line end, and other line ends stay.
        RunCase{"a_utf8_comment_is_stored_in_cp437_up_to_a_ctrl_z",
                {{"BUL/A.TXT", kMenu}},
                {},
                {"OUT\\NEWS", "-A", "BUL\\A.TXT", "-Z"},
                "Caf\xc3\xa9 \xe2\x82\xac\r\n\xe2\x96\x88\r\n\x1a and not this\r\n",
                0,
                "Adding A.TXT  stored 0%\r\n",
                "",
                "OUT/NEWS.ZIP",
                listing_of("Caf\x82 _\r\n\xdb", {{"A.TXT", kMenu}})},
        RunCase{"the_comment_stays_without_z",
                {{"BUL/A.TXT", kMenu}},
                OldArchive{"OUT/NEWS.ZIP", kAnsiComment, {{"OLD.TXT", "old"}}},
                {"OUT\\NEWS", "-A", "BUL\\A.TXT"},
                "ignored\r\n",
                0,
                "Adding A.TXT  stored 0%\r\n",
                "",
                "OUT/NEWS.ZIP",
                listing_of(kAnsiComment, {{"OLD.TXT", "old"}, {"A.TXT", kMenu}})},
        RunCase{"an_empty_comment_takes_the_old_one_away",
                {{"BUL/A.TXT", kMenu}},
                OldArchive{"OUT/NEWS.ZIP", kComment, {{"OLD.TXT", "old"}}},
                {"OUT\\NEWS", "-A", "BUL\\A.TXT", "-Z"},
                "\r\n",
                0,
                "Adding A.TXT  stored 0%\r\n",
                "",
                "OUT/NEWS.ZIP",
                listing_of("", {{"OLD.TXT", "old"}, {"A.TXT", kMenu}})},
        // A file named that is missing is left out (18), as one that
        // cannot be read; a pattern that matches nothing is only a warning.
        RunCase{
            "a_missing_file_is_left_out_and_the_others_go_in",
            {{"BUL/A.TXT", kMenu}},
            {},
            {"OUT\\NEWS", "-A", "BUL\\MISSING.TXT", "BUL\\A.TXT", "NODIR\\*.TXT", "NODIR\\B.TXT"},
            "",
            18,
            "Adding A.TXT  stored 0%\r\n",
            "pkzip: BUL\\MISSING.TXT: cannot open: No such file or directory\r\n"
            "pkzip: NODIR\\*.TXT: no file matches\r\n"
            "pkzip: NODIR\\B.TXT: cannot open: No such file or directory\r\n"
            "pkzip: some files were left out: see above\r\n",
            "OUT/NEWS.ZIP",
            listing_of("", {{"A.TXT", kMenu}})},
        RunCase{"no_file_matched_leaves_the_archive_exactly_as_it_was",
                {{"BUL/BULLETIN.CLR", kMenu}},
                OldArchive{"OUT/NEWS.ZIP", kComment, {{"OLD.TXT", "old"}}},
                {"OUT\\NEWS", "-A", "BUL\\BULLET*.CLR", "-XBULLETIN.CLR", "-Z"},
                kAnsiComment,
                12,
                kNothingKept,
                ""},
        RunCase{"no_file_matched_makes_no_archive",
                {{"BUL/", ""}},
                {},
                {"OUT\\NEWS", "-A", "BUL\\BULLET*.BBS"},
                "",
                12,
                kNothingMade,
                "pkzip: BUL\\BULLET*.BBS: no file matches\r\n"},
        RunCase{"no_file_named", {{"OUT/", ""}}, {}, {"OUT\\NEWS", "-A"}, "", 12, kNothingMade, ""},
        RunCase{"a_directory_is_no_file",
                {{"BUL/", ""}},
                {},
                {"OUT\\NEWS", "BUL"},
                "",
                18,
                "",
                "pkzip: BUL: not a regular file\r\n"
                "pkzip: some files were left out: see above (no archive made)\r\n"},
        RunCase{"the_first_of_two_files_of_one_name_wins",
                {{"A/X.TXT", "first"}, {"B/x.txt", "second"}},
                {},
                {"OUT\\NEWS", "A\\X.TXT", "B\\*.TXT"},
                "",
                0,
                "Adding X.TXT  stored 0%\r\n",
                "pkzip: {dir}/B/x.txt: left out: a file named X.TXT is already being added\r\n",
                "OUT/NEWS.ZIP",
                listing_of("", {{"X.TXT", "first"}})},
        RunCase{
            "two_files_that_make_one_entry_name_keep_the_first",
            {{"A/X\xe2\x82\xac.TXT", "first"},           // X€: X_ in CP437
             {"B/x\xe2\x9c\x93.txt", "second"},          // x✓: x_ in CP437
             {"C/_\xc3\xa9.TXT", "third"},               // _é: _\x82
             {"C/\xe2\x94\x80\xc3\xa9.TXT", "fourth"}},  // ─é: \xc4\x82
            {},
            {"OUT\\NEWS", "A\\*.TXT", "B\\*.TXT", "C\\*.TXT"},
            "",
            0,
            "Adding X\xe2\x82\xac.TXT  stored 0%\r\nAdding _\xc3\xa9.TXT  stored 0%\r\n"
            "Adding \xe2\x94\x80\xc3\xa9.TXT  stored 0%\r\n",
            "pkzip: {dir}/B/x\xe2\x9c\x93.txt: left out: a file named X\xe2\x82\xac.TXT is "
            "already being added\r\n"
            "pkzip: {dir}/A/X\xe2\x82\xac.TXT: stored as X_.TXT: a character that CP437 or a "
            "DOS name cannot hold became an underscore\r\n",
            "OUT/NEWS.ZIP",
            listing_of("",
                       {{"X_.TXT", "first"}, {"_\x82.TXT", "third"}, {"\xc4\x82.TXT", "fourth"}})},
        RunCase{"the_archive_never_goes_into_itself",
                {{"OUT/README.NOW", kMenu}},
                OldArchive{"OUT/NEWS.ZIP", "", {{"OLD.TXT", "old"}}},
                {"OUT\\NEWS", "OUT\\*.*"},
                "",
                0,
                "Adding README.NOW  stored 0%\r\n",
                "",
                "OUT/NEWS.ZIP",
                listing_of("", {{"OLD.TXT", "old"}, {"README.NOW", kMenu}})},
        RunCase{"a_damaged_archive_stays_as_it_was",
                {{"BUL/A.TXT", kMenu}},
                OldArchive{"OUT/NEWS.ZIP", "", {}, std::string("not an archive at all\r\n")},
                {"OUT\\NEWS", "-A", "BUL\\A.TXT"},
                "",
                2,
                "",
                "pkzip: {dir}/OUT/NEWS.ZIP: not a ZIP archive, or damaged: no end record at the "
                "end of the file (archive left unchanged)\r\n"},
        // An empty file holds nothing to lose: it is what a run killed while
        // it held the lock on a new archive leaves behind.
        RunCase{"an_empty_file_is_no_archive_yet",
                {{"BUL/A.TXT", kMenu}},
                OldArchive{"OUT/NEWS.ZIP", "", {}, std::string()},
                {"OUT\\NEWS", "-A", "BUL\\A.TXT"},
                "",
                0,
                "Adding A.TXT  stored 0%\r\n",
                "",
                "OUT/NEWS.ZIP",
                listing_of("", {{"A.TXT", kMenu}})},
        RunCase{"an_archive_with_a_broken_local_header_stays_as_it_was",
                {{"BUL/A.TXT", kMenu}},
                OldArchive{"OUT/NEWS.ZIP",
                           "",
                           {{"OLD.TXT", "old"}},
                           {},
                           [](const std::string& path) {
                             // The value can be taken unchecked because make_zip has just written
                             // this file.
                             std::string bytes = *testing::read_file(path);
                             // Offset 0 is where the first entry's local header starts, and its
                             // signature is four bytes long. Four bytes replace four, so the
                             // offsets kept in the central directory and the end record still
                             // hold, and the local header is the one thing wrong. The row thus
                             // reaches a later check than the one with no end record.
                             bytes.replace(0, 4, "XXXX");
                             testing::write_file(path, bytes);
                           }},
                {"OUT\\NEWS", "-A", "BUL\\A.TXT"},
                "",
                2,
                "",
                "pkzip: {dir}/OUT/NEWS.ZIP: not a ZIP archive, or damaged: an entry's local header "
                "has a bad signature "
                "(archive left unchanged)\r\n"},
        RunCase{"an_unknown_option",
                {{"BUL/A.TXT", kMenu}},
                {},
                {"OUT\\NEWS", "-Q", "BUL\\A.TXT"},
                "",
                16,
                "",
                "pkzip: unknown option -Q (no archive made)\r\n" + kUsage},
        RunCase{"an_unknown_option_with_an_archive",
                {{"BUL/A.TXT", kMenu}},
                OldArchive{"OUT/news.zip", "", {{"OLD.TXT", "old"}}},
                {"OUT\\NEWS", "-Q", "BUL\\A.TXT"},
                "",
                16,
                "",
                "pkzip: unknown option -Q (archive left unchanged)\r\n" + kUsage,
                "OUT/news.zip"},
        RunCase{"no_archive_named",
                {},
                {},
                {"-A"},
                "",
                16,
                "",
                "pkzip: no archive named (no archive made)\r\n" + kUsage},
        RunCase{"x_with_a_directory",
                {{"BUL/A.TXT", kMenu}},
                {},
                {"OUT\\NEWS", "BUL\\A.TXT", "-XBUL\\A.TXT"},
                "",
                16,
                "",
                "pkzip: -XBUL\\A.TXT: -X takes a file name without a directory (no archive "
                "made)\r\n" +
                    kUsage},
        RunCase{"a_pattern_for_the_archive",
                {{"BUL/A.TXT", kMenu}},
                {},
                {"OUT\\NE*S", "BUL\\A.TXT"},
                "",
                16,
                "",
                "pkzip: OUT\\NE*S.ZIP: not a valid archive name (no archive made)\r\n"},
        RunCase{"a_drive_letter",
                {{"BUL/A.TXT", kMenu}},
                {},
                {"C:\\NEWS", "BUL\\A.TXT"},
                "",
                16,
                "",
                "pkzip: C:\\NEWS.ZIP: drive letters and device names are not supported (no archive "
                "made)\r\n"},
        RunCase{"the_archives_directory_is_missing",
                {{"BUL/A.TXT", kMenu}},
                {},
                {"NOPE\\NEWS", "BUL\\A.TXT"},
                "",
                18,
                "",
                "pkzip: NOPE\\NEWS.ZIP: no such directory (no archive made)\r\n",
                "NOPE/NEWS.ZIP"},
        RunCase{"an_archive_that_is_a_directory",
                {{"BUL/A.TXT", kMenu}, {"OUT/NEWS.ZIP/", ""}},
                {},
                {"OUT\\NEWS", "BUL\\A.TXT"},
                "",
                18,
                "",
                "pkzip: {dir}/OUT/NEWS.ZIP: not a regular file (no archive made)\r\n"},
        RunCase{"a_file_name_that_dos_refuses",
                {{"BUL/A.TXT", kMenu}},
                OldArchive{"OUT/NEWS.ZIP", "", {{"OLD.TXT", "old"}}},
                {"OUT\\NEWS", "BUL\\A.TXT", "BUL\\A|B"},
                "",
                16,
                "",
                "pkzip: BUL\\A|B: not a valid file name (archive left unchanged)\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The board's four archiver lines, one after the other, as the command
// interpreter passes them on.
TEST(Pkzip, BoardLinesMakeTheArchive) {
  // The runs share one directory, and each adds to the archive the run before it left. The final
  // listing is therefore right only if entries and comment survive every later rewrite.
  TempDir dir;
  const std::string root = make_directory(dir);
  const std::string menu_clr = "\x1b[2J\x1b[1;36mBULLETINS\x1b[0m\r\n 1) News\r\n 2) Rules\r\n";
  const std::string menu_bbs = "BULLETINS\r\n 1) News\r\n 2) Rules\r\n";
  const std::string notice = "This archive holds the bulletins of the board.\r\n";
  // OTHER.BBS lies beside the bulletins but does not fit BULLET*, so it must not turn up in the
  // archive. README.NOW lies in the directory where the archive itself is made.
  write_files(root, {{"BBS/TEXT/BULLETIN.CLR", menu_clr},
                     {"BBS/TEXT/BULLETIN.BBS", menu_bbs},
                     {"BBS/TEXT/BULLET1.BBS", kRun},
                     {"BBS/TEXT/BULLET2.BBS", kMenu},
                     {"BBS/TEXT/BULLET1.CLR", kRun + "\x1b[0m"},
                     {"BBS/TEXT/BULLET2.CLR", "\x1b[31m" + kMenu},
                     {"BBS/TEXT/OTHER.BBS", "not a bulletin"},
                     {"BBS/FILES/README.NOW", notice}});
  // Each pair is the argument list and the standard input. The two pattern lines exclude the
  // BULLETIN files because the first line has added them already; without the exclusion they would
  // be replaced and move behind the numbered ones. Only the third line has -Z and so supplies a
  // comment.
  const std::vector<std::pair<std::vector<std::string>, std::string>> lines = {
      {{"BBS\\FILES\\NEWS", "-A", "BBS\\TEXT\\BULLETIN.CLR", "BBS\\TEXT\\BULLETIN.BBS"}, ""},
      {{"BBS\\FILES\\NEWS", "-A", "BBS\\TEXT\\BULLET*.BBS", "-XBULLETIN.BBS"}, ""},
      {{"BBS\\FILES\\NEWS", "-A", "BBS\\TEXT\\BULLET*.CLR", "-XBULLETIN.CLR", "-Z"},
       kComment + "\r\n"},
      {{"BBS\\FILES\\NEWS", "-A", "BBS\\FILES\\README.NOW"}, ""},
  };
  for (const auto& [arguments, input] : lines) {
    const testing::ProcessResult result = run_pkzip(root, arguments, input);
    EXPECT_EQ(result.status, 0) << arguments[3] << ": " << result.err;
    EXPECT_EQ(result.err, "") << arguments[3];
  }
  const std::string archive = root + "/BBS/FILES/NEWS.ZIP";
  // The comment set by the third run must outlast the fourth, which has no -Z. Within each pattern
  // the names are in byte order, and the groups follow the order of the runs.
  EXPECT_EQ(testing::zip_listing(archive),
            listing_of(kComment, {{"BULLETIN.CLR", menu_clr},
                                  {"BULLETIN.BBS", menu_bbs},
                                  {"BULLET1.BBS", kRun},
                                  {"BULLET2.BBS", kMenu},
                                  {"BULLET1.CLR", kRun + "\x1b[0m"},
                                  {"BULLET2.CLR", "\x1b[31m" + kMenu},
                                  {"README.NOW", notice}}));
  EXPECT_TRUE(testing::unzip_accepts(archive));
}

// Every entry written is one that DOS unzippers read: deflate or store,
// no ZIP64, no data descriptor, no UTF-8 flag, no extra fields, version
// 2.0 to extract, made by MS-DOS with the archive attribute. A replaced
// entry keeps nothing of the one before, here made by Info-ZIP's zip with
// its extra fields and Unix attributes.
TEST(Pkzip, EntriesAreWhatDosUnzippersRead) {
  TempDir dir;
  const std::string root = make_directory(dir);
  // Bytes that deflate cannot shrink, so this entry has to fall back to being stored. The seed is
  // fixed, which gives the same file, and the same choice of method, on each run of the test.
  std::string noise;
  for (unsigned x = 1; noise.size() < 3000;) {
    // Unsigned arithmetic wraps by definition, so overflow is harmless here. The byte is taken
    // from bit 16 upwards because the low bits of such a generator repeat after short periods,
    // which deflate could make use of.
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 16);
  }
  // Every pair of letters of a..p exactly once: no repeat deflate could use.
  std::string literals;
  // 16 times 16 groups of three bytes make 768 bytes with only 17 different values. The saving
  // must come from shorter codes for those values, so the file is still deflated although it
  // offers no matches.
  for (char a = 'a'; a <= 'p'; ++a) {
    for (char b = 'a'; b <= 'p'; ++b) literals += {a, b, ' '};
  }
  // FOREIGN.TXT exists twice: the one in OUT goes into the old archive, and the one in BUL must
  // then replace it.
  write_files(root, {{"BUL/EMPTY.TXT", ""},
                     {"BUL/NOISE.BIN", noise},
                     {"BUL/RUN.TXT", kRun},
                     {"BUL/LITERALS.TXT", literals},
                     {"BUL/B\xc3\x84R.TXT", kRun},
                     {"BUL/\xe2\x94\x80\xc3\xa9.TXT", kMenu},  // C4 82, stored as it is
                     {"BUL/FOREIGN.TXT", kMenu},
                     {"OUT/FOREIGN.TXT", "old"}});
  // -j drops the directories, so the entry is called plain FOREIGN.TXT and clashes with the file
  // from BUL. With the path kept, the names would differ and nothing would be replaced.
  ASSERT_EQ(testing::run_process(
                {ZIP_PATH, "-q", root + "/OUT/NEWS.ZIP", root + "/OUT/FOREIGN.TXT", "-j"})
                .status,
            0);
  // Makes sure that the entry to be replaced really starts out marked as made on Unix (3).
  // Otherwise the later check that nothing of it remains would pass without proving anything.
  ASSERT_NE(testing::zip_headers(root + "/OUT/NEWS.ZIP").find("made-by=3"), std::string::npos);

  const testing::ProcessResult result = run_pkzip(root, {"OUT\\NEWS", "BUL\\*.*"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The part after "local=" repeats version, flags and method from the entry's local header. Both
  // copies are checked, since some unzippers read the one and some the other.
  const std::string stored =
      " made-by=0/63 needs=20 flags=0x0 method=0 attributes=0x20 "
      "extra=0/0 local=20/0x0/0\n";
  // Flag 0x2 records the strongest deflate setting and is harmless to old readers. A data
  // descriptor would show as 0x8 and a UTF-8 name as 0x800, so an exact match rules out both.
  const std::string deflated =
      " made-by=0/63 needs=20 flags=0x2 method=8 attributes=0x20 "
      "extra=0/0 local=20/0x2/8\n";
  // The order is that of the names on disk: B\xc3\x84R.TXT sorts under B, and the name that starts
  // with \xe2 comes after the ASCII ones. The stored names are in CP437, where \xc3\x84 is \x8e.
  // Files that deflate does not make smaller, the empty one included, have method 0.
  EXPECT_EQ(testing::zip_headers(root + "/OUT/NEWS.ZIP"),
            "zip64=no\n"
            "B\x8eR.TXT" +
                deflated + "EMPTY.TXT" + stored + "FOREIGN.TXT" + stored + "LITERALS.TXT" +
                deflated + "NOISE.BIN" + stored + "RUN.TXT" + deflated + "\xc4\x82.TXT" + stored);
  EXPECT_TRUE(testing::unzip_accepts(root + "/OUT/NEWS.ZIP"));
}

// The first block of a literal-only file's stream, read bit by bit: its
// distance code must have codes, or the unzipper built into Windows
// refuses the archive.
TEST(Pkzip, ALiteralOnlyFileStillGetsDistanceCodes) {
  // Takes the archive and the entry name, and prints either the block type, if the first block has
  // no code tables of its own, or how many distance codes have a length above zero. The data's
  // start is worked out from the local header's own name and extra lengths, as these may differ
  // from the central directory's. Literal and distance lengths are decoded as one list and split
  // only at the end, because a repeat symbol may run across the border between them.
  constexpr const char* kDistanceCodes = R"(
import struct, sys, zipfile
data = open(sys.argv[1], 'rb').read()
entry = zipfile.ZipFile(sys.argv[1]).getinfo(sys.argv[2])
assert entry.compress_type == zipfile.ZIP_DEFLATED
name_length, extra_length = struct.unpack('<HH', data[entry.header_offset + 26:entry.header_offset + 30])
start = entry.header_offset + 30 + name_length + extra_length
stream = data[start:start + entry.compress_size]
position = 0
def bits(count):
    global position
    value = 0
    for k in range(count):
        value |= ((stream[position >> 3] >> (position & 7)) & 1) << k
        position += 1
    return value
final, kind = bits(1), bits(2)
if kind != 2:
    print('block type %d' % kind)
    sys.exit()
literal_count, distance_count, length_count = bits(5) + 257, bits(5) + 1, bits(4) + 4
order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]
code_lengths = [0] * 19
for k in range(length_count):
    code_lengths[order[k]] = bits(3)
codes, code = {}, 0
for length in range(1, 8):
    for symbol in range(19):
        if code_lengths[symbol] == length:
            codes[(length, code)] = symbol
            code += 1
    code <<= 1
lengths = []
while len(lengths) < literal_count + distance_count:
    code, length = 0, 0
    while (length, code) not in codes:
        code, length = (code << 1) | bits(1), length + 1
    symbol = codes[(length, code)]
    if symbol < 16: lengths.append(symbol)
    elif symbol == 16: lengths += [lengths[-1]] * (3 + bits(2))
    elif symbol == 17: lengths += [0] * (3 + bits(3))
    else: lengths += [0] * (11 + bits(7))
print('distance codes %d' % sum(1 for l in lengths[literal_count:] if l))
)";
  TempDir dir;
  const std::string root = make_directory(dir);
  // Every three-letter sequence of a..h exactly once.
  std::string text;
  // 512 groups of four bytes make 2048 bytes with only nine different values. That is enough for
  // short codes to pay off, which matters because the script insists on a deflated entry.
  for (char a = 'a'; a <= 'h'; ++a) {
    for (char b = 'a'; b <= 'h'; ++b) {
      for (char c = 'a'; c <= 'h'; ++c) text += {a, b, c, '.'};
    }
  }
  write_files(root, {{"LITERALS.TXT", text}});
  // The archive goes straight into the scratch directory, so no OUT is needed here.
  ASSERT_EQ(run_pkzip(root, {"NEWS", "LITERALS.TXT"}).status, 0);
  const std::string report =
      testing::run_python(kDistanceCodes, {root + "/NEWS.ZIP", "LITERALS.TXT"});
  // Guards the number parsed next: for a report of a block type or a Python error, std::stoi would
  // throw or read the wrong text, and the report itself would not be shown.
  ASSERT_TRUE(report.starts_with("distance codes ")) << report;
  // 15 is the length of "distance codes " with its final space, so the rest of the report is the
  // count.
  EXPECT_GT(std::stoi(report.substr(15)), 0) << report;
  // Codes in the table are not enough by themselves; the entry must also unpack to the same text.
  EXPECT_EQ(testing::zip_listing(root + "/NEWS.ZIP"), listing_of("", {{"LITERALS.TXT", text}}));
}

// DOS dates and times in local time, two seconds apart, from 1980 to 2107.
TEST(Pkzip, EntryTimesAreLocalDosTimesClampedToTheirRange) {
  // One run of pkzip on one file: the zone it runs in, the file's modification time, and the time
  // the entry should show.
  struct Case {
    // A POSIX zone string, whose sign is the reverse of the usual one: XYZ-3 is three hours ahead
    // of UTC.
    const char* zone;
    // Seconds since 1970 in UTC, in 64 bits because the last two cases do not fit in 32 signed
    // ones.
    std::int64_t mtime;
    const char* time;
  };
  // DOS keeps seconds halved, so 31 is stored as 15 and reads back as 30. The row with 315525600
  // fixes the order of the steps: it is 22:00 on 1979-12-31 in UTC and 01:00 on 1980-01-01 three
  // hours east. Clamping before the change to local time would move it to midnight UTC and give
  // 03:00.
  const Case cases[] = {
      {"UTC0", 1709646331, "2024-03-05 13:45:30"},   // 13:45:31 UTC
      {"XYZ-3", 1709646331, "2024-03-05 16:45:30"},  // three hours east
      {"XYZ+5", 1709646331, "2024-03-05 08:45:30"},  // five hours west
      {"UTC0", 0, "1980-01-01 00:00:00"},            // 1970
      {"UTC0", 315532799, "1980-01-01 00:00:00"},    // 1979-12-31 23:59:59
      {"XYZ-3", 315525600, "1980-01-01 01:00:00"},   // 1979 in UTC, 1980 here
      {"UTC0", 4354819199, "2107-12-31 23:59:58"},   // 2107-12-31 23:59:59
      {"UTC0", 5680281600, "2107-12-31 23:59:58"},   // 2150
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string root = make_directory(dir);
    write_files(root, {{"A.TXT", kMenu}});
    // utimensat takes the access time first and the modification time second. Setting both alike
    // leaves no doubt about which one the entry shows.
    const struct timespec times[2] = {{static_cast<time_t>(c.mtime), 0},
                                      {static_cast<time_t>(c.mtime), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root + "/A.TXT").c_str(), times, 0), 0);
    // TZ is taken out before the new one is added, since with two entries of one name it would be
    // uncertain which the child sees.
    std::vector<std::string> env = testing::environment_without({"TZ"});
    env.push_back(std::string("TZ=") + c.zone);
    ASSERT_EQ(run_pkzip(root, {"NEWS", "A.TXT"}, "", env).status, 0);
    EXPECT_EQ(testing::zip_times(root + "/NEWS.ZIP"), std::string("A.TXT ") + c.time + "\n")
        << c.zone << " " << c.mtime;
  }
}

// The new archive takes the place of the old one with its permissions; a
// new one gets the usual 0666 less the umask, but its owner may write it.
TEST(Pkzip, TheNewArchiveKeepsThePermissions) {
  TempDir dir;
  const std::string root = make_directory(dir);
  write_files(root, {{"A.TXT", kMenu}, {"OLD/", ""}});
  testing::make_zip(root + "/OLD/NEWS.ZIP", "", {{"OLD.TXT", "old"}});
  // Under a umask of 022 a fresh archive would get 0644, so 0640 shows that the mode was carried
  // over and not made anew.
  ASSERT_EQ(chmod((root + "/OLD/NEWS.ZIP").c_str(), 0640), 0);
  ASSERT_EQ(run_pkzip(root, {"OLD\\NEWS", "A.TXT"}).status, 0);
  ASSERT_EQ(run_pkzip(root, {"NEW", "A.TXT"}).status, 0);

  // umask can be read only by setting it, so it is put back at once. The runs above were started
  // under this same mask, as a child inherits it.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat info;
  ASSERT_EQ(stat((root + "/OLD/NEWS.ZIP").c_str(), &info), 0);
  // 07777 cuts off the file type bits, which stat reports in the same field.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  ASSERT_EQ(stat((root + "/NEW.ZIP").c_str(), &info), 0);
  // With a mask of 022 this is 0644.
  EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);

  // A umask that takes the owner's write permission leaves it on a new
  // archive, which the next run (the next line of the job) adds to.
  for (const char* name : {"MASKED", "MASKED"}) {
    // The mask is set inside a shell so that the test process keeps its own. PKZIP_BINARY becomes
    // $0, and exec puts pkzip in the shell's place, so the status checked is that of pkzip. The
    // loop uses one name twice: the first run makes the archive and the second must be able to add
    // to it.
    const testing::ProcessResult masked = testing::run_process(
        {"/bin/sh", "-c", std::string("umask 0277 && exec \"$0\" ") + name + " A.TXT",
         PKZIP_BINARY},
        ProcessOptions{.cwd = root});
    EXPECT_EQ(masked.status, 0) << masked.err;
  }
  ASSERT_EQ(stat((root + "/MASKED.ZIP").c_str(), &info), 0);
  // 0666 less 0277 is 0400, and the owner's write bit added to that gives 0600. The second run
  // must have kept it.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Starts pkzip in `directory` without waiting for it, its standard streams
// on /dev/null, with `ignored` (if not 0) ignored and the other ending
// signals at their default action.
pid_t start_pkzip(const std::string& directory, const std::vector<std::string>& arguments,
                  int ignored) {
  // All strings are built before the fork, so the child has no need to allocate memory between
  // fork and exec, where a lock held by another thread of the parent could block it.
  std::vector<std::string> strings = {PKZIP_BINARY};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings above, which must not grow or change from here on.
  for (std::string& a : strings) argv.push_back(a.data());
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  // The parent gets the process id, or -1 if fork failed, and returns at once; the caller has to
  // check it and to wait for the child. Everything below runs in the child.
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // An ignored signal stays ignored across exec, which is how nohup works, so the setting reaches
  // pkzip. With 0 none of the three matches and all get their default action, whatever the test
  // itself was started with.
  for (int s : {SIGHUP, SIGINT, SIGTERM}) signal(s, s == ignored ? SIG_IGN : SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask survives exec as well. A signal blocked by the parent would stay pending in
  // pkzip and not end it.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  // _exit leaves without the parent's exit handlers and without writing its buffered output a
  // second time. The statuses 126 and 127 follow the shell's custom for a command that could not
  // be run.
  if (chdir(directory.c_str()) != 0) _exit(126);
  execv(argv[0], argv.data());
  // Reached only if execv fails, since on success it does not return.
  _exit(127);
}

// Whether a temporary file turns up in `directory` while `pid` runs.
bool temporary_file_appears(pid_t pid, const std::string& directory) {
  // A steady clock is not moved by changes to the system time. The limit keeps a hanging pkzip
  // from blocking the test for good.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (hidden_files(directory).empty()) {
    int status;
    // waitpid with WNOHANG gives 0 as long as the child runs, so any other value ends the wait
    // without a file found. When a file does appear, the loop stops with the child not yet waited
    // for, and its status is still there for the caller.
    if (waitpid(pid, &status, WNOHANG) != 0 || std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    usleep(1000);
  }
  return true;
}

// A signal that ends the run while it writes the new archive takes the
// temporary file with it, and the old archive stays as it was; a signal
// the run was started to ignore (nohup) lets it finish.
TEST(Pkzip, AnEndingSignalLeavesNoTemporaryFile) {
  // One signal and how the run should take it; the name appears in the failure messages.
  struct Case {
    const char* name;
    int signal;
    // True starts pkzip with the signal ignored, so the run must finish its work as if nothing had
    // been sent.
    bool ignored;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, false},
      {"SIGINT", SIGINT, false},
      {"SIGHUP", SIGHUP, false},
      {"SIGHUP under nohup", SIGHUP, true},
  };
  // Random letters keep deflate at its strongest busy, and the temporary
  // file there, for a while.
  std::string letters(24u << 20, ' ');
  // 24u << 20 is 25,165,824 letters. They are made once, before the loop, and serve all the cases;
  // the fixed seed gives the same text each time.
  std::uint32_t x = 1;
  for (char& c : letters) {
    x = x * 1103515245u + 12345u;
    // 16 different letters, a to p, carry four bits each: the text can be shortened to about half,
    // but random order offers deflate little to match.
    c = static_cast<char>('a' + (x >> 16) % 16);
  }
  for (const Case& c : cases) {
    TempDir dir;
    const std::string root = make_directory(dir);
    write_files(root, {{"BUL/BIG.TXT", letters}, {"OUT/", ""}});
    const std::string archive = root + "/OUT/NEWS.ZIP";
    // Without an old archive there would be nothing to show that an ended run leaves it alone.
    testing::make_zip(archive, kComment, {{"OLD.TXT", "old"}});
    const std::optional<std::string> before = testing::read_file(archive);

    const pid_t pid =
        start_pkzip(root, {"OUT\\NEWS", "-A", "BUL\\BIG.TXT"}, c.ignored ? c.signal : 0);
    // Must hold before any kill: a process id of -1 would send the signal to every process the
    // user may reach, not to one child.
    ASSERT_GT(pid, 0);
    // Waiting for the temporary file makes the signal arrive while the new archive is being
    // written. Sent at once, it could end pkzip before there was anything to clean up.
    const bool appeared = temporary_file_appears(pid, root + "/OUT");
    if (!appeared) kill(pid, SIGKILL);
    ASSERT_TRUE(appeared) << c.name << ": no temporary file while pkzip ran";
    ASSERT_EQ(kill(pid, c.signal), 0) << c.name;
    int status = 0;
    // Blocks until the child is gone, so the files looked at below are in their final state.
    ASSERT_EQ(waitpid(pid, &status, 0), pid) << c.name;

    if (c.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << status;
      // The new archive must differ from the old one, or a run that quietly did nothing would pass
      // as finished.
      EXPECT_NE(testing::read_file(archive), before) << c.name;
      EXPECT_TRUE(testing::unzip_accepts(archive)) << c.name;
    } else {
      // pkzip has to die by the signal itself. Cleaning up and then exiting with a status of its
      // own would fail here, and a calling shell could not tell that the run was interrupted.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.name << ": " << status;
      EXPECT_EQ(testing::read_file(archive), before) << c.name << ": the archive changed";
    }
    // Holds for both endings: the finished run has put its temporary file in the archive's place,
    // and the ended one has removed it.
    EXPECT_EQ(hidden_files(root + "/OUT"), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace tolvare

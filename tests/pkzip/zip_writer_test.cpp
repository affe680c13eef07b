// Archives the writer makes, checked by real readers: `unzip -t`, Python's
// zipfile (every entry read and its CRC checked), 7-Zip's test and
// libarchive's bsdtar extracting everything. Entries copied raw from
// archives that zipfile and Info-ZIP's zip made must read back with the
// headers they had there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "python_zip.h"
#include "subprocess.h"
#include "zip_reader.h"
#include "zip_writer.h"

namespace tolvare {
namespace {

// Writes at offsets in a file. Writes of `zeros` past the end of the file
// are left as a hole, so that a sparse 4 GiB entry costs almost nothing.
class FileSink : public ByteSink {
 public:
  explicit FileSink(const std::string& path, const unsigned char* zeros = nullptr)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)), zeros_(zeros) {}
  ~FileSink() override {
    if (fd_ >= 0) {
      EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(end_)), 0);
      ::close(fd_);
    }
  }
  ZipResult write_at(std::uint64_t offset, const void* data, std::size_t size) override {
    if (data != zeros_ || offset < end_) {
      for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(fd_, static_cast<const char*>(data) + done, size - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0) return ZipError::write_failed(errno);
        done += static_cast<std::size_t>(n);
      }
    }
    end_ = std::max<std::uint64_t>(end_, offset + size);
    return ZipResult::success();
  }

 private:
  int fd_;
  const unsigned char* zeros_;
  std::uint64_t end_ = 0;
};

class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    struct stat facts {};
    if (fd_ >= 0 && ::fstat(fd_, &facts) == 0) size_ = static_cast<std::uint64_t>(facts.st_size);
  }
  ~FileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint64_t size() const override { return size_; }
  Result<ZipError, std::size_t> read_at(std::uint64_t offset, void* buffer,
                                        std::size_t size) override {
    const ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (n < 0) return ZipError::read_failed(errno);
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<ZipError, std::size_t> read_at(std::uint64_t offset, void* buffer,
                                        std::size_t size) override {
    const std::size_t got =
        offset < bytes_.size() ? std::min<std::size_t>(size, bytes_.size() - offset) : 0;
    std::memcpy(buffer, bytes_.data() + std::min<std::size_t>(offset, bytes_.size()), got);
    return got;
  }

 private:
  std::string bytes_;
};

std::string raw_deflate(std::string_view data) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::span<const unsigned char> bytes_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

struct Added {
  std::string name;
  std::string content;
  std::uint16_t method = zip::kMethodDeflated;
  bool may_need_zip64 = false;
};

// Adds the entry in pieces of at most 7 bytes, as a stream would come.
void add(ZipWriter& writer, const Added& added) {
  const std::string data =
      added.method == zip::kMethodDeflated ? raw_deflate(added.content) : added.content;
  ASSERT_TRUE(writer.begin_entry({added.name, added.method, 0x6000, 0x5a21, added.may_need_zip64})
                  .succeeded());
  for (std::size_t at = 0; at < data.size(); at += 7) {
    ASSERT_TRUE(writer.write_data(bytes_of(std::string_view(data).substr(at, 7))).succeeded());
  }
  ASSERT_TRUE(
      writer.end_entry(crc_of(added.content), data.size(), added.content.size()).succeeded());
}

// The zip_headers line of an entry the writer made.
std::string profile(const Added& added) {
  const bool deflated = added.method == zip::kMethodDeflated;
  const std::string needs = added.may_need_zip64 ? "45" : "20";
  return added.name + " made-by=0/63 needs=" + needs + " flags=" + (deflated ? "0x2" : "0x0") +
         " method=" + (deflated ? "8" : "0") + " attributes=0x20 extra=0/" +
         (added.may_need_zip64 ? "20" : "0") + " local=" + needs + "/" +
         (deflated ? "0x2/8" : "0x0/0") + "\n";
}

// `unzip -t` finds the archive sound; an empty one it only warns about.
bool unzip_accepts(const std::string& archive) {
  const testing::ProcessResult r = testing::run_process({UNZIP_PATH, "-tq", archive});
  return r.status == 0 ||
         (r.status == 1 && (r.out + r.err).find("zipfile is empty") != std::string::npos);
}

bool seven_zip_accepts(const std::string& archive) {
  return testing::run_process({SEVEN_ZIP_PATH, "t", "-bd", archive}).status == 0;
}

bool bsdtar_extracts(const std::string& archive) {
  const testing::ProcessResult r = testing::run_process({BSDTAR_PATH, "-xOf", archive});
  return r.status == 0 && r.err.empty();
}

// Old archives to copy entries from, as other archivers make them.
enum class Old { kNone, kZipfile, kInfoZip, kInfoZipStreamed };

void make_old(Old old, const testing::TempDir& dir, const std::string& path) {
  switch (old) {
    case Old::kNone:
      return;
    case Old::kZipfile:
      testing::run_python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('OLD/NEWS.TXT', 'news ' * 40)
    z.writestr(zipfile.ZipInfo('STORED.BIN', (2001, 2, 3, 4, 5, 6)), bytes(range(256)))
    z.comment = b'old comment'
)",
                          {path});
      return;
    case Old::kInfoZip:
      testing::write_file(dir / "in/BULLETIN.TXT", std::string(3000, 'b') + "end\r\n");
      testing::write_file(dir / "in/EMPTY.TXT", "");
      ASSERT_EQ(testing::run_process({ZIP_PATH, "-qX", path, "BULLETIN.TXT", "EMPTY.TXT"},
                                     {.cwd = dir / "in"})
                    .status,
                0);
      return;
    case Old::kInfoZipStreamed:
      ASSERT_EQ(testing::run_process({"/bin/sh", "-c",
                                      "printf 'streamed bulletin %.0s' $(seq 50) | zip -q - - | "
                                      "cat > '" +
                                          path + "'"})
                    .status,
                0);
      return;
  }
}

// Lines of `text` that start with one of the names.
std::string lines_for(const std::string& text, const ZipArchive& archive) {
  std::string kept;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at) + 1;
    const std::string line = text.substr(at, end - at);
    for (const ZipEntry& e : archive.entries) {
      if (line.starts_with(e.name + "=") || line.starts_with(e.name + " ")) kept += line;
    }
    at = end;
  }
  return kept;
}

struct WriterCase {
  const char* name;
  std::string preamble = {};
  std::vector<Added> before = {};  // new entries before the copied ones
  Old old = Old::kNone;
  std::vector<Added> after = {};
  std::string comment = {};
};

std::vector<WriterCase> writer_cases() {
  const std::string text = "Bulletin #1\r\n" + std::string(500, '=') + "\r\nEnd.\r\n";
  return {
      {.name = "stored_and_deflated",
       .before = {{"NEWS.TXT", text},
                  {"RAW.BIN", std::string("\x00\x01\x02\xff", 4), zip::kMethodStored}}},
      {.name = "empty_files", .before = {{"EMPTY.TXT", ""}, {"EMPTY.BIN", "", zip::kMethodStored}}},
      {.name = "no_entries_only_a_comment", .comment = "nothing here"},
      {.name = "high_cp437_names",
       .before = {{"\x80\x81\x82\xe1.TXT", text}, {"\xb0\xdb\xfe", "x", zip::kMethodStored}}},
      {.name = "ansi_comment",
       .before = {{"A.TXT", text}},
       .comment = "\x1b[0;1;36m\xc9\xcd\xcd\xbb TOLVARE BBS \xc8\xcd\xbc\x1b[0m\r\n"},
      {.name = "preamble",
       .preamble = "MZ\x90" + std::string(300, '\x7f') + "stub end",
       .before = {{"IN.TXT", text}}},
      {.name = "zip64_room_reserved_for_small_entries",
       .before = {{"BIG?.TXT", text, zip::kMethodDeflated, true},
                  {"BIG?.BIN", "raw", zip::kMethodStored, true}}},
      {.name = "copied_from_zipfile",
       .before = {{"FIRST.TXT", "first"}},
       .old = Old::kZipfile,
       .after = {{"LAST.TXT", text}},
       .comment = "new comment"},
      {.name = "copied_from_info_zip", .old = Old::kInfoZip, .after = {{"NEW.TXT", text}}},
      {.name = "copied_streamed_entry_with_descriptor",
       .preamble = "stub",
       .before = {{"X.TXT", "x"}},
       .old = Old::kInfoZipStreamed},
  };
}

class WriterCases : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterCases, RealReadersAcceptTheArchive) {
  const WriterCase& c = GetParam();
  testing::TempDir dir;
  const std::string old_path = dir / "OLD.ZIP";
  const std::string path = dir / "NEW.ZIP";
  make_old(c.old, dir, old_path);
  ZipArchive old;
  std::optional<FileSource> old_file;
  if (c.old != Old::kNone) {
    old_file.emplace(old_path);
    Result<ZipError, ZipArchive> read = read_zip(*old_file);
    ASSERT_TRUE(read.succeeded());
    old = std::move(read).value();
  }
  {
    FileSink sink(path);
    ZipWriter writer(sink);
    if (!c.preamble.empty()) {
      StringSource stub(c.preamble);
      ASSERT_TRUE(writer.copy_preamble(stub, c.preamble.size()).succeeded());
    }
    for (const Added& added : c.before) add(writer, added);
    for (const ZipEntry& entry : old.entries)
      ASSERT_TRUE(writer.copy_entry(entry, *old_file).succeeded());
    for (const Added& added : c.after) add(writer, added);
    ASSERT_TRUE(writer.finish(c.comment).succeeded());
  }

  EXPECT_TRUE(unzip_accepts(path));
  EXPECT_TRUE(seven_zip_accepts(path));
  EXPECT_TRUE(bsdtar_extracts(path));
  testing::Entries entries;
  for (const Added& added : c.before) entries.emplace_back(added.name, added.content);
  std::string expected = testing::listing_of(c.comment, entries);
  if (c.old != Old::kNone) expected += lines_for(testing::zip_listing(old_path), old);
  entries.clear();
  for (const Added& added : c.after) entries.emplace_back(added.name, added.content);
  expected += testing::listing_of("", entries).substr(std::string("comment=\n").size());
  EXPECT_EQ(testing::zip_listing(path), expected);

  std::string headers = "zip64=no\n";
  for (const Added& added : c.before) headers += profile(added);
  if (c.old != Old::kNone) headers += lines_for(testing::zip_headers(old_path), old);
  for (const Added& added : c.after) headers += profile(added);
  EXPECT_EQ(testing::zip_headers(path), headers);
  EXPECT_EQ(testing::read_file(path)->substr(0, c.preamble.size()), c.preamble);
}

INSTANTIATE_TEST_SUITE_P(Table, WriterCases, ::testing::ValuesIn(writer_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// More entries than the end record can count: zip64 end records.
TEST(ZipWriter, ManyEntriesGetZip64EndRecords) {
  testing::TempDir dir;
  const std::string path = dir / "MANY.ZIP";
  std::vector<std::string> names;
  {
    FileSink sink(path);
    ZipWriter writer(sink);
    for (int i = 0; i < 65536 + 2; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%05X", i);
      names.emplace_back(name);
      ASSERT_TRUE(writer.begin_entry({name, zip::kMethodStored, 0, 0x21, false}).succeeded());
      ASSERT_TRUE(writer.write_data(bytes_of(std::string_view(name, 1))).succeeded());
      ASSERT_TRUE(writer.end_entry(crc_of(std::string_view(name, 1)), 1, 1).succeeded());
    }
    ASSERT_TRUE(writer.finish("many").succeeded());
  }
  EXPECT_TRUE(unzip_accepts(path));
  EXPECT_TRUE(seven_zip_accepts(path));
  const std::string read = testing::run_python(R"(
import sys, zipfile
data = open(sys.argv[1], 'rb').read()
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(b'PK\x06\x06' in data, z.comment.decode(), ' '.join(i.filename for i in z.infolist()))
)",
                                               {path});
  std::string expected = "True many";
  for (const std::string& name : names) expected += " " + name;
  EXPECT_EQ(read, expected + "\n");
}

// An entry past 4 GiB, and entries (new and copied) that begin past 4 GiB,
// in a sparse file. The readers are asked about the small entries only.
TEST(ZipWriter, SizesAndOffsetsPast4GiBGoIntoZip64Fields) {
  testing::TempDir dir;
  const std::string old_path = dir / "OLD.ZIP";
  const std::string path = dir / "HUGE.ZIP";
  make_old(Old::kZipfile, dir, old_path);
  FileSource old_file(old_path);
  Result<ZipError, ZipArchive> old_read = read_zip(old_file);
  ASSERT_TRUE(old_read.succeeded());
  const ZipArchive& old = old_read.value();

  const std::uint64_t huge = (std::uint64_t{1} << 32) + 5;
  static const std::vector<unsigned char> zeros(1 << 20);
  {
    FileSink sink(path, zeros.data());
    ZipWriter writer(sink);
    add(writer, {"FIRST.TXT", "first"});
    ASSERT_TRUE(writer.begin_entry({"ZEROS.BIN", zip::kMethodStored, 0, 0x21, true}).succeeded());
    std::uint32_t crc = 0;
    for (std::uint64_t at = 0; at < huge;) {
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), huge - at));
      ASSERT_TRUE(writer.write_data({zeros.data(), piece}).succeeded());
      crc = static_cast<std::uint32_t>(crc32_combine(
          crc, crc32(0, zeros.data(), static_cast<uInt>(piece)), static_cast<z_off_t>(piece)));
      at += piece;
    }
    ASSERT_TRUE(writer.end_entry(crc, huge, huge).succeeded());
    for (const ZipEntry& entry : old.entries)
      ASSERT_TRUE(writer.copy_entry(entry, old_file).succeeded());
    add(writer, {"LAST.TXT", "last"});
    ASSERT_TRUE(writer.finish("huge").succeeded());
  }
  const std::string small = "FIRST.TXT OLD/NEWS.TXT STORED.BIN LAST.TXT";
  EXPECT_EQ(testing::run_process({"/bin/sh", "-c", "unzip -tqq \"$0\" " + small, path}).status, 0);
  EXPECT_EQ(testing::run_process({"/bin/sh", "-c", "7z t -bd \"$0\" " + small, path}).status, 0);
  const std::string read = testing::run_python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        data = z.read(i) if i.file_size < 1000 else b''
        print(i.filename, i.file_size, i.header_offset > 1 << 32, len(data), i.extract_version)
    print(z.comment.decode())
)",
                                               {path});
  EXPECT_EQ(read,
            "FIRST.TXT 5 False 5 20\n"
            "ZEROS.BIN 4294967301 False 0 45\n"
            "OLD/NEWS.TXT 200 True 200 45\n"
            "STORED.BIN 256 True 256 45\n"
            "LAST.TXT 4 True 4 45\n"
            "huge\n");
}

// What the writer refuses rather than write an archive readers misread.
struct Refusal {
  const char* name;
  std::function<ZipResult(ZipWriter&)> steps;
};

TEST(ZipWriter, RefusesWhatTheArchiveCannotHold) {
  const std::vector<Refusal> refusals = {
      {"comment_too_long", [](ZipWriter& w) { return w.finish(std::string(65536, 'c')); }},
      {"comment_with_an_end_signature",
       [](ZipWriter& w) { return w.finish("looks like PK\x05\x06 the end"); }},
      {"comment_completing_an_end_signature",
       [](ZipWriter& w) { return w.finish("\x05\x06" + std::string(0x4b50 - 2, ' ')); }},
      {"name_too_long",
       [](ZipWriter& w) {
         return w.begin_entry({std::string(65536, 'n'), 0, 0, 0, false});
       }},
      {"past_4_GiB_without_zip64_room",
       [](ZipWriter& w) {
         if (auto f = w.begin_entry({"A", zip::kMethodDeflated, 0, 0, false}); f.failed()) return f;
         if (auto f = w.write_data(bytes_of("xx")); f.failed()) return f;
         return w.end_entry(0, 2, std::uint64_t{1} << 32);
       }},
      {"size_not_the_data_written",
       [](ZipWriter& w) {
         if (auto f = w.begin_entry({"A", zip::kMethodStored, 0, 0, false}); f.failed()) return f;
         if (auto f = w.write_data(bytes_of("xx")); f.failed()) return f;
         return w.end_entry(0, 3, 3);
       }},
      {"preamble_after_an_entry",
       [](ZipWriter& w) {
         if (auto f = w.begin_entry({"A", zip::kMethodStored, 0, 0, false}); f.failed()) return f;
         if (auto f = w.end_entry(0, 0, 0); f.failed()) return f;
         StringSource stub("stub");
         return w.copy_preamble(stub, 4);
       }},
      {"finish_inside_an_entry",
       [](ZipWriter& w) {
         if (auto f = w.begin_entry({"A", zip::kMethodStored, 0, 0, false}); f.failed()) return f;
         return w.finish("");
       }},
  };
  for (const Refusal& refusal : refusals) {
    StringSource nothing("");
    struct NullSink : ByteSink {
      ZipResult write_at(std::uint64_t, const void*, std::size_t) override {
        return ZipResult::success();
      }
    } sink;
    ZipWriter writer(sink);
    const ZipResult result = refusal.steps(writer);
    ASSERT_TRUE(result.failed()) << refusal.name;
    EXPECT_EQ(result.error().kind, ZipError::Kind::kRefused) << refusal.name;
    // Nothing more goes into an archive that is already wrong.
    EXPECT_TRUE(writer.finish("").failed()) << refusal.name;
  }
}

}  // namespace
}  // namespace tolvare

// The ZIP reader over any bytes, against Python's zipfile.
//
// The reader must never read outside the input, whatever its records say.
// When zipfile accepts the input (and none of the reader's deliberate extra
// rules applies), the reader must accept it with the same entries: names,
// offsets, sizes, CRCs, and the same comment. That covers what readers
// take in their stride and so must the reader: bytes after the end
// record's comment, a comment length past the end of the file, data
// descriptors of any value, local sizes beyond the central ones, local
// names that differ in their bytes but not in the name (seeds of each are
// in the corpus). And whatever the reader accepts, the writer must copy raw
// (preamble, entries, comment) into an archive the reader reads back with
// the same entries, the same bytes in every entry's span (all up to the
// next entry), the same comment without what followed it, and the same
// preamble, and which zipfile reads as the reader does whenever it read the
// original so; unless an end signature kept from the input now seems to
// hold the new end record in its comment.
//
// zipfile runs in one python3 process for the whole run, fed archives over
// a pipe (an 8-byte length, then the bytes) and answering with a listing in
// the same form; starting Python for each input would be far too slow.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "python_zip.h"
#include "zip_reader.h"
#include "zip_writer.h"
#include "zipfile_oracle.h"

using namespace tolvare;

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<ZipError, std::size_t> read_at(std::uint64_t offset, void* buffer,
                                        std::size_t size) override {
    if (offset > bytes_.size() || size > bytes_.size() - offset) fault("read outside the input");
    std::memcpy(buffer, bytes_.data() + offset, size);
    return size;
  }

 private:
  std::string_view bytes_;
};

class MemorySink : public ByteSink {
 public:
  ZipResult write_at(std::uint64_t offset, const void* data, std::size_t size) override {
    if (offset > bytes.size()) fault("write past the end of what is written");
    if (offset + size > bytes.size()) bytes.resize(offset + size);
    std::memcpy(bytes.data() + offset, data, size);
    return ZipResult::success();
  }
  std::string bytes;
};

class Oracle {
 public:
  Oracle() {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) fault("no pipe for the oracle");
    const pid_t pid = fork();
    if (pid < 0) fault("no process for the oracle");
    if (pid == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      execl(PYTHON3_PATH, "python3", "-c", tolvare::testing::kZipfileOracle,
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
  }

  std::string ask(std::string_view archive) {
    std::string frame(8, '\0');
    zip::put(frame.data(), zip::Field{0, 8}, archive.size());
    frame += archive;
    for (std::size_t done = 0; done < frame.size();) {
      const ssize_t n = write(to_, frame.data() + done, frame.size() - done);
      if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer
      if (n <= 0) fault("the oracle is gone");
      done += static_cast<std::size_t>(n);
    }
    unsigned char head[8];
    read_all(head, sizeof head);
    std::string reply(zip::get(head, zip::Field{0, 8}), '\0');
    read_all(reply.data(), reply.size());
    return reply;
  }

 private:
  void read_all(void* buffer, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = read(from_, static_cast<char*>(buffer) + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fault("the oracle is gone");
      done += static_cast<std::size_t>(n);
    }
  }
  int to_ = -1;
  int from_ = -1;
};

Oracle* oracle = nullptr;

std::string listing(const ZipArchive& archive) {
  std::string text = "accepted\ncomment " + tolvare::testing::hex(archive.comment) + "\n";
  for (const ZipEntry& e : archive.entries) {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, " %llu %llu %llu %08x\n",
                  static_cast<unsigned long long>(e.local_offset),
                  static_cast<unsigned long long>(e.compressed_size),
                  static_cast<unsigned long long>(e.uncompressed_size), e.crc);
    text += "entry " + tolvare::testing::hex(e.name) + numbers;
  }
  return text;
}

bool zipfile_accepts_plainly(const std::string& verdict) {
  return verdict.starts_with("accepted\n") && verdict.find("\nstrict ") == std::string::npos;
}

// The parts of a central record a raw copy keeps: all but the offset (which
// may also sit in the zip64 field, inside the extra field).
std::string kept_fields(const ZipEntry& e) {
  const std::string& r = e.central_record;
  const std::size_t name_end = zip::central::kSize + e.name.size();
  return r.substr(0, zip::central::kOffset.offset) + r.substr(46, e.name.size()) + "|" +
         std::to_string(e.extra.size()) + "|" + r.substr(name_end + e.extra.size());
}

void check_rewrite(std::string_view input, const ZipArchive& old, bool zipfile_agreed) {
  MemorySource source(input);
  MemorySink sink;
  ZipWriter writer(sink);
  ZipResult written = writer.copy_preamble(source, old.preamble_length);
  for (const ZipEntry& entry : old.entries) {
    if (written.succeeded()) written = writer.copy_entry(entry, source);
  }
  if (written.succeeded()) written = writer.finish(old.comment);
  if (written.failed()) {
    fault("the writer refused to copy what the reader accepted", written.error().reason);
  }

  MemorySource copy(sink.bytes);
  const Result<ZipError, ZipArchive> read = read_zip(copy);
  if (read.failed()) {
    // An end signature in bytes the copy keeps (the preamble, an entry, a
    // central record) can find its comment length reaching the end of the
    // copy, whose tail differs from the original's: the reader then sees
    // a comment holding an end record, as it would in any archive.
    const std::size_t own_end = sink.bytes.rfind(zip::kEndSignatureBytes);
    const bool kept_signature =
        own_end != std::string::npos && own_end > 0 &&
        sink.bytes.rfind(zip::kEndSignatureBytes, own_end - 1) != std::string::npos;
    if (read.error().reason == "the archive's comment holds another end record" && kept_signature) {
      return;
    }
    fault("the reader refused the copy", read.error().reason);
  }
  const ZipArchive& again = read.value();
  // Nothing after the comment is kept: the copy ends with it.
  if (!std::string_view(sink.bytes).ends_with(old.comment)) {
    fault("the copy does not end with the comment");
  }
  if (again.comment != old.comment || again.entries.size() != old.entries.size() ||
      again.preamble_length != old.preamble_length ||
      sink.bytes.substr(0, old.preamble_length) != input.substr(0, old.preamble_length)) {
    fault("the copy differs from the original", listing(old) + "---\n" + listing(again));
  }
  for (std::size_t i = 0; i < old.entries.size(); ++i) {
    const ZipEntry& a = old.entries[i];
    const ZipEntry& b = again.entries[i];
    if (a.name != b.name || a.crc != b.crc || a.compressed_size != b.compressed_size ||
        a.uncompressed_size != b.uncompressed_size || kept_fields(a) != kept_fields(b) ||
        input.substr(a.span_begin, a.span_end - a.span_begin) !=
            std::string_view(sink.bytes).substr(b.span_begin, b.span_end - b.span_begin)) {
      fault("a copied entry differs", listing(old) + "---\n" + listing(again));
    }
  }
  if (zipfile_agreed) {
    const std::string verdict = oracle->ask(sink.bytes);
    if (verdict != listing(again))
      fault("zipfile reads the copy otherwise", verdict + "---\n" + listing(again));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGPIPE, SIG_IGN);
  oracle = new Oracle();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  MemorySource source(input);
  const Result<ZipError, ZipArchive> read = read_zip(source);
  const ZipArchive archive = read.succeeded() ? read.value() : ZipArchive{};
  const std::string verdict = oracle->ask(input);
  const bool agreed = zipfile_accepts_plainly(verdict);
  if (agreed && read.failed())
    fault("zipfile accepts what the reader refused", read.error().reason + "\n" + verdict);
  if (agreed && verdict != listing(archive)) {
    fault("zipfile reads otherwise", verdict + "---\n" + listing(archive));
  }
  if (read.succeeded()) check_rewrite(input, archive, agreed);
  return 0;
}

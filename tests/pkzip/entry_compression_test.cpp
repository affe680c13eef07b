// Deflate for the archive's entries: libdeflate's strongest level, zlib in
// place of a stream with an empty distance code, stored where deflate does
// not shrink the file. zlib's inflate checks every stream made.

#include "entry_compression.h"

#include "stream_perfecting.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <functional>
#include <random>
#include <string>

namespace tolvare {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Every three-letter sequence over eight letters exactly once (a de Bruijn
// sequence): a text with no repeat that deflate could use, so every block
// holds literals only.
Bytes without_repeats() {
  constexpr int kLetters = 8, kOrder = 3;
  std::vector<int> a(kLetters * kOrder + 1, 0);
  std::string text;
  std::function<void(int, int)> build = [&](int t, int p) {
    if (t > kOrder) {
      if (kOrder % p == 0) {
        for (int j = 1; j <= p; ++j) text += static_cast<char>('a' + a[j]);
      }
      return;
    }
    a[t] = a[t - p];
    build(t + 1, p);
    for (int j = a[t - p] + 1; j < kLetters; ++j) {
      a[t] = j;
      build(t + 1, t);
    }
  };
  build(1, 1);
  return bytes_of(text);
}

Bytes noise(std::size_t size) {
  std::mt19937 random(7);
  Bytes bytes(size);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

Bytes bulletin_text() {
  std::string text;
  for (int i = 0; i < 120; ++i) {
    text += "\x1b[1;3" + std::to_string(i % 7) + "m Bulletin line " + std::to_string(i) +
            ": the board is open from 22:00 to 06:00\r\n";
  }
  return bytes_of(text);
}

Bytes libdeflate_stream(const Bytes& input) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(12);
  Bytes stream(libdeflate_deflate_compress_bound(c, input.size()));
  stream.resize(
      libdeflate_deflate_compress(c, input.data(), input.size(), stream.data(), stream.size()));
  libdeflate_free_compressor(c);
  return stream;
}

// zlib's raw deflate of `input` with a sync flush and no final block, so
// that another stream can follow it.
Bytes open_zlib_stream(const Bytes& input) {
  z_stream z = {};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  Bytes stream(deflateBound(&z, input.size()) + 16);
  z.next_in = const_cast<unsigned char*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = stream.data();
  z.avail_out = static_cast<uInt>(stream.size());
  deflate(&z, Z_SYNC_FLUSH);
  stream.resize(z.total_out);
  deflateEnd(&z);
  return stream;
}

Bytes inflated(const Bytes& stream, std::size_t size) {
  Bytes output(size + 1);
  z_stream z = {};
  inflateInit2(&z, -15);
  z.next_in = const_cast<unsigned char*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = output.data();
  z.avail_out = static_cast<uInt>(output.size());
  const int result = inflate(&z, Z_FINISH);
  output.resize(result == Z_STREAM_END && z.avail_in == 0 ? z.total_out : 0);
  inflateEnd(&z);
  return output;
}

Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(EntryCompression, InspectsEveryBlockHeader) {
  const Bytes plain = without_repeats();
  const Bytes text = bulletin_text();
  // The stored block of an empty final stream: 01 00 00 ff ff.
  const Bytes stored = {0x01, 0x00, 0x00, 0xff, 0xff};
  const Bytes fixed = {0x03, 0x00};  // a final fixed-code block, end of block only
  const Bytes whole = libdeflate_stream(text);
  struct Case {
    const char* name;
    Bytes stream;
    DeflateShape shape;
  };
  const Case cases[] = {
      {"libdeflate, literals only", libdeflate_stream(plain), DeflateShape::kEmptyDistanceCode},
      {"zlib, literals only", zlib_deflate(plain, SIZE_MAX), DeflateShape::kPortable},
      {"libdeflate, with matches", libdeflate_stream(text), DeflateShape::kPortable},
      {"stored block", stored, DeflateShape::kPortable},
      {"fixed codes", fixed, DeflateShape::kPortable},
      // The literal-only block comes after a zlib block and an empty
      // stored block: found in the middle of the stream.
      {"literals only, third block", joined(open_zlib_stream(text), libdeflate_stream(plain)),
       DeflateShape::kEmptyDistanceCode},
      {"two good streams joined", joined(open_zlib_stream(plain), libdeflate_stream(text)),
       DeflateShape::kPortable},
      {"cut short", Bytes(whole.begin(), whole.end() - 3), DeflateShape::kInvalid},
      {"bytes after the end", joined(libdeflate_stream(text), {0}), DeflateShape::kInvalid},
      {"not final", open_zlib_stream(text), DeflateShape::kInvalid},
      {"reserved block type", {0x07, 0x00}, DeflateShape::kInvalid},
      {"empty", {}, DeflateShape::kInvalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inspect_deflate_stream(c.stream), c.shape) << c.name;
  }
}

TEST(EntryCompression, PacksDeflatedOrStored) {
  struct Case {
    const char* name;
    Bytes bytes;
    EntryMethod method;
  };
  const Case cases[] = {
      {"bulletin text", bulletin_text(), EntryMethod::kDeflated},
      {"no repeats", without_repeats(), EntryMethod::kDeflated},
      {"noise", noise(5000), EntryMethod::kStored},
      {"one byte", {'x'}, EntryMethod::kStored},
      {"empty", {}, EntryMethod::kStored},
      {"a run", Bytes(100000, 'A'), EntryMethod::kDeflated},
  };
  for (const Case& c : cases) {
    const PackedEntry entry = pack_entry(c.bytes);
    EXPECT_EQ(entry.method, c.method) << c.name;
    EXPECT_EQ(entry.crc, crc32(0, c.bytes.data(), static_cast<uInt>(c.bytes.size()))) << c.name;
    if (c.method == EntryMethod::kStored) {
      EXPECT_TRUE(entry.deflated.empty()) << c.name;
      continue;
    }
    EXPECT_LT(entry.deflated.size(), c.bytes.size()) << c.name;
    EXPECT_EQ(inflated(entry.deflated, c.bytes.size()), c.bytes) << c.name;
    EXPECT_EQ(inspect_deflate_stream(entry.deflated), DeflateShape::kPortable) << c.name;
  }
}

TEST(EntryCompression, PortableDeflateKeepsLibdeflatesStrength) {
  // Where libdeflate's stream is fine, it is the one used.
  const Bytes text = bulletin_text();
  EXPECT_EQ(deflate_portably(text, SIZE_MAX), libdeflate_stream(text));
  // A limit it cannot meet gives nothing.
  EXPECT_TRUE(deflate_portably(text, 10).empty());
  EXPECT_TRUE(deflate_portably(without_repeats(), 10).empty());
}

// A stream proves itself exactly when zlib inflates it to the bytes and
// it passes the portability check: for streams of one dynamic block, which
// libdeflate's decompressor proves, as for the others, and for every
// change of one bit, every cut and every byte added after the end.
TEST(EntryCompression, AStreamProvesItselfExactlyAsZlibReadsIt) {
  const Bytes text = bulletin_text();
  const Bytes plain = without_repeats();
  const Bytes one_block = libdeflate_stream(text);
  ASSERT_EQ(one_block[0] & 7, 5) << "the sample is no longer one final dynamic block";
  // zopfli splits a text whose parts differ into dynamic blocks with plain
  // codes, which libdeflate proves once each block's end is found.
  const Bytes parts = joined(joined(text, plain), Bytes(text.rbegin(), text.rend()));
  // A build without zopfli (Windows) makes no such stream: the case is
  // left out there, and everywhere else the stream must be there.
  const Bytes blocks = perfected_stream(parts, 1);
  if (!blocks.empty()) {
    ASSERT_EQ(blocks[0] & 7, 4) << "the sample is no longer dynamic blocks, the first not final";
  }
#ifndef _WIN32
  ASSERT_FALSE(blocks.empty()) << "zopfli made no stream of the sample";
#endif
  struct Case {
    const char* name;
    Bytes stream;
    Bytes bytes;
  };
  std::vector<Case> cases = {
      {"one dynamic block", one_block, text},
      {"one block of a short text", libdeflate_stream(Bytes(text.begin(), text.begin() + 300)),
       Bytes(text.begin(), text.begin() + 300)},
      {"zlib's", zlib_deflate(text, SIZE_MAX), text},
      {"an empty distance code", libdeflate_stream(plain), plain},
      {"two blocks", joined(open_zlib_stream(plain), libdeflate_stream(text)), joined(plain, text)},
      {"fixed codes", {0x4b, 0x4c, 0x4c, 0x4c, 0x04, 0x00}, bytes_of("aaaa")},
  };
  if (!blocks.empty()) cases.push_back({"dynamic blocks", blocks, parts});
  const auto zlib_says = [](const Bytes& stream, const Bytes& bytes) {
    return inflated(stream, bytes.size()) == bytes &&
           inspect_deflate_stream(stream) == DeflateShape::kPortable;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(inflated(c.stream, c.bytes.size()), c.bytes);
    EXPECT_EQ(stream_proves_itself(c.stream, c.bytes), zlib_says(c.stream, c.bytes));
    Bytes other = c.bytes;
    other.back() ^= 1;
    EXPECT_FALSE(stream_proves_itself(c.stream, other));
    EXPECT_FALSE(stream_proves_itself(c.stream, Bytes(c.bytes.begin(), c.bytes.end() - 1)));
    EXPECT_FALSE(stream_proves_itself(c.stream, joined(c.bytes, {'x'})));
    for (std::size_t bit = 0; bit < c.stream.size() * 8; ++bit) {
      Bytes changed = c.stream;
      changed[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
      ASSERT_EQ(stream_proves_itself(changed, c.bytes), zlib_says(changed, c.bytes)) << bit;
    }
    for (std::size_t size = 0; size < c.stream.size(); ++size) {
      const Bytes cut(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(size));
      ASSERT_EQ(stream_proves_itself(cut, c.bytes), zlib_says(cut, c.bytes)) << size;
    }
    for (const unsigned char extra : {0x00, 0x01, 0xff}) {
      EXPECT_FALSE(stream_proves_itself(joined(c.stream, {extra}), c.bytes));
    }
  }
}

}  // namespace
}  // namespace tolvare

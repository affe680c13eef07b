#include "python_zip.h"

#include <gtest/gtest.h>

#include "subprocess.h"

namespace tolvare::testing {
namespace {

constexpr const char* kListing = R"(
import os, sys, zipfile
if not os.path.exists(sys.argv[1]):
    print('missing')
    sys.exit()
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    out = sys.stdout.buffer
    out.write(b'comment=' + z.comment.hex().encode() + b'\n')
    for i in z.infolist():
        out.write(i.orig_filename.encode('cp437') + b'=' + z.read(i).hex().encode() + b'\n')
)";

constexpr const char* kHeaders = R"(
import struct, sys, zipfile
data = open(sys.argv[1], 'rb').read()
zip64 = b'PK\x06\x06' in data or b'PK\x06\x07' in data
print('zip64=' + ('yes' if zip64 else 'no'))
out = sys.stdout.buffer
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        local = data[i.header_offset:i.header_offset + 30]
        sig, needs, flags, method, _, _, _, _, _, name_length, extra_length = \
            struct.unpack('<IHHHHHIIIHH', local)
        assert sig == 0x04034b50
        line = '%s made-by=%d/%d needs=%d flags=%#x method=%d attributes=%#x extra=%d/%d local=%d/%#x/%d' % (
            '', i.create_system, i.create_version, i.extract_version, i.flag_bits, i.compress_type,
            i.external_attr, len(i.extra), extra_length, needs, flags, method)
        out.write(i.orig_filename.encode('cp437') + line.encode() + b'\n')
)";

constexpr const char* kTimes = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print('%s %04d-%02d-%02d %02d:%02d:%02d' % ((i.filename,) + i.date_time))
)";

constexpr const char* kMake = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for k in range(3, len(sys.argv), 2):
        z.writestr(sys.argv[k], bytes.fromhex(sys.argv[k + 1]))
    z.comment = bytes.fromhex(sys.argv[2])
)";

}  // namespace

std::string run_python(const std::string& script, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {PYTHON3_PATH, "-c", script};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const ProcessResult result = run_process(argv);
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

std::string zip_listing(const std::string& archive) { return run_python(kListing, {archive}); }

std::string listing_of(std::string_view comment, const Entries& entries) {
  std::string listing = "comment=" + hex(comment) + "\n";
  for (const auto& [name, bytes] : entries) listing += name + "=" + hex(bytes) + "\n";
  return listing;
}

std::string zip_headers(const std::string& archive) { return run_python(kHeaders, {archive}); }

std::string zip_times(const std::string& archive) { return run_python(kTimes, {archive}); }

void make_zip(const std::string& archive, std::string_view comment, const Entries& entries) {
  std::vector<std::string> arguments = {archive, hex(comment)};
  for (const auto& [name, bytes] : entries) {
    arguments.push_back(name);
    arguments.push_back(hex(bytes));
  }
  run_python(kMake, arguments);
}

bool unzip_accepts(const std::string& archive) {
  return run_process({UNZIP_PATH, "-tqq", archive}).status == 0;
}

}  // namespace tolvare::testing

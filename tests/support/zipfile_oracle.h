// The zipfile oracle that the ZIP reader's test and its fuzz target share:
// a Python script that opens an archive with zipfile and opens every entry
// (the local header's signature, the name and zipfile's overlap check), and
// prints its verdict and listing. With a path it reads that file; without,
// it answers length-prefixed archives on standard input, one after another.
// Run with the system's python3, whose zipfile checks overlapping entries.
#pragma once

namespace tolvare::testing {

inline constexpr const char* kZipfileOracle = R"(
import io, struct, sys, zipfile, zlib

class File(io.BytesIO):
    # A real file refuses to seek before its start, where BytesIO clamps.
    def seek(self, offset, whence=0):
        base = (0, self.tell(), len(self.getbuffer()))[whence]
        if base + offset < 0:
            raise OSError('seek before the start')
        return super().seek(offset, whence)

def raw_name(i):
    return i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')

# The name readers show: an Info-ZIP Unicode Path field's (0x7075, version
# 1, the CRC-32 of the name field), else the name field decoded: as UTF-8
# where a host whose names are not in a DOS code page (not FAT, HPFS, NTFS
# or VFAT) wrote valid UTF-8 without flag bit 11, as Info-ZIP's unzip, 7-Zip
# and bsdtar read it.
def shown_name(i):
    raw, extra = raw_name(i), i.extra
    while len(extra) >= 4:
        kind, size = struct.unpack('<HH', extra[:4])
        if 4 + size > len(extra):
            break
        data = extra[4:4 + size]
        if kind == 0x7075 and size >= 5 and data[0] == 1 and \
                struct.unpack('<I', data[1:5])[0] == zlib.crc32(raw):
            try:
                return data[5:].decode('utf-8')
            except UnicodeDecodeError:
                pass
        extra = extra[4 + size:]
    if not i.flag_bits & 0x800 and i.create_system not in (0, 6, 10, 11, 14):
        try:
            return raw.decode('utf-8')
        except UnicodeDecodeError:
            pass
    return i.orig_filename

def ascii_upper(text):
    return ''.join(chr(ord(c) - 32) if 'a' <= c <= 'z' else c for c in text)

def zip64_blocks(extra):
    count = 0
    while len(extra) >= 4:
        kind, size = struct.unpack('<HH', extra[:4])
        count += kind == 1
        extra = extra[4 + size:]
    return count

# The reader's own rules beyond zipfile's, stated independently.
def stricter(data, z, checked):
    end = zipfile._EndRecData(File(data))
    location = end[9]
    if data.rfind(b'PK\x05\x06') != location:
        yield 'end record'
    # A whole end record before this one whose comment ends the file too.
    reach = max(0, len(data) - 22 - 65535)
    earlier = data.rfind(b'PK\x05\x06', reach, location - 18) if location >= 22 else -1
    while earlier >= 0:
        if earlier + 22 + struct.unpack('<H', data[earlier + 20:earlier + 22])[0] == len(data):
            yield 'end record in the comment'
            break
        earlier = data.rfind(b'PK\x05\x06', reach, earlier + 3)
    if end[1] or end[2]:
        yield 'disks'
    if end[3] != end[4] or end[4] != len(checked):
        yield 'count'
    at = z.start_dir
    for _ in checked:
        at += 46 + sum(struct.unpack('<HHH', data[at + 28:at + 34]))
    if at != z.start_dir + end[5]:
        yield 'directory fill'
    if end[0] == b'PK\x06\x06':
        offset, = struct.unpack('<Q', data[location - 12:location - 4])
        if offset + z.start_dir - end[6] != location - 76:
            yield 'locator'
    seen = set()
    for i in checked:
        key = ascii_upper(shown_name(i))
        if key in seen:
            yield 'duplicate'
        seen.add(key)
        if zip64_blocks(i.extra) > 1:
            yield 'zip64 twice'

def verdict(data):
    try:
        z = zipfile.ZipFile(File(data))
        checked = []
        for i in z.infolist():
            try:
                z.open(i).close()
            # Both come after the local header's checks.
            except NotImplementedError as e:
                if 'compression method' not in str(e):
                    raise
            except RuntimeError as e:
                if 'password required' not in str(e):
                    raise
            checked.append(i)
    except Exception as e:
        return 'refused %s: %s\n' % (type(e).__name__, str(e).splitlines()[0] if str(e) else '')
    text = 'accepted\n' + ''.join('strict %s\n' % s for s in sorted(set(stricter(data, z, checked))))
    text += 'comment %s\n' % z.comment.hex()
    for i in z.infolist():
        text += 'entry %s %d %d %d %08x\n' % (raw_name(i).hex(), i.header_offset, i.compress_size,
                                             i.file_size, i.CRC)
    return text

if len(sys.argv) > 1:
    sys.stdout.write(verdict(open(sys.argv[1], 'rb').read()))
else:
    source, sink = sys.stdin.buffer, sys.stdout.buffer
    while len(head := source.read(8)) == 8:
        reply = verdict(source.read(struct.unpack('<Q', head)[0])).encode()
        sink.write(struct.pack('<Q', len(reply)) + reply)
        sink.flush()
)";

}  // namespace tolvare::testing

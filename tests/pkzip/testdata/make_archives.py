#!/usr/bin/env python3
"""Writes the damaged and odd old archives of this folder, NAME.zip for each
case below, into the folder this script is in. They are kept as files; run
this only to make them again (zipfile's own entries then get that day's
time stamps, and nothing the tests read changes). README.md says what each
one shows.

Record layouts as the ZIP application note (APPNOTE.TXT) gives them: local
file header 4.3.7, central directory header 4.3.12, end of central
directory record 4.3.16, data descriptor 4.3.9, Info-ZIP Unicode Path
extra field 4.6.9; the host in "version made by" 4.4.2 (0 MS-DOS, 3 Unix).
"""
import io, os, struct, sys, warnings, zipfile, zlib

def local_header(name, flags, method, crc, csize, usize, extra=b''):
    return struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, flags, method, 0x6000, 0x5a21, crc,
                       csize, usize, len(name), len(extra)) + name + extra

MADE_BY_DOS = 20
MADE_BY_UNIX = 3 << 8 | 30  # as Info-ZIP's zip 3.0 writes it on Linux
ATTRIBUTES = {MADE_BY_DOS: 0x20, MADE_BY_UNIX: 0o100644 << 16}  # archive bit; rw-r--r--

def central_record(name, flags, method, crc, csize, usize, offset, extra=b'', made_by=MADE_BY_DOS):
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, made_by, 20, flags, method, 0x6000,
                       0x5a21, crc, csize, usize, len(name), len(extra), 0, 0, 0,
                       ATTRIBUTES[made_by], offset) + name + extra

def unicode_path(field, name):
    data = struct.pack('<BI', 1, zlib.crc32(field)) + name.encode()
    return struct.pack('<HH', 0x7075, len(data)) + data

# entries: (local bytes, central record for an offset); then the end record.
def archive(entries, comment=b'', comment_length=None, after=b'', disk=0):
    out, directory = b'', b''
    for local, central in entries:
        directory += central(len(out))
        out += local
    length = len(comment) if comment_length is None else comment_length
    end = struct.pack('<IHHHHIIH', 0x06054b50, disk, disk, len(entries), len(entries),
                      len(directory), len(out), length)
    return out + directory + end + comment + after

def stored(name, data, flags=0, local_name=None, local_flags=None, local_extra=b'',
           central_extra=b'', descriptor=None, local_size=None, gap=b'', made_by=MADE_BY_DOS):
    crc, size = zlib.crc32(data), len(data)
    lflags = flags if local_flags is None else local_flags
    if flags & 8:
        local = local_header(local_name or name, lflags, 0, 0, 0, 0, local_extra) + data + descriptor
    else:
        local = local_header(local_name or name, lflags, 0, crc, local_size or size, size,
                             local_extra) + data
    return (local + gap,
            lambda offset: central_record(name, flags, 0, crc, size, size, offset, central_extra,
                                          made_by))

def deflated(name, data, local_more=0):
    squeeze = zlib.compressobj(9, zlib.DEFLATED, -15)
    packed = squeeze.compress(data) + squeeze.flush()
    crc = zlib.crc32(data)
    local = local_header(name, 0, 8, crc, len(packed) + local_more, len(data)) + packed
    return (local + bytes(local_more),
            lambda offset: central_record(name, 0, 8, crc, len(packed), len(data), offset))

def by_zipfile(entries, comment=b''):
    made = io.BytesIO()
    with zipfile.ZipFile(made, 'w') as z:
        for name, data in entries:
            z.writestr(name, data)
        z.comment = comment
    return made.getvalue()

A = stored(b'A.TXT', b'first bulletin\r\n')
B = stored(b'B.TXT', b'second bulletin\r\n' * 3)
E_UTF8, E_CP437 = 'É.TXT'.encode(), 'É.TXT'.encode('cp437')
plain = archive([A, B])
wrong_descriptor = struct.pack('<IIII', 0x08074b50, zlib.crc32(b'first bulletin\r\n'), 999, 999)

cases = {
    'descriptor_disagreeing': lambda: archive(
        [stored(b'A.TXT', b'first bulletin\r\n', flags=8, descriptor=wrong_descriptor), B]),
    'local_size_larger': lambda: archive(
        [deflated(b'A.TXT', b'first bulletin\r\n' * 20, local_more=10), B]),
    # Followed by an entry that a new file replaces: the next in the new
    # archive is another one.
    'descriptor_disagreeing_before_a_replaced_entry': lambda: archive(
        [stored(b'A.TXT', b'first bulletin\r\n', flags=8, descriptor=wrong_descriptor),
         stored(E_CP437, b'old e acute\r\n'), B]),
    'local_size_larger_before_a_replaced_entry': lambda: archive(
        [deflated(b'A.TXT', b'first bulletin\r\n' * 20, local_more=10),
         stored(E_CP437, b'old e acute\r\n')]),
    'one_byte_after_the_end': lambda: plain + b'\0',
    'padding_after_the_end': lambda: plain + bytes(100),
    'trailer_of_another_tool': lambda: plain + b'SIGNED BY ANOTHER TOOL' + bytes(range(40)),
    'comment_length_too_long': lambda: archive([A, B], b'a comment', comment_length=20),
    'comment_length_too_short': lambda: archive([A, B], b'a comment', comment_length=3),
    'local_name_utf8_with_unicode_path': lambda: archive([
        stored(E_CP437, b'old e acute\r\n', local_name=E_UTF8,
               local_extra=unicode_path(E_UTF8, 'É.TXT'),
               central_extra=unicode_path(E_CP437, 'É.TXT')), B]),
    'local_name_cp437_central_utf8': lambda: archive([
        stored(E_UTF8, b'old e acute\r\n', flags=0x800, local_name=E_CP437, local_flags=0), B]),
    'utf8_flag_by_zipfile': lambda: by_zipfile([('É.TXT', b'old e acute\r\n'), ('B.TXT', b'b')]),
    'unicode_path_as_info_zip_writes_it': lambda: archive([
        stored(E_UTF8, b'old e acute\r\n', local_extra=unicode_path(E_UTF8, 'É.TXT'),
               central_extra=unicode_path(E_UTF8, 'É.TXT')), B]),
    # A Linux name in UTF-8 as Info-ZIP's zip stores it in the C locale:
    # neither flag bit 11 nor a Unicode Path field, made by Unix.
    'utf8_name_from_a_unix_host': lambda: archive(
        [stored(E_UTF8, b'old e acute\r\n', made_by=MADE_BY_UNIX), B]),
    # The local header names the entry with a stand-in and gives the real
    # name in a Unicode Path field made for that stand-in; the central
    # record has the CP437 name alone.
    'local_stand_in_name_with_unicode_path': lambda: archive([
        stored(E_CP437, b'old e acute\r\n', local_name=b'_.TXT',
               local_extra=unicode_path(b'_.TXT', 'É.TXT')), B]),
    # The same stand-in, its Unicode Path field made for the central name
    # and copied into both headers: readers differ (bsdtar takes the local
    # header's _.TXT, unzip and 7z the central É.TXT, zipfile neither).
    'local_stand_in_name_with_the_central_unicode_path': lambda: archive([
        stored(E_CP437, b'old e acute\r\n', local_name=b'_.TXT',
               local_extra=unicode_path(E_CP437, 'É.TXT'),
               central_extra=unicode_path(E_CP437, 'É.TXT')), B]),
    # A DOS tool's separator in the central record, the ZIP one in the
    # local header.
    'backslash_in_the_central_name': lambda: archive([
        stored(b'OLD\\A.TXT', b'first bulletin\r\n', local_name=b'OLD/A.TXT'), B]),
    'one_name_twice': lambda: archive([A, stored(b'A.TXT', b'again')]),
    'one_name_in_two_cases': lambda: archive([A, stored(b'a.txt', b'again')]),
    'one_shown_name_in_two_encodings': lambda: archive(
        [stored(E_CP437, b'cp437'), stored(E_UTF8, b'utf8', flags=0x800)]),
    'comment_holding_an_end_record': lambda: by_zipfile(
        [('OLD.TXT', b'old')], b'PK\x05\x06' + bytes(18)),
    'on_disk_two': lambda: archive([A, B], disk=1),
    # The same faults as zipfile itself writes them, when asked to.
    'one_name_twice_by_zipfile': lambda: by_zipfile([('A.TXT', b'first'), ('A.TXT', b'second')]),
    'one_name_in_two_cases_by_zipfile': lambda: by_zipfile(
        [('BULLETIN.BBS', b'first'), ('bulletin.bbs', b'second')]),
}
warnings.simplefilter('ignore')  # zipfile warns of the duplicate name it is asked to write
here = os.path.dirname(os.path.abspath(__file__))
for name in sys.argv[1:] or cases:
    with open(os.path.join(here, name + '.zip'), 'wb') as out:
        out.write(cases[name]())

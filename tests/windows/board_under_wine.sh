#!/usr/bin/env bash
# One board packed twice from the same bulletins, with the same times and
# the same relative settings, the archiver beside TOLVARE.CFG: by the Linux
# build, and by the Windows build under Wine with Wine's own cmd.exe as the
# interpreter (the Linux side's COMSPEC unset). Both archives must test whole
# with unzip and Python's zipfile, and hold byte for byte the same
# entries; README.NOW, made at the run's time, must differ at most in its
# date.
#   board_under_wine.sh WINDOWS_PROGRAMS LINUX_PROGRAMS SOURCE_DIR
set -euo pipefail
windows="$1" linux="$2" source="$3"
: "${WINEPREFIX:?the Wine prefix to run in}"
# Entry times are local times: one zone for both sides, whatever the
# machine's.
export TZ=UTC
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for side in linux windows; do
  cp -r "$source/sample" "$work/$side"
  rm -f "$work/$side"/files/*.ZIP "$work/$side/files/README.NOW"
  touch -d '2024-05-17 12:34:56' "$work/$side"/bulletins/*
done
for side in linux windows; do
  printf '%s\r\n' 'The Lantern BBS' bulletins files . NEWS >"$work/$side/TOLVARE.CFG"
done
cp "$linux/pkzip" "$work/linux/"
cp "$windows/pkzip.exe" "$work/windows/"

# With no stream cache, as the Windows build keeps none: a cache would give
# the Linux side the streams of earlier nights.
(cd "$work/linux" && env -u COMSPEC -u XDG_CACHE_HOME -u HOME "$linux/tolvare" </dev/null \
  >transcript 2>errors)
(cd "$work/windows" && env -u COMSPEC wine "$windows/tolvare.exe" </dev/null >transcript 2>errors) || {
  echo "tolvare.exe ended with $?" >&2
  cat "$work/windows/transcript" "$work/windows/errors" >&2
  exit 1
}

for side in linux windows; do
  unzip -tq "$work/$side/files/NEWS.ZIP"
done
python3 - "$work/linux/files/NEWS.ZIP" "$work/windows/files/NEWS.ZIP" <<'PY'
import struct, sys, zipfile

def entries(path):
    data = open(path, 'rb').read()
    archive = zipfile.ZipFile(path)
    assert archive.testzip() is None, path
    found = {}
    for info in archive.infolist():
        name_length, extra_length = struct.unpack('<HH', data[info.header_offset + 26:
                                                             info.header_offset + 30])
        end = info.header_offset + 30 + name_length + extra_length + info.compress_size
        central = (info.create_system, info.create_version, info.extract_version,
                   info.flag_bits, info.compress_type, info.external_attr, info.extra)
        found[info.filename] = (data[info.header_offset:end], central, archive.read(info))
    return archive.comment, list(found), found

linux, windows = entries(sys.argv[1]), entries(sys.argv[2])
assert linux[0] == windows[0] == b'*** Made using TOLVARE V1.0 ***', (linux[0], windows[0])
assert linux[1] == windows[1], (linux[1], windows[1])
assert len(linux[1]) == 11 and linux[1][-1] == 'README.NOW', linux[1]
for name in linux[1][:-1]:
    assert linux[2][name][:2] == windows[2][name][:2], name
notices = [side[2]['README.NOW'][2].split(b'\r\n') for side in (linux, windows)]
assert len(notices[0]) == len(notices[1]) == 14, notices
for number, (one, other) in enumerate(zip(*notices)):
    if one != other:
        # Only the date of "This file was created MM-DD-YYYY!".
        assert number == 6 and one[:-11] == other[:-11], (one, other)
print('%d entries alike' % (len(linux[1]) - 1))
PY
# The same console lines, and cmd.exe's own word on the first line's
# archive, named as the line names it.
diff "$work/linux/transcript" "$work/windows/transcript"
grep -q $'^DONE!!!\r$' "$work/windows/transcript"
grep -qF 'files\NEWS.ZIP' "$work/windows/errors"

#!/bin/sh
# The job of one tolvare run done by hand with Info-ZIP zip, the yardstick of
# the benchmark. Run in a board directory laid out as bench/run.sh lays it
# out (bulletins in B, output in O, archive O/N.ZIP): write the notice, erase
# the old archive, four adds (the third with the comment through zip -z),
# erase the notice.
set -e
today=$(date +%m-%d-%Y)
printf '%s\r\n' \
  '' \
  '  N.ZIP is a ZIP archive that contains all bulletins that are viewable' \
  'from the bulletins menu on The Backroom BBS.  Files with the extension of .CLR' \
  'are ANSI files, and those with the extension of .BBS are ASCII files.  The file' \
  'BULLETIN.CLR/BBS is a list of the bulletins.  The file(s) BULLETxx.CLR/BBS are' \
  'the actual bulletins.  xx is the bulletin number.  It corresponds with the' \
  "number on the BULLETIN.CLR/BBS file.  This file was created $today!" \
  '*** Made using TOLVARE V1.0 ***' \
  'By: Karvith Software' \
  '' \
  'Karvith BBS' \
  '(000) 000-0000' \
  '300-2400 baud' >O/README.NOW
rm -f O/N.ZIP
zip -9 -j -X -q O/N.ZIP B/BULLETIN.CLR B/BULLETIN.BBS
zip -9 -j -X -q O/N.ZIP B/BULLET*.BBS -x B/BULLETIN.BBS
echo '*** Made using TOLVARE V1.0 ***' | zip -9 -j -X -q -z O/N.ZIP B/BULLET*.CLR -x B/BULLETIN.CLR
zip -9 -j -X -q O/N.ZIP O/README.NOW
rm -f O/README.NOW

#!/usr/bin/env python3
"""Makes a bulletin directory for the benchmark.

  gen_board.py DIR synthetic N [SEED]   N made-up bulletins, both forms
  gen_board.py DIR texts FILE...        one bulletin per plain text file
  gen_board.py DIR art FILE...          one bulletin per ANSI screen (.ans)
  gen_board.py DIR night N K SEED [FILE...]
                                        night K of a live board of N bulletins

A synthetic board is what a small board's sysop keeps: a menu
(BULLETIN.CLR/.BBS) and N numbered bulletins, each an ANSI colour screen
(.CLR: escape sequences, code page 437 box characters) and its plain ASCII
form (.BBS) of a few KB: news, rules, file lists, top-caller tables, door
scores. The same DIR, N and SEED always give the same bytes.

A texts board takes each file as the .BBS form of one bulletin, byte for
byte, and makes its .CLR form by colouring it the way sysops colour text
bulletins: a colour per paragraph, headings highlighted.

An art board takes each ANSI screen as the .CLR form of one bulletin, byte
for byte, and makes its .BBS form by taking the escape sequences out (a
cursor move forward becomes blanks) and the SAUCE record after Ctrl-Z off.

A live board is what a changing board holds on its night K (0: the first):
N bulletins on night 0, and each night after, 5% of them rewritten and 1%
added (at least one each), as a board's sysop and its doors change them.
Its bulletins are synthetic ones, or, with FILEs, real ANSI screens, each
a screen of them turned about at one of its escape sequences, so that N may
be more than the screens. Only files whose bytes change are written, so
DIR can be the same board directory night after night.
"""

import os
import random
import sys

ESC = "\x1b["
DIGITS36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"


def bulletin_names(n):
    """BULLETxx suffixes: 01..99, then two-character ones with a letter, then
    three-character ones (a large board's bulletins still match BULLET*)."""
    names = ["%02d" % i for i in range(1, 100)]
    names += [a + b for a in DIGITS36 for b in DIGITS36 if not (a + b).isdigit()]
    names += [a + b + c for a in DIGITS36 for b in DIGITS36 for c in DIGITS36]
    if n > len(names):
        sys.exit("gen_board: at most %d bulletins fit in BULLETxx names" % len(names))
    return names[:n]


WORDS = """
board sysop caller callers node nodes modem baud upload uploads download downloads
file files area areas message messages conference mail echo net network netmail
door doors game games score scores week month year weekend night evening time
new old next last first free full fast slow long short big small good great
please thank thanks remember note notice welcome back again always never often
system software hardware drive disk hard floppy megabyte megabytes kilobyte line
lines phone number numbers access level levels ratio ratios credit credits hour
hours minute minutes day days today tomorrow yesterday week weeks upgrade
upgraded install installed running run keep kept check checked ask asked send
sent read post posted posting reply replies answer question questions help
rules rule policy account accounts password passwords handle handles name real
chat page paged user users member members membership support donate donation
local long-distance call calls calling busy signal connect connected online
offline reader readers packet packets zip archive archives program programs
utility utilities text graphics colour ansi ascii screen screens terminal
the a an and or but if when while because so that this these those our your
their my we you they it is are was were be been will would can could should
must may might do does did have has had not no yes all any some every each
more most less many much few other another such only also just even still
with without from into onto over under about after before during since until
for to of in on at by up down out off here there where why how what which who
""".split()

NAMES = """Ace Blackhawk Cyber Dragon Echo Falcon Ghost Hacker Iceman Joker
Kilobyte Lazarus Modem Nightowl Oracle Phreak Quantum Raven Shadow Tempest
Uplink Viper Wizard Xenon Yeti Zephyr Bitrunner Crash Dialtone Overlord
Sparky Thunder Wolfman Zorro Gadget Merlin Nomad Pixel Rogue Static""".split()

CITIES = """Springfield Riverton Lakewood Fairview Georgetown Milton Ashland
Clinton Dayton Franklin Greenville Hudson Kingston Madison Oakland Salem""".split()

GAMES = ["TradeWars 2002", "Legend of the Red Dragon", "Barren Realms Elite",
         "Usurper", "Solar Realms Elite", "Global War", "The Pit", "Land of Devastation"]

EXTS = ["ZIP", "ARJ", "LZH", "ARC", "ZOO", "EXE", "TXT", "GIF"]


class Writer:
    """Builds the two forms of one bulletin side by side."""

    def __init__(self, rnd):
        self.rnd = rnd
        self.clr = []
        self.bbs = []

    def line(self, ansi, plain):
        self.clr.append(ansi)
        self.bbs.append(plain)

    def blank(self):
        self.line("", "")

    def size(self):
        return sum(len(s) + 2 for s in self.clr)

    def bytes(self):
        clr = ESC + "0m" + ESC + "2J" + "\r\n".join(self.clr) + "\r\n" + ESC + "0m"
        bbs = "\r\n".join(self.bbs) + "\r\n"
        return clr.encode("latin-1"), bbs.encode("latin-1")


def colour(fg, bg=None, bright=False):
    codes = ["0"]
    if bright:
        codes.append("1")
    codes.append(str(30 + fg))
    if bg is not None:
        codes.append(str(40 + bg))
    return ESC + ";".join(codes) + "m"


# Words are drawn by Zipf's law, as in running text: the k-th word of the
# list k times less often than the first. The list is shuffled once, with a
# fixed seed, so that rank does not follow the list's grouping.
RANKED = sorted(WORDS, key=lambda w: random.Random("rank:" + w).random())
WEIGHTS = [1.0 / (k + 1) for k in range(len(RANKED))]


def word(rnd):
    return rnd.choices(RANKED, WEIGHTS)[0]


def sentence(rnd):
    n = rnd.randint(6, 16)
    words = [word(rnd) for _ in range(n)]
    if rnd.random() < 0.3:
        words.insert(rnd.randrange(len(words)), rnd.choice(NAMES))
    if rnd.random() < 0.2:
        words.insert(rnd.randrange(len(words)), str(rnd.choice([300, 1200, 2400, 9600, 14400, 28800])))
    text = " ".join(words)
    return text[0].upper() + text[1:] + rnd.choice([".", ".", ".", "!", "?"])


def wrap(text, width):
    lines, current = [], ""
    for word in text.split():
        if current and len(current) + 1 + len(word) > width:
            lines.append(current)
            current = word
        else:
            current = current + " " + word if current else word
    if current:
        lines.append(current)
    return lines


def header(w, title):
    rnd = w.rnd
    width = 76
    fg, bg = rnd.choice([(3, 4), (7, 1), (6, 0), (2, 0), (5, 4)])
    inner = title.center(width - 2)
    w.line(colour(fg, bg, True) + "\xc9" + "\xcd" * (width - 2) + "\xbb",
           "+" + "=" * (width - 2) + "+")
    w.line(colour(fg, bg, True) + "\xba" + colour(7, bg, True) + inner + colour(fg, bg, True) + "\xba",
           "|" + inner + "|")
    w.line(colour(fg, bg, True) + "\xc8" + "\xcd" * (width - 2) + "\xbc" + colour(7),
           "+" + "=" * (width - 2) + "+")
    w.blank()


def paragraph(w):
    rnd = w.rnd
    text = " ".join(sentence(rnd) for _ in range(rnd.randint(2, 6)))
    fg = rnd.choice([2, 3, 6, 7])
    for plain in wrap(text, 72):
        ansi = colour(fg, None, rnd.random() < 0.5) + "  "
        words = plain.split(" ")
        if len(words) > 3 and rnd.random() < 0.4:
            k = rnd.randrange(len(words))
            words[k] = colour(1, None, True) + words[k] + colour(fg)
        w.line(ansi + " ".join(words), "  " + plain)
    w.blank()


def file_list(w):
    rnd = w.rnd
    w.line(colour(3, None, True) + " Filename      Size     Date    Description",
           " Filename      Size     Date    Description")
    w.line(colour(4, None, True) + " " + "\xc4" * 74, " " + "-" * 74)
    for _ in range(rnd.randint(5, 15)):
        name = "".join(rnd.choice(DIGITS36[10:]) for _ in range(rnd.randint(3, 8)))
        name += str(rnd.randint(1, 99)) if rnd.random() < 0.3 else ""
        fname = (name[:8] + "." + rnd.choice(EXTS)).ljust(12)
        size = str(rnd.randint(1, 1500) * 1024 + rnd.randint(0, 1023)).rjust(8)
        date = "%02d-%02d-%02d" % (rnd.randint(1, 12), rnd.randint(1, 28), rnd.randint(89, 95))
        desc = " ".join(word(rnd) for _ in range(rnd.randint(3, 7)))[:40]
        w.line(colour(6, None, True) + " " + fname + colour(2, None, True) + " " + size
               + colour(5, None, True) + "  " + date + colour(7) + "  " + desc,
               " " + fname + " " + size + "  " + date + "  " + desc)
    w.blank()


def top_table(w):
    rnd = w.rnd
    game = rnd.choice(GAMES)
    w.line(colour(1, None, True) + "   Top players of " + game, "   Top players of " + game)
    w.line(colour(4) + "   " + "\xdc" * 50, "   " + "_" * 50)
    scores = sorted((rnd.randint(100, 999999) for _ in range(10)), reverse=True)
    for rank, score in enumerate(scores, 1):
        who = rnd.choice(NAMES).ljust(14)
        city = rnd.choice(CITIES).ljust(14)
        w.line(colour(7, None, True) + "   %2d. " % rank + colour(3, None, True) + who
               + colour(6) + city + colour(2, None, True) + str(score).rjust(10),
               "   %2d. " % rank + who + city + str(score).rjust(10))
    w.blank()


def rules(w):
    rnd = w.rnd
    for k in range(1, rnd.randint(4, 10)):
        lines = wrap(sentence(rnd), 66)
        w.line(colour(3, None, True) + "  %2d) " % k + colour(7) + lines[0], "  %2d) " % k + lines[0])
        for more in lines[1:]:
            w.line(colour(7) + "      " + more, "      " + more)
    w.blank()


def footer(w, board):
    rnd = w.rnd
    phone = "(%03d) %03d-%04d" % (rnd.randint(200, 999), rnd.randint(200, 999), rnd.randint(0, 9999))
    text = "%s  -  %s  -  24 hours, 300-14400 baud" % (board, phone)
    w.line(colour(4, None, True) + "\xc4" * 76, "-" * 76)
    w.line(colour(7) + text.center(76), text.center(76))


SECTIONS = [paragraph, paragraph, paragraph, file_list, top_table, rules]


def synthetic_bulletin(rnd, board, title):
    w = Writer(rnd)
    header(w, title)
    target = rnd.randint(2000, 6000)
    while w.size() < target:
        rnd.choice(SECTIONS)(w)
    footer(w, board)
    return w.bytes()


def menu(rnd, board, titles):
    w = Writer(rnd)
    header(w, board + " - Bulletins")
    for key, title in titles:
        w.line(colour(6, None, True) + "  [" + colour(7, None, True) + key + colour(6, None, True) + "] "
               + colour(3) + title, "  [" + key + "] " + title)
    w.blank()
    w.line(colour(2, None, True) + "  Select a bulletin, or press ENTER to continue.",
           "  Select a bulletin, or press ENTER to continue.")
    return w.bytes()


def title_of(rnd):
    words = " ".join(word(rnd) for _ in range(rnd.randint(2, 5)))
    return words.title()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def make_synthetic(directory, n, seed):
    board = "The Backroom BBS"
    titles = []
    for key in bulletin_names(n):
        rnd = random.Random("%s:%s" % (seed, key))
        title = title_of(rnd)
        clr, bbs = synthetic_bulletin(rnd, board, title)
        write(os.path.join(directory, "BULLET%s.CLR" % key), clr)
        write(os.path.join(directory, "BULLET%s.BBS" % key), bbs)
        titles.append((key, title))
    clr, bbs = menu(random.Random("%s:menu" % seed), board, titles)
    write(os.path.join(directory, "BULLETIN.CLR"), clr)
    write(os.path.join(directory, "BULLETIN.BBS"), bbs)


def coloured_text(data):
    """The ANSI form of a plain text: one colour per paragraph, short
    all-capital or unindented-after-blank lines as highlighted headings."""
    out = [ESC + "0m"]
    palette = [7, 6, 3, 2]
    para = 0
    for raw in data.split(b"\n"):
        line = raw.decode("latin-1")
        stripped = line.strip()
        if not stripped:
            para += 1
            out.append(line)
            continue
        if len(stripped) < 60 and (stripped.isupper() or stripped.endswith(":")):
            out.append(colour(3, 4, True) + line + colour(palette[para % 4]))
        else:
            out.append(colour(palette[para % 4], None, para % 2 == 0) + line)
    return ("\n".join(out) + ESC + "0m").encode("latin-1")


def make_texts(directory, files):
    titles = []
    keys = bulletin_names(len(files))
    for key, path in zip(keys, files):
        with open(path, "rb") as f:
            data = f.read()
        write(os.path.join(directory, "BULLET%s.BBS" % key), data)
        write(os.path.join(directory, "BULLET%s.CLR" % key), coloured_text(data))
        titles.append((key, os.path.basename(path)))
    clr, bbs = menu(random.Random("texts:menu"), "The Backroom BBS", titles)
    write(os.path.join(directory, "BULLETIN.CLR"), clr)
    write(os.path.join(directory, "BULLETIN.BBS"), bbs)


def plain_screen(data):
    """The .BBS form of an ANSI screen: its characters without the colours."""
    data = data.split(b"\x1a")[0]
    out = bytearray()
    i = 0
    while i < len(data):
        if data[i] == 0x1b and i + 1 < len(data) and data[i + 1] == ord("["):
            j = i + 2
            while j < len(data) and not (0x40 <= data[j] <= 0x7e):
                j += 1
            if j < len(data) and data[j] == ord("C"):
                count = data[i + 2:j].decode("latin-1")
                out += b" " * (int(count) if count.isdigit() else 1)
            i = j + 1
        else:
            out.append(data[i])
            i += 1
    lines = bytes(out).replace(b"\r\n", b"\n").split(b"\n")
    return b"\r\n".join(line.rstrip() for line in lines)


def make_art(directory, files):
    files = sorted(files, key=os.path.basename)
    for key, path in zip(["IN"] + bulletin_names(len(files) - 1), files):
        with open(path, "rb") as f:
            data = f.read()
        name = "BULLETIN" if key == "IN" else "BULLET" + key
        write(os.path.join(directory, name + ".CLR"), data)
        write(os.path.join(directory, name + ".BBS"), plain_screen(data))


def live_screen(rnd, screens, taken):
    """One of `screens`, its bytes turned about at one of its escape
    sequences (or anywhere, in a screen of few): a real screen's bytes, in
    an order no other bulletin in `taken` has."""
    while True:
        data = screens[rnd.randrange(len(screens))].split(b"\x1a")[0]
        starts = [i for i in range(len(data)) if data[i] == 0x1b]
        at = rnd.choice(starts) if len(starts) >= 64 else rnd.randrange(len(data))
        screen = data[at:] + data[:at]
        if screen not in taken:
            taken.add(screen)
            return screen


def write_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    write(path, data)


def make_night(directory, n, night, seed, files):
    """The live board on `night`: which bulletins there are, and the version
    of each, follow from N, SEED and the nights before alone."""
    board = "The Backroom BBS"
    screens = []
    for path in sorted(files, key=os.path.basename):
        with open(path, "rb") as f:
            screens.append(f.read())
    names = bulletin_names(n + n * night // 50 + night + 1)
    versions = [0] * n
    for k in range(1, night + 1):
        rnd = random.Random("%s:night:%d" % (seed, k))
        for i in rnd.sample(range(len(versions)), max(1, round(len(versions) * 0.05))):
            versions[i] += 1
        versions += [0] * max(1, round(len(versions) * 0.01))
    titles = []
    taken = set()
    for key, version in zip(names, versions):
        rnd = random.Random("%s:%s:%d" % (seed, key, version))
        title = title_of(rnd)
        if screens:
            clr = live_screen(rnd, screens, taken)
            bbs = plain_screen(clr)
        else:
            clr, bbs = synthetic_bulletin(rnd, board, title)
        write_changed(os.path.join(directory, "BULLET%s.CLR" % key), clr)
        write_changed(os.path.join(directory, "BULLET%s.BBS" % key), bbs)
        titles.append((key, title))
    clr, bbs = menu(random.Random("%s:menu" % seed), board, titles)
    write_changed(os.path.join(directory, "BULLETIN.CLR"), clr)
    write_changed(os.path.join(directory, "BULLETIN.BBS"), bbs)


def main(argv):
    if len(argv) >= 4 and argv[2] == "synthetic":
        directory, n = argv[1], int(argv[3])
        seed = argv[4] if len(argv) > 4 else "1"
        os.makedirs(directory, exist_ok=True)
        make_synthetic(directory, n, seed)
    elif len(argv) >= 4 and argv[2] == "texts":
        os.makedirs(argv[1], exist_ok=True)
        make_texts(argv[1], argv[3:])
    elif len(argv) >= 6 and argv[2] == "night":
        os.makedirs(argv[1], exist_ok=True)
        make_night(argv[1], int(argv[3]), int(argv[4]), argv[5], argv[6:])
    elif len(argv) >= 4 and argv[2] == "art":
        os.makedirs(argv[1], exist_ok=True)
        make_art(argv[1], argv[3:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)

"""End to end: -group N, -shutter DEG and -window N against a model of their own.

The model says which listed frames form each block, which of them the
shutter lets in, which form the window of each output, what each output is
named and what the run prints: every frame line, the line after each block
or window, the summary, the exit status. Each
output written must then be byte for byte what the one-still run writes for
that output's averaged frames alone, copied into a directory of their own;
for opaque frames in bytes it must also be the mean rounded half up, worked
out here.

Usage: sequence_model.py QUILMAR_BINARY. Exits 0 when every case holds, 1
with a line per failure, 77 (skipped) without numpy.
"""

import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

try:
    import numpy as np
except ImportError as missing:
    print(f"skipped: {missing}")
    sys.exit(77)

BINARY = sys.argv[1]
W, H = 8, 4
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
    return condition


# The model ---------------------------------------------------------------

def shutter_plan(n, degrees):
    """(open, lead): the frames of a block averaged and those before them."""
    k = max(1, (n * degrees + 180) // 360)
    return k, (n - k) // 2


def blocks(m, n, degrees):
    """For m listed frames: (first, end, open_first, open_end) of each block."""
    k, lead = shutter_plan(n, degrees)
    out = []
    for first in range(0, m, n):
        end = min(first + n, m)
        of = min(first + lead, end)
        out.append((first, end, of, min(of + k, end)))
    return out


def windows(m, n):
    """For m listed frames: (first, end) of each output's window."""
    behind, ahead = (n - 1) // 2, n // 2
    return [(max(0, k - behind), min(m, k + ahead + 1)) for k in range(m)]


def output_name(pattern, number):
    run = re.search("#+", pattern)
    return pattern[:run.start()] + str(number).zfill(run.end() - run.start()) + pattern[run.end():]


def frames_range(a, b):
    """Listed frames [a, b) as the log shows them, 1-based."""
    return f"frame {a + 1}" if b - a == 1 else f"frames {a + 1}-{b}"


# Frames ------------------------------------------------------------------
# Kinds: o an opaque 24-bit frame, a one with alpha (32-bit, for -any), b one
# of another size, s one cut short in its pixels, p a 1x1 PNG beside the
# frames (fNNNN.png, no name an output pattern takes), listed by -png only.

def tga(width, height, data, alpha):
    depth = 32 if alpha else 24
    head = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, width, height, depth, 0x20 | (8 if alpha else 0))
    return head + bytes(data)


def png(width, height, data):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = b"".join(b"\0" + bytes(data[y * width * 3:(y + 1) * width * 3]) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def make_frames(directory, kinds, seed):
    rng = random.Random(seed)
    made = []
    for i, kind in enumerate(kinds):
        if kind == "p":
            with open(os.path.join(directory, f"f{i:04}.png"), "wb") as f:
                f.write(png(1, 1, [rng.randrange(256) for _ in range(3)]))
            continue
        name = f"f{i:04}.tga"
        alpha = kind == "a"
        size = (W + 1, H) if kind == "b" else (W, H)
        data = [rng.randrange(256) for _ in range(size[0] * size[1] * (4 if alpha else 3))]
        body = tga(size[0], size[1], data, alpha)
        if kind == "s":
            body = body[:len(body) - 5]
        with open(os.path.join(directory, name), "wb") as f:
            f.write(body)
        made.append((name, kind, data))
    return made


def filter_messages(options):
    """What the filters print before an output's line, which they do not end."""
    words = "".join(f" {w} filter... " for o, w in (("-bf", "bilinear"), ("-tf", "trilinear")) if o in options)
    words += " gray... " if "-gray" in options else ""
    return words + "\n" if words else ""


def frame_line(made, i, total, shut):
    name, kind, _ = made[i]
    if shut:
        status = "outside the shutter: not read. "
    elif kind in "oa":
        status = "loaded... average... "
    else:
        status = "Skip! (FORMAT IS NOT THE SAME)\n"
    return f"{i + 1:4} {name:>12} {status}({float(total):f})\n"


def output_line(made, shown, of, oe, options, written):
    """The line after an output's frames, listed frames [of, oe)."""
    averaged = [i for i in range(of, oe) if made[i][1] in "oa"]
    if not averaged:
        words = f"frame {of + 1} not averaged" if oe - of == 1 else f"no frame of {of + 1}-{oe} averaged"
        return f"{shown} not written: {words}.\n", False
    written[shown] = averaged
    return filter_messages(options) + f"{shown} created: {frames_range(of, oe)}, {len(averaged)} averaged.\n", True


def expected_log(made, n, degrees, pattern, options, pngs, window=False):
    """The run's output after "++processing", its exit status and the outputs
    it writes: {name: [listed frames averaged]}. `pngs`: the PNG files beside
    the frames that are not outputs, which a run without -png counts."""
    m = len(made)
    weight = np.float32(1.0 / m)
    total = np.float32(0)
    out = [f" frames {m} alpha {float(weight):f}\n"]
    written, unwritten, shut, averaged_shut = {}, 0, 0, 0
    skipped = {"b": 0, "s": 0}
    logged = 0

    def log_through(end, of=0, oe=None):
        nonlocal logged, total, shut, averaged_shut
        for i in range(logged, end):
            total = np.float32(total + weight)
            outside = oe is not None and not of <= i < oe
            shut += outside
            averaged_shut += outside and made[i][1] in "oa"
            if not outside and made[i][1] in "bs":
                skipped[made[i][1]] += 1
            out.append(frame_line(made, i, total, outside))
        logged = max(logged, end)

    if window:
        for number, (first, end) in enumerate(windows(m, n), 1):
            log_through(end)
            line, made_one = output_line(made, output_name(pattern, number), first, end, options, written)
            out.append(line)
            unwritten += not made_one
    else:
        for number, (first, end, of, oe) in enumerate(blocks(m, n, degrees), 1):
            log_through(end, of, oe)
            shown = output_name(pattern, number)
            if of == oe:
                out.append(f"{shown} not written: the shutter opens on none of {frames_range(first, end)}.\n")
                unwritten += 1
            else:
                line, made_one = output_line(made, shown, of, oe, options, written)
                out.append(line)
                unwritten += not made_one
    taken = sum(1 for i in range(m) if made[i][1] in "oa") - averaged_shut
    out.append(f"\n{m} files.\n\n")
    out.append(f"{len(written)} output{'' if len(written) == 1 else 's'} written, {unwritten} not written.\n")
    if skipped["b"] or skipped["s"]:
        line = f"{taken} of {m} frame{'' if m == 1 else 's'} averaged"
        if shut:
            line += f", {shut} outside the shutter"
        reasons = [f"{skipped['b']} of another size"] if skipped["b"] else []
        reasons += [f"{skipped['s']} cut short"] if skipped["s"] else []
        out.append(line + "; skipped: " + ", ".join(reasons) + ".\n")
    if pngs == 1:
        out.append("1 file is PNG: quilmar -png averages it.\n")
    elif pngs:
        out.append(f"{pngs} files are PNG: quilmar -png averages them.\n")
    return "".join(out), 0 if written else 1, written


def run(directory, args, threads):
    env = dict(os.environ)
    env.pop("QUILMAR_THREADS", None)
    if threads:
        env["QUILMAR_THREADS"] = str(threads)
    r = subprocess.run([BINARY, *args], cwd=directory, capture_output=True, env=env)
    out = r.stdout.decode("latin-1")
    return r.returncode, out[out.index("++processing\n") + len("++processing\n"):] if "++processing\n" in out else out


def mean_bytes(made, frames):
    """The opaque result's pixel bytes: each byte's mean rounded half up."""
    sums = np.sum([np.array(made[i][2], dtype=np.int64) for i in frames], axis=0)
    count = len(frames)
    return bytes(((2 * sums + count) // (2 * count)).astype(np.uint8))


# Cases -------------------------------------------------------------------
# (what, kinds, N, DEG or None, pattern, other options, QUILMAR_THREADS)
CASES = [
    ("N = 1", "ooooo", 1, None, "out/####.tga", [], None),
    ("N = 2, a short last block", "ooooo", 2, None, "out/####.tga", [], None),
    ("N = 3, the first frame of a block skipped", "ooobooo", 3, None, "out/###.tga", [], 3),
    ("N = 4, a block with none averaged", "oooobbbboo", 4, None, "out/####.tga", [], None),
    ("N = 7, a frame cut short", "oooosoooooooooo", 7, None, "out/#.tga", [], 3),
    ("N larger than the frames", "ooooooooo", 20, None, "out/####.tga", [], None),
    ("a number longer than the run", "oooooooooooo", 1, None, "out/#.tga", [], None),
    ("shutter 1, even N", "oooooooooo", 4, 1, "out/####.tga", [], None),
    ("shutter 1, odd N", "oooooooooo", 5, 1, "out/####.tga", [], None),
    ("shutter 90, even N", "oooooooooooooooo", 8, 90, "out/####.tga", [], None),
    ("shutter 90, odd N", "oooooooooooooo", 7, 90, "out/####.tga", [], 3),
    ("shutter 180, N = 16, a last block the shutter misses", "o" * 20, 16, 180, "out/####.tga", [], None),
    ("shutter 180, odd N, a skip inside it", "ooboooooosooo", 5, 180, "out/####.tga", [], None),
    ("shutter 180, its first frame of another size", "obooo" * 3, 5, 180, "out/####.tga", [], None),
    ("shutter 359, odd N", "o" * 200, 181, 359, "out/####.tga", [], None),
    ("shutter 359, even N", "o" * 30, 10, 359, "out/####.tga", [], None),
    ("shutter 360, even N", "oooooooooo", 4, 360, "out/####.tga", [], None),
    ("the first listed frame left out, cut short: it still fixes the canvas", "soooooo", 3, 120, "out/####.tga",
     [], None),
    ("alpha and opaque frames mixed", "oaoooooaaoa", 3, None, "out/####.tga", ["-any"], 3),
    ("alpha under a shutter", "aoaoaoaoao", 5, 180, "out/####.tga", ["-any"], None),
    ("-linear", "oooooooo", 3, None, "out/####.tga", ["-linear"], None),
    ("-linear, alpha", "oaoaoaoa", 3, 240, "out/####.tga", ["-linear", "-any"], None),
    ("the filters", "oooooo", 2, None, "out/####.tga", ["-bf", "-gray"], None),
    ("PNG outputs", "oaooaoo", 2, None, "out/####.png", ["-any"], None),
    ("PNG outputs of 16 bits", "oooooo", 3, None, "out/####.png", ["-depth", "16", "-linear"], None),
    ("EXR outputs", "oaoooo", 3, None, "out/####.exr", ["-any"], None),
    ("blocks past the sums' first carry", "o" * 300, 260, None, "out/#.tga", [], 3),
    ("blocks past the first carry, in linear light and with alpha", "oa" * 150, 270, None, "out/#.tga",
     ["-any", "-linear"], None),
    ("outputs beside the frames", "ooooooo", 3, None, "####.tga", [], None),
    # A second run counts its PNG outputs as PNG frames no more than it lists
    # them.
    ("PNG outputs beside the frames, a PNG frame among them, no -png", "ooopooooo", 2, None, "####.png", [], None),
    ("PNG outputs beside the frames, -png", "oooooo", 4, None, "####.png", ["-png"], None),
]

# -window N: (what, kinds, N, pattern, other options, QUILMAR_THREADS)
WINDOW_CASES = [
    ("window N = 1", "ooooo", 1, "out/####.tga", [], None),
    ("window N = 2", "oooooo", 2, "out/####.tga", [], None),
    ("window N = 3", "ooooooo", 3, "out/###.tga", [], 3),
    ("window N = 4", "ooooooo", 4, "out/####.tga", [], None),
    ("window N = 7, a frame cut short inside it", "oooosoooooo", 7, "out/#.tga", [], 3),
    ("window N larger than the frames", "ooooooooo", 20, "out/####.tga", [], None),
    ("window N larger than the frames, even", "oooo", 10, "out/####.tga", [], 3),
    ("window, the first frame cut short: it still fixes the canvas", "soooooo", 3, "out/####.tga", [], None),
    ("window, a window with none averaged", "oobbbbboo", 3, "out/####.tga", [], None),
    ("window N = 1 over a skipped frame", "oobo", 1, "out/####.tga", [], None),
    ("window, alpha and opaque frames mixed", "oaoooooaaoao", 3, "out/####.tga", ["-any"], 3),
    ("window, alpha leaving and entering", "aaoooaooooa", 4, "out/####.tga", ["-any"], None),
    ("window, -linear", "oooooooo", 3, "out/####.tga", ["-linear"], None),
    ("window, -linear, alpha", "oaoaoaoa", 4, "out/####.tga", ["-linear", "-any"], None),
    ("window, the filters", "oooooo", 3, "out/####.tga", ["-tf"], None),
    ("window, PNG outputs", "oaooaoo", 3, "out/####.png", ["-any"], None),
    ("window, EXR outputs", "oaoooo", 2, "out/####.exr", ["-any"], None),
    ("window, outputs beside the frames", "ooooooo", 3, "####.tga", [], None),
    # Past the sums' carries, every kind: each frame is added and taken back.
    ("window of 3 over 1000 frames", "o" * 1000, 3, "out/####.tga", [], 3),
    ("window of 3 over 1000 frames, -linear", "o" * 1000, 3, "out/####.tga", ["-linear"], None),
    ("window of 3 over 1000 frames, alpha", "ao" * 500, 3, "out/####.tga", ["-any"], 3),
    ("window of 3 over 1000 frames, alpha in linear light", "aao" * 333, 3, "out/####.tga", ["-any", "-linear"], None),
    ("window of 3 over 1000 frames, in 16-bit units", "aoa" * 333, 3, "out/####.tga", ["-any", "-png"], 3),
    ("window of 3 over 1000 frames, in 16-bit units of L", "oa" * 500, 3, "out/####.tga",
     ["-any", "-png", "-linear"], None),
]

# Outputs past this many are checked against the one-still run at a sample
# of them, and all of them against the mean where it is worked out here.
ONE_STILL_ALL = 40


def one_still(made, frames, src, options, extension):
    """The one-still run's result for listed frames `frames` alone."""
    alone = tempfile.mkdtemp(prefix="quilmar-alone-")
    try:
        for i in frames:
            shutil.copy(os.path.join(src, made[i][0]), alone)
        status, _ = run(alone, [*options, "-o", "r" + extension], None)
        path = os.path.join(alone, "r" + extension)
        return open(path, "rb").read() if status == 0 and os.path.exists(path) else None
    finally:
        shutil.rmtree(alone)


def built(extension):
    probe = tempfile.mkdtemp(prefix="quilmar-probe-")
    try:
        return "needs quilmar built" not in run(probe, ["-o", "x" + extension], None)[1]
    finally:
        shutil.rmtree(probe)


def run_case(seed, what, kinds, n, degrees, pattern, options, threads, window=False):
    extension = os.path.splitext(pattern)[1]
    if not built(extension):
        print(f"{what}: this build writes no {extension} files, not run")
        return
    directory = tempfile.mkdtemp(prefix="quilmar-seq-")
    try:
        os.mkdir(os.path.join(directory, "out"))
        made = make_frames(directory, kinds, seed)
        if window:
            args = [*options, "-window", str(n), "-o", pattern]
        else:
            args = [*options, "-group", str(n)] + (["-shutter", str(degrees)] if degrees else []) + ["-o", pattern]
        status, out = run(directory, args, threads)
        pngs = 0 if "-png" in options else kinds.count("p")
        log, expected_status, written = expected_log(made, n, degrees or 360, pattern, options, pngs, window)
        if not check(out == log, f"{what}: the log\n--- got\n{out}--- expected\n{log}"):
            return
        check(status == expected_status, f"{what}: exit status {status}, expected {expected_status}")
        produced = sorted(f for f in os.listdir(os.path.join(directory, "out")))
        if "/" in pattern:
            check(produced == sorted(os.path.basename(w) for w in written), f"{what}: outputs {produced}")
        for number, (name, frames) in enumerate(written.items()):
            got = open(os.path.join(directory, name), "rb").read()
            if len(written) <= ONE_STILL_ALL or number % 97 < 2 or number >= len(written) - 2:
                check(got == one_still(made, frames, directory, options, extension),
                      f"{what}: {name} is not the one-still run's of frames {frames}")
            plain = not options and all(made[i][1] == "o" for i in frames) and extension == ".tga"
            if plain:
                check(got[18:] == mean_bytes(made, frames), f"{what}: {name} is not the rounded mean")
        if "/" not in pattern:
            # A second run reads none of the first one's outputs.
            again_status, again = run(directory, args, threads)
            check((again_status, again) == (status, out), f"{what}: a second run read the outputs\n{again}")
    finally:
        shutil.rmtree(directory)


def main():
    for seed, case in enumerate(CASES):
        run_case(seed, *case)
    for seed, (what, kinds, n, pattern, options, threads) in enumerate(WINDOW_CASES, len(CASES)):
        run_case(seed, what, kinds, n, None, pattern, options, threads, window=True)
    for failure in FAILURES:
        print(failure)
    print(f"{len(CASES) + len(WINDOW_CASES)} cases, {len(FAILURES)} failures")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A moving-window mean the way a numpy and Pillow script takes it, the
yardstick bench/run's seq table holds quilmar -window against; and the check
of two directories of numbered outputs against each other.

    window_numpy.py N OUT_DIR FRAME...
    window_numpy.py --compare A_DIR B_DIR SHIFT FIRST LAST

The first form writes, for each FRAME k (from 1), OUT_DIR/kkkk.tga
(uncompressed, Pillow's), the mean of frames k - floor((N - 1) / 2) to
k + ceil((N - 1) / 2) that exist. Each frame is decoded once (8-bit RGB),
added into an int64 sum as it enters the window and subtracted as it leaves,
kept meanwhile; the mean byte of a sum s over n frames is
floor((2 s + n) / (2 n)), the nearest byte, halves rounded up.

The second form compares the pixels (RGB, top row first, whatever each
file's origin) of A_DIR/kkkk.tga with B_DIR/jjjj.tga, j = k + SHIFT, for k
from FIRST to LAST, and prints one line: how many of their bytes differ, and
by at most how much. Status 1 when any differs or a file is missing.

Needs Pillow and numpy (Debian: python3-pil, python3-numpy).
"""
import collections
import os
import sys

import numpy as np
from PIL import Image


def pixels(name):
    with Image.open(name) as image:
        return np.asarray(image if image.mode == "RGB" else image.convert("RGB"))


def window_means(n, out, names):
    behind, ahead = (n - 1) // 2, n // 2
    kept = collections.deque()  # (number, pixels) of the frames in the sum
    sums = None
    entered = 0
    for k in range(len(names)):
        while entered < min(len(names), k + ahead + 1):
            p = pixels(names[entered])
            if sums is None:
                sums = np.zeros(p.shape, np.int64)
            sums += p
            kept.append((entered, p))
            entered += 1
        while kept[0][0] < k - behind:
            sums -= kept.popleft()[1]
        count = len(kept)
        mean = ((2 * sums + count) // (2 * count)).astype(np.uint8)
        Image.fromarray(mean, "RGB").save(os.path.join(out, "%04d.tga" % (k + 1)), format="TGA", compression=None)


def compare(a_dir, b_dir, shift, first, last):
    differ = total = worst = 0
    for k in range(first, last + 1):
        a_name, b_name = os.path.join(a_dir, "%04d.tga" % k), os.path.join(b_dir, "%04d.tga" % (k + shift))
        if not (os.path.exists(a_name) and os.path.exists(b_name)):
            print("%s or %s is missing" % (a_name, b_name))
            return 1
        a, b = pixels(a_name).astype(np.int16), pixels(b_name).astype(np.int16)
        if a.shape != b.shape:
            print("%s and %s differ in size" % (a_name, b_name))
            return 1
        gap = np.abs(a - b)
        differ += int(np.count_nonzero(gap))
        total += gap.size
        worst = max(worst, int(gap.max()))
    outputs = last - first + 1
    if differ == 0:
        print("same pixels in %d outputs, byte for byte" % outputs)
        return 0
    print("%d of %d bytes differ in %d outputs (1 in %d), by at most %d"
          % (differ, total, outputs, total // differ, worst))
    return 1


def main(argv):
    if len(argv) == 6 and argv[0] == "--compare":
        return compare(argv[1], argv[2], int(argv[3]), int(argv[4]), int(argv[5]))
    if len(argv) >= 3 and argv[0].isdigit() and int(argv[0]) > 0:
        window_means(int(argv[0]), argv[1], argv[2:])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

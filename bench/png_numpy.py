#!/usr/bin/python3
"""The average of PNG frames the way a numpy and Pillow script takes it, the
yardstick bench/run's png table holds quilmar -png against; and the check that
two means are the same.

    png_numpy.py OUT FRAME...
    png_numpy.py --compare A.tga B.tga COUNT

The first form decodes each FRAME (8-bit RGB) with Pillow, adds it into a
uint64 array, one frame after the other, and writes the mean as the
uncompressed TGA OUT. The mean byte of a sum S in 16-bit units (257 v for an
8-bit sample v) over n frames is floor((2 * 255 * S + 65535 n) / (2 * 65535 n)),
the nearest byte, halves rounded up.

The second form first checks, for every sum of COUNT 8-bit samples, that the
mean above equals floor((2 s + n) / (2 n)) of the plain sum s, and then
whether the TGAs A and B hold the same pixels, top row first whatever their
origins, printing one line on each. Status 1 when either does not hold.

Needs Pillow and numpy (Debian: python3-pil, python3-numpy).
"""
import sys

import numpy as np
from PIL import Image


def mean_bytes(sums16, n):
    """The mean bytes of sums in 16-bit units over n frames."""
    return ((2 * 255 * sums16 + 65535 * n) // (2 * 65535 * n)).astype(np.uint8)


def average(out, names):
    sums = None
    for name in names:
        with Image.open(name) as image:
            pixels = np.asarray(image if image.mode == "RGB" else image.convert("RGB"))
        if sums is None:
            sums = np.zeros(pixels.shape, np.uint64)
        sums += pixels
    Image.fromarray(mean_bytes(sums * 257, len(names)), "RGB").save(out, format="TGA", compression=None)


def identity_holds(n):
    """Whether the 16-bit-unit mean of every sum of n bytes is floor((2s + n) / 2n)."""
    s = np.arange(255 * n + 1, dtype=np.uint64)
    return np.array_equal(mean_bytes(s * 257, n), ((2 * s + n) // (2 * n)).astype(np.uint8))


def read_tga(name):
    """The pixels of an uncompressed 24-bit TGA, top row first, as height x width x 3 (BGR)."""
    with open(name, "rb") as f:
        data = f.read()
    if len(data) < 18 or data[2] != 2 or data[16] != 24:
        raise ValueError("%s is not an uncompressed 24-bit TGA" % name)
    width, height = data[12] | data[13] << 8, data[14] | data[15] << 8
    map_bytes = (data[5] | data[6] << 8) * ((data[7] + 7) // 8) if data[1] else 0
    start = 18 + data[0] + map_bytes
    pixels = np.frombuffer(data, np.uint8, width * height * 3, start).reshape(height, width, 3)
    if data[17] & 0x10:
        pixels = pixels[:, ::-1]
    return pixels if data[17] & 0x20 else pixels[::-1]


def compare(a, b, count):
    ok = identity_holds(count)
    print("The mean in 16-bit units equals floor((2 sum + n) / 2n) for every sum of %d bytes: %s."
          % (count, "yes" if ok else "no"))
    pa, pb = read_tga(a), read_tga(b)
    if pa.shape != pb.shape:
        print("numpy's mean differs from quilmar's: %s against %s." % (pa.shape, pb.shape))
        return False
    differ = int(np.count_nonzero(pa != pb))
    if differ:
        print("numpy's mean differs from quilmar's: %d bytes differ." % differ)
    else:
        print("numpy's mean equals quilmar's byte for byte.")
    return ok and differ == 0


def main(argv):
    if len(argv) == 5 and argv[1] == "--compare":
        sys.exit(0 if compare(argv[2], argv[3], int(argv[4])) else 1)
    if len(argv) < 3 or argv[1].startswith("-"):
        sys.exit("usage: png_numpy.py OUT FRAME... | png_numpy.py --compare A.tga B.tga COUNT")
    average(argv[1], argv[2:])


if __name__ == "__main__":
    main(sys.argv)

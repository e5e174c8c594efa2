#!/usr/bin/python3
"""Writes a sample animation of PNG frames for bench/run's png table.

    png_frames.py [-16] DIR COUNT WIDTH HEIGHT

writes DIR/frame0000.png ... as 8-bit RGB, saved by Pillow with its default
compression, looking like rendered frames: a diagonal colour gradient that
drifts from frame to frame, a soft-edged disc moving across it, and a little
grain (a fixed seed: the same arguments give the same files). The frames are
written on all cores.

With -16, 16-bit RGB frames of the same picture, written by pypng (zlib's
default level, no row filter), whose grain reaches well into the low byte as
a render's noise does; and DIR/sums.checksum, the checksum that
bench_png_floor -16 prints for the frames: the sum over the per-sample sums
s[i] of all frames of s[i] x (2i + 1) modulo 2^64, i counting the samples
top row first.

Needs Pillow and numpy (Debian: python3-pil, python3-numpy), and pypng
(python3-png) for -16.
"""
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from PIL import Image


def frame(k, count, width, height, scale=1.0):
    """The pixels of frame k of count, height x width x 3 floats of 0 to
    255 x scale."""
    t = k / max(count, 1)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    u = x / max(width - 1, 1)
    v = y / max(height - 1, 1)
    rgb = np.empty((height, width, 3), np.float32)
    rgb[..., 0] = 40 + 150 * u + 40 * np.sin(6.28 * (v + t))
    rgb[..., 1] = 30 + 120 * v + 30 * np.cos(6.28 * (u - t))
    rgb[..., 2] = 90 + 100 * (1 - u) * v
    cx = width * (0.15 + 0.7 * t)
    cy = height * (0.5 + 0.3 * np.sin(6.28 * t))
    radius = 0.12 * min(width, height) + 1
    d = np.sqrt((x - cx) ** 2 + (y - cy) ** 2)
    cover = np.clip(radius - d + 0.5, 0, 1)[..., None]
    rgb = rgb * (1 - cover) + np.array([250, 220, 120], np.float32) * cover
    grain = np.random.default_rng(k).normal(0, 1.5, (height, width, 1)).astype(np.float32)
    return (rgb + grain) * scale


def write(job):
    directory, k, count, width, height = job
    pixels = np.clip(frame(k, count, width, height) + 0.5, 0, 255).astype(np.uint8)
    Image.fromarray(pixels, "RGB").save(os.path.join(directory, "frame%04d.png" % k))


def write16(job):
    """Writes frame k at 16 bits and returns its share of the checksum."""
    import png
    directory, k, count, width, height = job
    pixels = np.clip(frame(k, count, width, height, 257.0) + 0.5, 0, 65535).astype(np.uint16)
    with open(os.path.join(directory, "frame%04d.png" % k), "wb") as f:
        png.Writer(width, height, greyscale=False, bitdepth=16).write_array(f, pixels.reshape(-1))
    weights = 2 * np.arange(pixels.size, dtype=np.uint64) + 1
    return int(np.sum(pixels.reshape(-1).astype(np.uint64) * weights, dtype=np.uint64))


def main(argv):
    sixteen = len(argv) > 1 and argv[1] == "-16"
    if sixteen:
        argv = argv[1:]
    if len(argv) != 5:
        sys.exit("usage: png_frames.py [-16] DIR COUNT WIDTH HEIGHT")
    directory, count, width, height = argv[1], int(argv[2]), int(argv[3]), int(argv[4])
    os.makedirs(directory, exist_ok=True)
    jobs = [(directory, k, count, width, height) for k in range(count)]
    with ProcessPoolExecutor() as pool:
        shares = list(pool.map(write16 if sixteen else write, jobs))
    if sixteen:
        with open(os.path.join(directory, "sums.checksum"), "w") as f:
            f.write("%d\n" % (sum(shares) % (1 << 64)))


if __name__ == "__main__":
    main(sys.argv)

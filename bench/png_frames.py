#!/usr/bin/python3
"""Writes a sample animation of PNG frames for bench/run's png table.

    png_frames.py DIR COUNT WIDTH HEIGHT

writes DIR/frame0000.png ... as 8-bit RGB, saved by Pillow with its default
compression, looking like rendered frames: a diagonal colour gradient that
drifts from frame to frame, a soft-edged disc moving across it, and a little
grain (a fixed seed: the same arguments give the same files). The frames are
written on all cores.

Needs Pillow and numpy (Debian: python3-pil, python3-numpy).
"""
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from PIL import Image


def frame(k, count, width, height):
    """The pixels of frame k of count, height x width x 3 bytes."""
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
    return np.clip(rgb + grain + 0.5, 0, 255).astype(np.uint8)


def write(job):
    directory, k, count, width, height = job
    Image.fromarray(frame(k, count, width, height), "RGB").save(os.path.join(directory, "frame%04d.png" % k))


def main(argv):
    if len(argv) != 5:
        sys.exit("usage: png_frames.py DIR COUNT WIDTH HEIGHT")
    directory, count, width, height = argv[1], int(argv[2]), int(argv[3]), int(argv[4])
    os.makedirs(directory, exist_ok=True)
    jobs = [(directory, k, count, width, height) for k in range(count)]
    with ProcessPoolExecutor() as pool:
        list(pool.map(write, jobs))


if __name__ == "__main__":
    main(sys.argv)

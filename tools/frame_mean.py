"""What quilmar should write for a directory of TGA frames, worked out from the
frames' own headers and Pillow's decoding of them, independently of quilmar's
decoders; and a run of the quilmar binary to compare with it.

Format facts used here: a frame has alpha when its pixels are 32-bit
true-colour (types 2, 10), 16-bit grey with alpha (types 3, 11) or indices
into a map of 32-bit entries (types 1, 9); every other kind is opaque. Without
alpha the output is the 24-bit rounded mean; with alpha it is 32 bits,
descriptor 40, the rounded mean alpha and each colour the alpha-weighted mean
sum(c x a) / sum(a), rounded half up, 0 where every frame is transparent.
"""

import os
import subprocess

import numpy
from PIL import Image


def tga_header(path):
    """(type, bits per pixel, descriptor, map entry bits) of a TGA file."""
    with open(path, "rb") as f:
        h = f.read(18)
    return h[2], h[16], h[17], h[7] if h[1] == 1 else 0


def has_alpha(header):
    kind, bits, _, entry_bits = header
    family = kind & ~8
    return ((family == 2 and bits == 32) or (family == 3 and bits == 16)
            or (family == 1 and entry_bits == 32))


def decoded(path):
    """The frame as Pillow decodes it: rows top first, blue, green, red, alpha
    (255 where the kind has none)."""
    with Image.open(path) as im:
        rgba = numpy.array(im.convert("RGBA"), dtype=numpy.uint64)
    if not has_alpha(tga_header(path)):
        rgba[:, :, 3] = 255
    return rgba[:, :, [2, 1, 0, 3]]


def expected_output(paths):
    """The bytes of quilmar.tga for the frames `paths`, all of one size."""
    frames = [decoded(p) for p in paths]
    alpha = any(has_alpha(tga_header(p)) for p in paths)
    n = len(frames)
    height, width = frames[0].shape[:2]
    total = sum(frames)
    header = bytes([0, 0, 2, 0, 0, 0, 0, 24, 0, 0, 0, 0,
                    width & 255, width >> 8, height & 255, height >> 8,
                    32 if alpha else 24, 40 if alpha else 32])
    if not alpha:
        return header + ((total[:, :, :3] + n // 2) // n).astype(numpy.uint8).tobytes()
    a = total[:, :, 3]
    weighted = sum(f[:, :, :3] * f[:, :, 3:4] for f in frames)
    safe = numpy.maximum(a, 1)[:, :, None]
    colour = numpy.where(a[:, :, None] == 0, 0, (weighted + safe // 2) // safe)
    out = numpy.concatenate([colour, ((a + n // 2) // n)[:, :, None]], axis=2)
    return header + out.astype(numpy.uint8).tobytes()


def run_quilmar(binary, directory, args):
    """Runs quilmar in `directory`, which then holds only frames and perhaps
    an earlier quilmar.tga (removed first). Returns the exit status, standard
    output and the bytes of quilmar.tga (None when none was written)."""
    out_path = os.path.join(directory, "quilmar.tga")
    if os.path.exists(out_path):
        os.remove(out_path)
    run = subprocess.run([binary] + args, cwd=directory, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=120)
    written = None
    if os.path.exists(out_path):
        with open(out_path, "rb") as f:
            written = f.read()
    return run.returncode, run.stdout.decode("utf-8", "replace"), written


def frame_names(directory):
    """The TGA frames of `directory` in name order, without quilmar.tga."""
    return sorted(n for n in os.listdir(directory)
                  if n.lower().endswith(".tga") and n.lower() != "quilmar.tga")

"""End to end: PNG frames of every standard kind, as Pillow, ImageMagick,
ffmpeg and netpbm's pnmtopng write them, are averaged by `quilmar -png`
exactly as the rules say, computed here in integers from the samples the
frames were made of (numpy), never from quilmar's own code:

- a sample v of d bits is the unit u = v x 65535 / (2^d - 1), alpha likewise,
  a = 65535 in frames without alpha, a = 0 for a tRNS key colour;
- without alpha in any frame: byte = (2 x 255 x sum(u) + 65535 n) // (2 x 65535 n);
- with alpha: colour = (2 x 255 x sum(u a) + 65535 A) // (2 x 65535 A), 0 where
  A = sum(a) is 0; alpha = (2 x 255 x A + 65535 n) // (2 x 65535 n);
- with -linear: M = (sum(L16[u] a) + A // 2) // A and the byte whose L is
  nearest to M, the upper one on a tie.

Usage: png_frames.py QUILMAR_BINARY [nopng]. Exits 0 when every case holds, 1
with a line per failure otherwise, 77 (skipped) when Pillow or numpy is
missing or quilmar was built without PNG frames ("nopng").
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

if len(sys.argv) > 2 and sys.argv[2] == "nopng":
    print("skipped: quilmar is built without PNG frames")
    sys.exit(77)
try:
    import numpy
    from PIL import Image
except ImportError as missing:
    print(f"skipped: {missing}")
    sys.exit(77)

W, H = 37, 23  # rows of 1, 2 and 4 bits end inside a byte
FAILURES = []
U = 65535


def check(condition, what):
    if not condition:
        FAILURES.append(what)
    return condition


class Frame:
    """What a frame is made of: colour units (H, W, 3) and alpha units
    (H, W), or alpha None when the written frame has no alpha."""

    def __init__(self, colour, alpha):
        self.colour = colour.astype(numpy.int64)
        self.alpha = None if alpha is None else alpha.astype(numpy.int64)


def units(samples, depth):
    return samples.astype(numpy.int64) * U // ((1 << depth) - 1)


def samples(rng, depth, channels):
    s = rng.integers(0, 1 << depth, (H, W, channels), dtype=numpy.uint32)
    s[0, :4] = (1 << depth) - 1  # every frame at the maximum there
    return s


def with_transparent_corner(a):
    a[0, 0] = 0  # every frame transparent there
    return a


def srgb_to_linear(c):
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


L16 = [int(round(U * srgb_to_linear(u / U))) for u in range(65536)]
L8 = [int(round(U * srgb_to_linear(v / 255))) for v in range(256)]
MIDPOINTS = [(L8[v - 1] + L8[v] + 1) // 2 for v in range(1, 256)]


def encode(m):
    return sum(1 for t in MIDPOINTS if m >= t)


def expected(frames, linear=False):
    """The bytes of quilmar.tga for these frames, by the rules above."""
    n = len(frames)
    has_alpha = any(f.alpha is not None for f in frames)
    alpha_of = [f.alpha if f.alpha is not None else numpy.full((H, W), U, numpy.int64) for f in frames]
    a_sum = sum(alpha_of)
    if linear:
        table = numpy.array(L16, numpy.int64)
        weighted = sum(table[f.colour] * a[:, :, None] for f, a in zip(frames, alpha_of))
    else:
        weighted = sum(f.colour * a[:, :, None] for f, a in zip(frames, alpha_of))
    out = numpy.zeros((H, W, 4 if has_alpha else 3), numpy.uint8)
    for y in range(H):
        for x in range(W):
            a = int(a_sum[y, x])
            for k in range(3):
                w = int(weighted[y, x, k])
                if a == 0:
                    v = 0
                elif linear:
                    v = encode((w + a // 2) // a)
                else:
                    v = (2 * 255 * w + U * a) // (2 * U * a)
                out[y, x, 2 - k] = v  # blue, green, red
            if has_alpha:
                out[y, x, 3] = (2 * 255 * a + U * n) // (2 * U * n)
    header = bytes([0, 0, 2, 0, 0, 0, 0, 24, 0, 0, 0, 0]) + struct.pack("<HH", W, H)
    header += bytes([32, 40] if has_alpha else [24, 32])
    return header + out.tobytes()


def run(binary, directory, options, threads=None):
    out_path = os.path.join(directory, "quilmar.tga")
    if os.path.exists(out_path):
        os.remove(out_path)
    env = dict(os.environ)
    if threads:
        env["QUILMAR_THREADS"] = threads
    r = subprocess.run([binary] + options, cwd=directory, capture_output=True, text=True, env=env)
    written = open(out_path, "rb").read() if os.path.exists(out_path) else None
    return r.returncode, r.stdout, written


def png_chunks(path):
    """The chunk types of a PNG file and its IHDR's depth and colour type."""
    data = open(path, "rb").read()
    at, types, ihdr = 8, [], None
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IHDR":
            ihdr = (data[at + 16], data[at + 17], data[at + 20])
        types.append(kind)
        at += 12 + length
    return types, ihdr


def has_alpha(path):
    types, ihdr = png_chunks(path)
    return ihdr[1] in (4, 6) or b"tRNS" in types


# Writers: each makes frame `i` of its kind from a seed into `path` and
# returns the Frame it is, or None where its tool is missing.

def pillow(mode, **options):
    def write(path, rng):
        if mode in ("RGB", "RGBA", "L", "LA"):
            channels = len(mode)
            s = samples(rng, 8, channels)
            if mode.endswith("A"):
                with_transparent_corner(s[:, :, -1])
            img = Image.fromarray(s.astype(numpy.uint8).squeeze(), mode)
            colour = units(s[:, :, :3] if channels >= 3 else numpy.repeat(s[:, :, :1], 3, 2), 8)
            alpha = units(s[:, :, -1], 8) if mode.endswith("A") else None
            key = options.get("transparency")
            if key is not None:
                kc = numpy.array(key if isinstance(key, tuple) else (key,) * 3)
                s[1, :5, :channels] = kc[:channels]
                img = Image.fromarray(s.astype(numpy.uint8).squeeze(), mode)
                colour = units(s[:, :, :3] if channels >= 3 else numpy.repeat(s[:, :, :1], 3, 2), 8)
                alpha = numpy.where((colour == units(kc, 8)).all(2), 0, U)
            img.save(path, **options)
            return Frame(colour, alpha)
        if mode == "1":
            s = samples(rng, 1, 1)[:, :, 0]
            Image.fromarray(s.astype(bool)).save(path, **options)
            return Frame(units(numpy.repeat(s[:, :, None], 3, 2), 1), None)
        if mode == "I;16":
            s = samples(rng, 16, 1)[:, :, 0]
            Image.fromarray(s.astype(numpy.uint16), "I;16").save(path, **options)
            return Frame(numpy.repeat(s[:, :, None], 3, 2), None)
        if mode == "P":
            bits = options.get("bits", 8)
            palette = rng.integers(0, 256, (1 << bits, 3), dtype=numpy.uint32)
            index = samples(rng, bits, 1)[:, :, 0]
            img = Image.fromarray(index.astype(numpy.uint8), "P")
            img.putpalette(palette.astype(numpy.uint8).flatten().tolist())
            trns = options.get("transparency")
            alpha = None
            if trns is not None:
                entry_alpha = numpy.full(1 << bits, 255)
                entry_alpha[:len(trns)] = list(trns)
                alpha = units(entry_alpha[index], 8)
            img.save(path, **options)
            return Frame(units(palette[index], 8), alpha)
        raise ValueError(mode)
    return write


def raw_frame(rng, depth, channels, alpha):
    s = samples(rng, depth, channels)
    if alpha:
        with_transparent_corner(s[:, :, -1])
    colour = s[:, :, :3] if channels >= 3 else numpy.repeat(s[:, :, :1], 3, 2)
    return s, Frame(units(colour, depth), units(s[:, :, -1], depth) if alpha else None)


def netpbm_bytes(s, depth, channels):
    maxval = (1 << depth) - 1
    body = s.astype(">u2" if depth > 8 else numpy.uint8).tobytes()
    if channels in (1, 3):
        return f"P{5 if channels == 1 else 6}\n{W} {H}\n{maxval}\n".encode() + body
    tuple_type = {2: "GRAYSCALE_ALPHA", 4: "RGB_ALPHA"}[channels]
    return (f"P7\nWIDTH {W}\nHEIGHT {H}\nDEPTH {channels}\nMAXVAL {maxval}\nTUPLTYPE {tuple_type}\nENDHDR\n"
            .encode() + body)


def magick(depth, channels, *options):
    tool = shutil.which("magick") or shutil.which("convert")

    def write(path, rng):
        if not tool:
            return None
        s, frame = raw_frame(rng, depth, channels, channels in (2, 4))
        subprocess.run([tool, "-", "-depth", str(depth), *options, "PNG:" + path],
                       input=netpbm_bytes(s, depth, channels), check=True)
        return frame
    return write


def ffmpeg(pix_fmt, depth, channels):
    raw_fmt = {(8, 1): "gray", (8, 2): "ya8", (8, 3): "rgb24", (8, 4): "rgba",
               (16, 1): "gray16be", (16, 2): "ya16be", (16, 3): "rgb48be", (16, 4): "rgba64be"}

    def write(path, rng):
        if not shutil.which("ffmpeg"):
            return None
        s, frame = raw_frame(rng, depth, channels, channels in (2, 4))
        if pix_fmt == "monob":
            s, frame = raw_frame(rng, 1, 1, False)
            s = s * 255
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", raw_fmt[(depth, channels)],
                        "-s", f"{W}x{H}", "-i", "-", "-frames:v", "1", "-pix_fmt", pix_fmt, path],
                       input=s.astype(">u2" if depth > 8 else numpy.uint8).tobytes(), check=True)
        return frame
    return write


def pnmtopng(depth, channels, *options, key=None):
    def write(path, rng):
        if not shutil.which("pnmtopng"):
            return None
        s, frame = raw_frame(rng, depth, channels, False)
        args = list(options)
        if key is not None:
            s[3, :7] = key
            _, frame = None, Frame(units(s if channels == 3 else numpy.repeat(s, 3, 2), depth), None)
            frame.alpha = numpy.where((s == key).all(2), 0, U)
            maxval = (1 << depth) - 1
            rgb = key * 3 if len(key) == 1 else key
            args += ["-transparent", "=rgb:" + "/".join(f"{k * 0xFFFF // maxval:04x}" for k in rgb)]
        subprocess.run(["pnmtopng", *args], input=netpbm_bytes(s, depth, channels), check=True,
                       stdout=open(path, "wb"), stderr=subprocess.DEVNULL)
        return frame
    return write


CASES = [
    ("Pillow RGB", pillow("RGB")),
    ("Pillow RGBA", pillow("RGBA")),
    ("Pillow L", pillow("L")),
    ("Pillow LA", pillow("LA")),
    ("Pillow 1", pillow("1")),
    ("Pillow P", pillow("P")),
    ("Pillow P, 4 bits", pillow("P", bits=4)),
    ("Pillow P, 2 bits", pillow("P", bits=2)),
    ("Pillow P, 1 bit", pillow("P", bits=1)),
    ("Pillow P with a short tRNS", pillow("P", transparency=bytes([0, 64, 128, 255, 7]))),
    ("Pillow L with a tRNS key", pillow("L", transparency=77)),
    ("Pillow RGB with a tRNS key", pillow("RGB", transparency=(1, 2, 3))),
    ("Pillow I;16", pillow("I;16")),
    ("ImageMagick RGB 16", magick(16, 3)),
    ("ImageMagick RGBA 16", magick(16, 4)),
    ("ImageMagick grey alpha 16", magick(16, 2)),
    ("ImageMagick RGB 8 interlaced", magick(8, 3, "-interlace", "PNG")),
    ("ImageMagick RGBA 16 interlaced", magick(16, 4, "-interlace", "PNG")),
    ("ImageMagick RGB 16 interlaced", magick(16, 3, "-interlace", "PNG")),
    ("ImageMagick grey 16 interlaced", magick(16, 1, "-interlace", "PNG")),
    ("ffmpeg rgb24", ffmpeg("rgb24", 8, 3)),
    ("ffmpeg rgba", ffmpeg("rgba", 8, 4)),
    ("ffmpeg gray", ffmpeg("gray", 8, 1)),
    ("ffmpeg ya8", ffmpeg("ya8", 8, 2)),
    ("ffmpeg gray16be", ffmpeg("gray16be", 16, 1)),
    ("ffmpeg ya16be", ffmpeg("ya16be", 16, 2)),
    ("ffmpeg rgb48be", ffmpeg("rgb48be", 16, 3)),
    ("ffmpeg rgba64be", ffmpeg("rgba64be", 16, 4)),
    ("ffmpeg monob", ffmpeg("monob", 8, 1)),
    ("pnmtopng grey 2 bits", pnmtopng(2, 1)),
    ("pnmtopng grey 4 bits", pnmtopng(4, 1)),
    ("pnmtopng grey 16 bits", pnmtopng(16, 1)),
    ("pnmtopng RGB 8 interlaced", pnmtopng(8, 3, "-interlace")),
    ("pnmtopng RGB 16 with a tRNS key", pnmtopng(16, 3, key=(1000, 2000, 3000))),
    ("pnmtopng grey 16 with a tRNS key", pnmtopng(16, 1, key=(4660,))),
    ("pnmtopng grey 8 with a tRNS key", pnmtopng(8, 1, key=(99,))),
    ("pnmtopng grey 4 bits interlaced", pnmtopng(4, 1, "-interlace")),
]


def write_case(directory, name, writer, count, seed, first=0):
    frames = []
    for i in range(count):
        path = os.path.join(directory, f"f{first + i:04d}.png")
        frame = writer(path, numpy.random.default_rng(seed + i))
        if frame is None:
            return None
        check((frame.alpha is not None) == has_alpha(path), f"{name}: the frame's alpha is not as written")
        frames.append(frame)
    return frames


def check_run(binary, directory, what, frames, options, threads=None):
    status, out, written = run(binary, directory, ["-png"] + options, threads)
    check(status == 0, f"{what}: exit status {status}\n{out[-400:]}")
    check(out.count("loaded... average...") == len(frames), f"{what}: {out[-600:]}")
    want = expected(frames, "-linear" in options)
    if check(written is not None, f"{what}: no quilmar.tga") and written != want:
        at = next((i for i, (a, b) in enumerate(zip(written, want)) if a != b), min(len(written), len(want)))
        check(False, f"{what}: quilmar.tga differs at byte {at} of {len(want)} ({len(written)} written)")


def main():
    binary = os.path.abspath(sys.argv[1])
    every = []
    for k, (name, writer) in enumerate(CASES):
        with tempfile.TemporaryDirectory() as d:
            frames = write_case(d, name, writer, 3, 10 * k)
            if frames is None:
                print(f"{name}: its tool is missing, not checked")
                continue
            check_run(binary, d, name, frames, [])
            check_run(binary, d, name + " -linear", frames, ["-linear"])
            every.append((name, writer))

    # Every kind in one run, TGA frames among them: 8-bit and 16-bit frames,
    # with alpha and without, mix freely.
    with tempfile.TemporaryDirectory() as d:
        frames = []
        for k, (name, writer) in enumerate(every):
            frames += write_case(d, name, writer, 1, 1000 + k, first=k)
        rng = numpy.random.default_rng(5)
        s = samples(rng, 8, 3)
        Image.fromarray(s.astype(numpy.uint8), "RGB").save(os.path.join(d, "f0000.tga"))
        frames.insert(0, Frame(units(s, 8), None))
        for options in ([], ["-linear"], ["-any"], ["-any", "-linear"]):
            check_run(binary, d, f"every kind in one run {options}", frames, options)
        # 16-bit frames take two of the batch's slots: every pool size fits
        # them in and gives the same result.
        for threads in ("1", "2", "3", "4", "7"):
            check_run(binary, d, f"every kind in one run, QUILMAR_THREADS={threads}", frames, [], threads)

    # Under -any too, TGA frames with alpha join PNG frames with alpha.
    with tempfile.TemporaryDirectory() as d:
        frames = write_case(d, "ffmpeg rgba64be", ffmpeg("rgba64be", 16, 4), 2, 300)
        if frames is not None:
            rng = numpy.random.default_rng(6)
            s = with_transparent_corner(samples(rng, 8, 4)[:, :, 3].copy())
            rgba = samples(rng, 8, 4)
            rgba[:, :, 3] = s
            Image.fromarray(rgba.astype(numpy.uint8), "RGBA").save(os.path.join(d, "t.tga"))
            frames.append(Frame(units(rgba[:, :, :3], 8), units(rgba[:, :, 3], 8)))
            for options in (["-any"], ["-any", "-linear"]):
                check_run(binary, d, f"TGA and PNG frames with alpha {options}", frames, options)

    # 8-bit frames without alpha average as TGA frames of the same pixels do.
    with tempfile.TemporaryDirectory() as d:
        frames = write_case(d, "Pillow RGB", pillow("RGB"), 4, 77)
        for i, f in enumerate(frames):
            rgb = (f.colour // 257).astype(numpy.uint8)
            Image.fromarray(rgb, "RGB").save(os.path.join(d, f"t{i}.tga"))
        status, out, written = run(binary, d, ["-png"])
        check(status == 0 and written == expected(frames + frames), "PNG and TGA frames of the same pixels")

    for failure in FAILURES:
        print("FAILED:", failure)
    print(f"{len(FAILURES)} failures")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

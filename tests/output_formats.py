"""End to end: results written as .png (8 and 16 bits a sample) and .exr
(half and float) hold exactly the values the rules give, computed here with
exact fractions from the samples the frames were made of, and read back with
independent decoders: pypng at full depth, OpenImageIO for OpenEXR. Never
with quilmar's own code.

- 8-bit PNG: the same samples as the .tga result of the same run;
- 16-bit PNG: each sample the exact mean in 16-bit units rounded once,
  halves up: colour sum(c a) / sum(a), alpha sum(a) / n, with c, a in units
  (a byte v is 257 v; frames without alpha have a = 65535); with -linear the
  mean M of L16 so rounded, then the smallest u whose L16[u] is nearest to
  M, the upper value on a tie; the filters act on those units in pixel order;
- EXR: colour the mean of L16[c] a / (65535 x 65535), alpha the mean of
  a / 65535, each rounded once to the nearest half (or float), ties to even.

Usage: output_formats.py QUILMAR_BINARY. Exits 0 when every case holds, 1
with a line per failure, 77 (skipped) when pypng or OpenImageIO is missing or
the build writes neither PNG nor EXR files; the cases of a format the build
does not write are left out.
"""

import bisect
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from fractions import Fraction

try:
    import png
    import OpenImageIO as oiio
except ImportError as missing:
    print(f"skipped: {missing}")
    sys.exit(77)

U = 65535
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
    return condition


def srgb_to_linear(c):
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


L16 = [int(round(U * srgb_to_linear(u / U))) for u in range(65536)]


def unit_of_light(m):
    """The smallest u whose L16[u] is nearest to m, the upper value on a tie."""
    above = bisect.bisect_left(L16, m)  # first u with L16[u] >= m
    if L16[above] == m or above == 0:
        return above
    below_value = L16[above - 1]
    below = bisect.bisect_left(L16, below_value)
    return below if m - below_value < L16[above] - m else above


def half_up(fraction):
    return (2 * fraction.numerator + fraction.denominator) // (2 * fraction.denominator)


def nearest_binary(value, fraction_bits, e_min):
    """The binary floating-point number nearest to `value` in [0, 1], ties to
    even, subnormals below 2^e_min; as an exact Fraction."""
    if value == 0:
        return Fraction(0)
    e = 0
    while Fraction(2) ** e > value:
        e -= 1
    e = max(e, e_min)
    quantum = Fraction(2) ** (e - fraction_bits)
    return round(value / quantum) * quantum  # round() of a Fraction: ties to even


HALF = (10, -14)
FLOAT = (23, -126)


def tga(width, height, pixels, alpha=False):
    """An uncompressed true-colour TGA, top row first; pixels (r, g, b[, a])."""
    depth = 32 if alpha else 24
    head = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, width, height, depth, 0x20 | (8 if alpha else 0))
    body = bytearray()
    for p in pixels:
        body += bytes([p[2], p[1], p[0]] + ([p[3]] if alpha else []))
    return head + bytes(body)


def png16(path, width, height, pixels, alpha):
    rows = []
    for y in range(height):
        row = []
        for p in pixels[y * width:(y + 1) * width]:
            row += list(p[:4] if alpha else p[:3])
        rows.append(row)
    png.Writer(width, height, bitdepth=16, greyscale=False, alpha=alpha).write(open(path, "wb"), rows)


class Frames:
    """Frames in a scratch directory, and what they are made of in units:
    each pixel (r, g, b, a) with a = 65535 for frames without alpha."""

    def __init__(self, width, height):
        self.dir = tempfile.mkdtemp(prefix="quilmar-out-")
        os.mkdir(os.path.join(self.dir, "out"))  # results are no frames of later runs
        self.width, self.height = width, height
        self.units = []
        self.has_alpha = False

    def add_tga(self, pixels, alpha=False):
        name = f"f{len(self.units):05}.tga"
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(tga(self.width, self.height, pixels, alpha))
        self.units.append([tuple(257 * v for v in p[:3]) + ((257 * p[3],) if alpha else (U,)) for p in pixels])
        self.has_alpha |= alpha

    def add_png16(self, pixels, alpha):
        name = f"f{len(self.units):05}.png"
        png16(os.path.join(self.dir, name), self.width, self.height, pixels, alpha)
        self.units.append([tuple(p[:3]) + ((p[3],) if alpha else (U,)) for p in pixels])
        self.has_alpha |= alpha

    def run(self, *options, threads=None):
        env = dict(os.environ)
        if threads:
            env["QUILMAR_THREADS"] = str(threads)
        r = subprocess.run([BINARY, *options], cwd=self.dir, capture_output=True, env=env)
        return r.returncode, r.stdout.decode("latin-1")

    def sums(self, i, linear):
        """sum(c a) for each colour (of L16 with `linear`) and sum(a) at pixel i."""
        a = sum(f[i][3] for f in self.units)
        colour = [sum((L16[f[i][c]] if linear else f[i][c]) * f[i][3] for f in self.units) for c in range(3)]
        return colour, a

    def units16(self, linear=False):
        """The 16-bit result, pixel by pixel: [r, g, b(, a)]."""
        n = len(self.units)
        out = []
        for i in range(self.width * self.height):
            colour, a = self.sums(i, linear)
            px = []
            for c in colour:
                m = 0 if a == 0 else half_up(Fraction(c, a))
                px.append(unit_of_light(m) if linear else m)
            if self.has_alpha:
                px.append(half_up(Fraction(a, n)))
            out.append(px)
        return out

    def light(self, fmt):
        """The EXR result: premultiplied linear colour and alpha, as Fractions."""
        n = len(self.units)
        out = []
        for i in range(self.width * self.height):
            colour, a = self.sums(i, True)
            px = [nearest_binary(Fraction(c, U * U * n), *fmt) for c in colour]
            if self.has_alpha:
                px.append(nearest_binary(Fraction(a, U * n), *fmt))
            out.append(px)
        return out

    def done(self):
        shutil.rmtree(self.dir)


def read_png(path):
    width, height, rows, info = png.Reader(filename=path).read()
    channels = 4 if info["alpha"] else 3
    flat = [v for row in rows for v in row]
    return info["bitdepth"], [flat[k:k + channels] for k in range(0, len(flat), channels)]


def read_tga_result(path, alpha):
    data = open(path, "rb").read()[18:]
    size = 4 if alpha else 3
    return [[data[k + 2], data[k + 1], data[k]] + ([data[k + 3]] if alpha else []) for k in range(0, len(data), size)]


EXR_PIXEL_TYPES = {0: "uint", 1: "half", 2: "float"}
EXR_COMPRESSIONS = {0: "none", 1: "rle", 2: "zips", 3: "zip", 4: "piz", 5: "pxr24", 6: "b44", 7: "b44a",
                    8: "dwaa", 9: "dwab"}


def exr_header(path):
    """The channels (name: pixel type) and the compression an OpenEXR
    file's header names: after the magic number and the version field,
    attributes of a name, a type name, a 4-byte size and the value, up to
    an empty name."""
    data = open(path, "rb").read()
    assert data[:4] == b"\x76\x2f\x31\x01", "not an OpenEXR file"
    at, channels, compression = 8, {}, None
    while data[at] != 0:
        name_end = data.index(b"\0", at)
        type_end = data.index(b"\0", name_end + 1)
        name = data[at:name_end].decode()
        (size,) = struct.unpack_from("<i", data, type_end + 1)
        value = data[type_end + 5:type_end + 5 + size]
        if name == "channels":
            k = 0
            while value[k] != 0:
                end = value.index(b"\0", k)
                (kind,) = struct.unpack_from("<i", value, end + 1)
                channels[value[k:end].decode()] = EXR_PIXEL_TYPES[kind]
                k = end + 17  # type, pLinear and 3 reserved bytes, x and y sampling
        elif name == "compression":
            compression = EXR_COMPRESSIONS[value[0]]
        at = type_end + 5 + size
    return channels, compression


def read_exr(path):
    channels, compression = exr_header(path)
    image = oiio.ImageInput.open(path)
    pixels = image.read_image("float")
    image.close()
    # OpenImageIO hands an OpenEXR file's channels over as R, G, B, A,
    # whatever their order in the file.
    count = sum(1 for c in ("R", "G", "B", "A") if c in channels)
    assert count == len(channels) and len(pixels[0][0]) == count, f"channels {sorted(channels)}"
    out = []
    for row in pixels:
        for p in row:
            out.append([Fraction(float(p[k])) for k in range(count)])
    return set(channels.values()), compression, out


def filtered(units, width, kind):
    """The filters on colour units in place, in pixel order (red, green, blue
    within a pixel); a neighbour outside the image reads as the centre."""
    px = [list(p[:3]) for p in units]
    n = len(px)
    if kind in ("bf", "tf"):
        offsets = [-width, width, -1, 1] if kind == "bf" else \
            [d + e for d in (-width, 0, width) for e in (-1, 0, 1) if (d, e) != (0, 0)]
        shift = 2 if kind == "bf" else 3
        for i in range(n):
            for c in (0, 1, 2):
                own = px[i][c]
                s = sum(px[i + o][c] if 0 <= i + o < n else own for o in offsets)
                px[i][c] = (own + (s >> shift)) >> 1
    else:
        for p in px:
            p[:] = [sum(p) // 3] * 3
    return [p + list(u[3:]) for p, u in zip(px, units)]


def varied(width, height, seed, alpha=False, top=255):
    x = seed * 7919 + 13
    pixels = []
    for _ in range(width * height):
        p = []
        for _ in range(4 if alpha else 3):
            x = (x * 1103515245 + 12345) % (1 << 31)
            p.append(x % (top + 1))
        pixels.append(tuple(p))
    return pixels


def case_png8_is_the_tga_result():
    for alpha, options in ((False, []), (False, ["-linear", "-bf"]), (True, ["-any"]), (True, ["-any", "-tf", "-gray"])):
        f = Frames(5, 4)
        for k in range(3):
            f.add_tga(varied(5, 4, k, alpha), alpha)
        status_t, _ = f.run(*options, "-o", "out/r.tga")
        status_p, out = f.run(*options, "-o", "out/r.png")
        what = f"8-bit PNG, alpha {alpha}, {options}"
        if check(status_t == 0 and status_p == 0 and out.endswith("r.png created.\n"), f"{what}: the runs"):
            depth, got = read_png(os.path.join(f.dir, "out/r.png"))
            check(depth == 8, f"{what}: depth {depth}")
            check(got == read_tga_result(os.path.join(f.dir, "out/r.tga"), alpha), f"{what}: not the TGA result")
        f.done()


def check_png16(f, what, options, expected, threads=None):
    status, out = f.run(*options, "-o", "out/r.png", "-depth", "16", threads=threads)
    if check(status == 0 and out.endswith("r.png created.\n"), f"{what}: status {status}, {out[-200:]!r}"):
        depth, got = read_png(os.path.join(f.dir, "out/r.png"))
        check(depth == 16, f"{what}: depth {depth}")
        bad = [(i, g, e) for i, (g, e) in enumerate(zip(got, expected)) if g != e]
        check(not bad and len(got) == len(expected), f"{what}: first differences {bad[:3]}")


def case_png16():
    # Two frames: every odd sum lies halfway between two units.
    f = Frames(6, 5)
    for k in range(2):
        f.add_tga(varied(6, 5, k), False)
    check_png16(f, "16-bit PNG of 8-bit frames", [], f.units16())
    check_png16(f, "16-bit PNG of 8-bit frames, -linear", ["-linear"], f.units16(linear=True))
    for kind in ("bf", "tf", "gray"):
        check_png16(f, f"16-bit PNG, -{kind}", [f"-{kind}"], filtered(f.units16(), 6, kind))
    f.done()

    f = Frames(6, 5)
    for k in range(3):
        f.add_tga(varied(6, 5, k, True), True)
    f.add_tga(varied(6, 5, 9), False)
    check_png16(f, "16-bit PNG of 8-bit frames with alpha", ["-any"], f.units16())
    check_png16(f, "16-bit PNG of 8-bit frames with alpha, -linear", ["-any", "-linear"], f.units16(linear=True))
    f.done()

    # Blocks of 32 rows, the last short: each filled on the other bands
    # while the encoder takes the one before.
    for alpha in (False, True):
        f = Frames(7, 100)
        for k in range(3):
            f.add_tga(varied(7, 100, k, alpha), alpha)
        for threads in (2, 3):
            check_png16(f, f"16-bit PNG of 100 rows, alpha {alpha}, {threads} threads", ["-any"], f.units16(),
                        threads=threads)
        f.done()

    for alpha in (False, True):
        f = Frames(6, 5)
        for k in range(3):
            f.add_png16(varied(6, 5, k, alpha, 65535), alpha)
        f.add_tga(varied(6, 5, 5), False)
        what = f"16-bit PNG of 16-bit frames, alpha {alpha}"
        check_png16(f, what, ["-png"], f.units16())
        check_png16(f, what + ", -linear", ["-png", "-linear"], f.units16(linear=True))
        check_png16(f, what + ", -bf -tf -gray", ["-png", "-bf", "-tf", "-gray"],
                    filtered(filtered(filtered(f.units16(), 6, "bf"), 6, "tf"), 6, "gray"))
        f.done()


def check_exr(f, what, options, fmt, threads=None):
    depth = [] if fmt == HALF else ["-depth", "32"]
    status, out = f.run(*options, "-o", "out/r.exr", *depth, threads=threads)
    if not check(status == 0 and out.endswith("r.exr created.\n"), f"{what}: status {status}, {out[-200:]!r}"):
        return
    formats, compression, got = read_exr(os.path.join(f.dir, "out/r.exr"))
    check(formats == {"half" if fmt == HALF else "float"}, f"{what}: channel formats {formats}")
    check(compression == "zip", f"{what}: compression {compression}")
    expected = f.light(fmt)
    bad = [(i, [float(v) for v in g], [float(v) for v in e]) for i, (g, e) in enumerate(zip(got, expected)) if g != e]
    check(not bad and len(got) == len(expected), f"{what}: first differences {bad[:3]}")


def case_exr(png_frames):
    """png_frames: the build reads PNG frames (-png), as it writes PNG files,
    both by libspng."""
    for fmt in (HALF, FLOAT):
        f = Frames(7, 70)  # five chunks of 16 rows, the last short
        for k in range(3):
            f.add_tga(varied(7, 70, k), False)
        check_exr(f, f"EXR {fmt} of 8-bit frames", [], fmt)
        # Three bands compress three chunks at once; they are written in order.
        check_exr(f, f"EXR {fmt} of 8-bit frames, 3 threads", [], fmt, threads=3)
        check_exr(f, f"EXR {fmt} of 8-bit frames, -linear", ["-linear"], fmt)
        f.done()
        f = Frames(7, 19)
        for k in range(3):
            f.add_tga(varied(7, 19, k, True), True)
        f.add_tga(varied(7, 19, 4), False)
        check_exr(f, f"EXR {fmt} of 8-bit frames with alpha", ["-any"], fmt)
        f.done()
        if not png_frames:
            continue
        f = Frames(7, 3)
        for k in range(2):
            f.add_png16(varied(7, 3, k, True, 65535), True)
        f.add_tga(varied(7, 3, 4), False)
        check_exr(f, f"EXR {fmt} of 16-bit frames with alpha", ["-png"], fmt)
        f.done()


def case_exr_halfway():
    """4096 frames: a sum of k frames of full light over 4096 lies exactly
    halfway between two halves for odd k from 2049 on (the halves there are
    2 / 4096 apart). 2049 rounds down to even 2048, 2051 and 2053 to 2052.
    The second pixel is white where seen, seen in 2049 frames: alpha and its
    premultiplied colour lie halfway too (straight, the colour would be 1)."""
    n = 4096
    f = Frames(2, 1)
    for k in range(n):
        f.add_tga([(255 if k < 2049 else 0, 255 if k < 2051 else 0, 255 if k < 2053 else 0, 255),
                   (255, 255, 255, 255 if k < 2049 else 0)], True)
    half = Fraction(2048, n)
    check(f.light(HALF) == [[half, Fraction(2052, n), Fraction(2052, n), 1], [half] * 4], "the halfway model")
    check_exr(f, "EXR half at halfway values, with alpha", ["-any"], HALF)
    f.done()


def main():
    global BINARY
    BINARY = sys.argv[1]
    scratch = Frames(1, 1)
    scratch.add_tga([(1, 2, 3)])
    written = []
    for name in ("t.png", "t.exr"):
        status, out = scratch.run("-o", name)
        if status == 0:
            written.append(name)
        else:
            print(f"not checked: this build does not write {name}: {out.splitlines()[-1]}")
    scratch.done()
    if not written:
        sys.exit(77)
    if "t.png" in written:
        case_png8_is_the_tga_result()
        case_png16()
    if "t.exr" in written:
        case_exr("t.png" in written)
        case_exr_halfway()
    for failure in FAILURES:
        print(failure)
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()

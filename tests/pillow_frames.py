"""End to end: frames that Pillow writes, of every mode it writes as TGA, are
averaged by `quilmar -any` exactly as the mean of Pillow's own decoding of
them says; 1-bit frames Pillow writes run-length encoded are refused with the
header dump; without -any the kinds beyond 2/24 are refused.

Usage: pillow_frames.py QUILMAR_BINARY. Exits 0 when every case holds, 1 with
a line per failure otherwise, 77 (skipped) when Pillow or numpy is missing.
"""

import os
import sys
import tempfile

try:
    import numpy
    from PIL import Image
except ImportError as missing:
    print(f"skipped: {missing}")
    sys.exit(77)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import frame_mean  # noqa: E402

WIDTH, HEIGHT = 37, 23  # 1-bit rows end inside a byte
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
    return condition


def pixels(seed, channels):
    """Noise with runs of equal pixels across row ends, every value of each
    channel, and a corner where every frame is fully transparent."""
    rng = numpy.random.default_rng(seed)
    runs = rng.integers(0, 256, (WIDTH * HEIGHT // 5 + 1, channels), dtype=numpy.uint8)
    p = numpy.repeat(runs, 5, axis=0)[: WIDTH * HEIGHT]
    noise = rng.integers(0, 256, (WIDTH * HEIGHT, channels), dtype=numpy.uint8)
    p[::3] = noise[::3]
    p = p.reshape(HEIGHT, WIDTH, channels)
    if channels in (2, 4):
        p[:2, :3, -1] = 0
        p[5, :, -1] = 255
    return p


def image(mode, seed):
    if mode == "1":
        return Image.fromarray(pixels(seed, 1)[:, :, 0] >= 128)
    if mode == "L":
        return Image.fromarray(pixels(seed, 1)[:, :, 0], "L")
    if mode == "P":
        return Image.fromarray(pixels(seed, 3), "RGB").quantize(50)
    channels = {"LA": 2, "RGB": 3, "RGBA": 4}[mode]
    return Image.fromarray(pixels(seed, channels), mode)


# mode, save options, the header Pillow writes (type, bits, descriptor)
SETTINGS = [
    ("L", {}, (3, 8, 0)),
    ("L", {"compression": "tga_rle", "orientation": 1}, (11, 8, 32)),
    ("LA", {}, (3, 16, 8)),
    ("LA", {"compression": "tga_rle"}, (11, 16, 8)),
    ("LA", {"orientation": 1}, (3, 16, 40)),
    ("1", {}, (3, 1, 0)),
    ("1", {"orientation": 1}, (3, 1, 32)),
    ("RGB", {}, (2, 24, 0)),
    ("RGB", {"compression": "tga_rle"}, (10, 24, 0)),
    ("RGBA", {}, (2, 32, 8)),
    ("RGBA", {"compression": "tga_rle", "orientation": 1}, (10, 32, 40)),
    ("P", {}, (1, 8, 0)),
    ("P", {"compression": "tga_rle"}, (9, 8, 0)),
]


def write_frames(directory, setting, count, first_seed):
    mode, options, header = setting
    names = []
    for i in range(count):
        name = f"{mode}_{len(os.listdir(directory)):02d}.tga"
        path = os.path.join(directory, name)
        image(mode, first_seed + i).save(path, **options)
        check(frame_mean.tga_header(path)[:3] == header,
              f"{mode} {options}: Pillow wrote {frame_mean.tga_header(path)[:3]}, not {header}")
        names.append(name)
    return names


def check_average(binary, directory, what, skipped_line=""):
    names = frame_mean.frame_names(directory)
    averaged = [n for n in names if frame_mean.tga_header(os.path.join(directory, n))[:2] != (11, 1)]
    status, out, written = frame_mean.run_quilmar(binary, directory, ["-any"])
    check(status == 0, f"{what}: exit status {status}")
    check(out.count("loaded... average...") == len(averaged), f"{what}: {out}")
    check(out.endswith("QUILMAR.TGA created.\n" + skipped_line), f"{what}: the run ends\n{out[-300:]}")
    want = frame_mean.expected_output([os.path.join(directory, n) for n in averaged])
    if check(written is not None, f"{what}: no quilmar.tga") and written != want:
        check(False, f"{what}: quilmar.tga differs from the mean of Pillow's decoding "
              f"({len(written)} bytes, {len(want)} expected, first difference at byte "
              f"{next((i for i, (a, b) in enumerate(zip(written, want)) if a != b), min(len(written), len(want)))})")
    return out


def main():
    binary = os.path.abspath(sys.argv[1])
    for setting in SETTINGS:
        with tempfile.TemporaryDirectory() as d:
            write_frames(d, setting, 3, 10)
            check_average(binary, d, f"{setting[0]} {setting[1]}")
            if setting[2][:2] != (2, 24):
                status, out, written = frame_mean.run_quilmar(binary, d, [])
                check(status == 1 and written is None and "quilmar -any averages them" in out,
                      f"{setting[0]} {setting[1]} without -any: status {status}\n{out[-300:]}")

    # Every mode in one run, with alpha from the LA and RGBA frames, and a
    # run-length 1-bit frame refused with the dump.
    with tempfile.TemporaryDirectory() as d:
        for k, setting in enumerate(SETTINGS):
            write_frames(d, setting, 1, 100 + k)
        refused = os.path.join(d, "z_rle_1bit.tga")
        image("1", 7).save(refused, compression="tga_rle")
        check(frame_mean.tga_header(refused)[:3] == (11, 1, 0), "Pillow's run-length 1-bit header")
        out = check_average(binary, d, "every mode in one run",
                            f"{len(SETTINGS)} of {len(SETTINGS) + 1} frames averaged; skipped: 1 of another format.\n")
        check("  ImagePixelSize 1\n   **must be 8 or 16 - 8 bit grey, 8 bit grey and alpha\n" in out,
              "the run-length 1-bit frame's dump")

    for failure in FAILURES:
        print("FAILED:", failure)
    print(f"{len(FAILURES)} failures")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

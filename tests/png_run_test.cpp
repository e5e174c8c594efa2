// End to end: PNG frames under -png, and the one line on them without it.
// Their exact means, kind by kind and producer by producer, are checked
// against the rules by png_frames.py.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fixture/frame_log.h"
#include "fixture/png_bytes.h"
#include "fixture/run_binary.h"
#include "fixture/sanitizer.h"
#include "fixture/tga_bytes.h"
#include "platform/free_memory.h"
#include "png/png_frame.h"

namespace {

#define NEEDS_PNG()                                                                                                   \
    do {                                                                                                              \
        if (!png_supported())                                                                                         \
            GTEST_SKIP() << "built without libspng";                                                                  \
    } while (0)

enum { RGB = 2, RGBA = 6 };

// An RGB frame of 8 bits of `width` x `height` whose samples vary with `seed`.
bytes rgb8(unsigned width, unsigned height, unsigned seed)
{
    bytes s(3 * width * height);
    for (std::size_t i = 0; i < s.size(); i++)
        s[i] = std::uint8_t(seed * 37 + i * 11);
    return png_file(width, height, RGB, 8, s);
}

// An RGBA frame of 16 bits whose samples vary with `seed`.
bytes rgba16(unsigned width, unsigned height, unsigned seed)
{
    bytes s(8 * width * height);
    for (std::size_t i = 0; i < s.size(); i++)
        s[i] = std::uint8_t(seed * 53 + i * 29);
    return png_file(width, height, RGBA, 16, s);
}

// `file` with `chunk` put in before its first chunk of type `before`.
bytes with_chunk(bytes file, const std::string& before, const bytes& chunk)
{
    file.insert(file.begin() + std::ptrdiff_t(png_chunkAt(file, before)), chunk.begin(), chunk.end());
    return file;
}

// A chunk of `type` whose CRC does not match its data.
bytes bad_crc_chunk(const std::string& type, const bytes& data)
{
    bytes c = png_chunk(type, data);
    c.back() ^= 1;
    return c;
}

std::string log_of(const run_result& r)
{
    return after_banner(r.out);
}

// Without -png, PNG files are no frames: the run is what it was without
// them, and one line after the closing lines counts those that -png would
// take, by the rules that make a name a frame.
TEST(PngRun, WithoutTheOptionOneLineCountsThePngFiles)
{
    struct hint_case {
        const char* what;
        std::vector<std::string> pngs; // files; names ending in / are directories
        const char* line;
    };
    const hint_case cases[] = {
        {"two, in any letter case", {"b.png", "c.PNG"}, "2 files are PNG: quilmar -png averages them.\n"},
        {"one", {"f0001.png"}, "1 file is PNG: quilmar -png averages it.\n"},
        {"hidden files and directories are no frames", {".hidden.png", "d.png/", "png", "x.png.tga.bak"}, ""},
    };
    for (const hint_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir with, without;
        for (const scratch_dir* d : {&with, &without})
            write_file(d->file("a.tga"), tga_file(frame(2, 1, {1, 2, 3, 4, 5, 6})));
        for (const std::string& name : c.pngs) {
            if (name.back() == '/')
                ASSERT_EQ(mkdir(with.file(name).c_str(), 0755), 0);
            else
                write_file(with.file(name), png_signature()); // never read
        }
        const run_result r = run_quilmar(with.path), plain = run_quilmar(without.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(log_of(r), log_of(plain) + c.line);
        EXPECT_EQ(read_file(with.file("quilmar.tga")), read_file(without.file("quilmar.tga")));
    }
    // A directory of PNG frames alone, as a new user tries it.
    scratch_dir dir;
    for (const char* name : {"f0001.png", "f0002.png", "f0003.png"})
        write_file(dir.file(name), png_signature());
    const run_result r = run_quilmar(dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(log_of(r), preamble(0, 0) + frame_log::lines({}) + frame_log::nothing_written +
                             "3 files are PNG: quilmar -png averages them.\n");
}

// PNG and TGA frames are taken in one byte-wise order of their names; the
// first, a PNG here, fixes the canvas; 8-bit frames without alpha average as
// TGA frames of the same pixels would.
TEST(PngRun, PngAndTgaFramesAreTakenInOneOrder)
{
    NEEDS_PNG();
    scratch_dir dir;
    const bytes a = {10, 20, 30, 40, 50, 60}, b = {11, 23, 35, 47, 59, 71};
    // PNG stores red, green, blue: the TGA frame's pixels are blue, green, red.
    write_file(dir.file("a.png"), png_file(2, 1, RGB, 8, {30, 20, 10, 60, 50, 40}));
    write_file(dir.file("b.tga"), tga_file(frame(2, 1, b)));
    write_file(dir.file("c.PNG"), rgb8(3, 1, 0));
    write_file(dir.file("d.png"), rgb8(2, 2, 0)); // the canvas width, another height
    const run_result r = run_quilmar(dir.path, {"-png"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(log_of(r), preamble(2, 1) +
                             frame_log::lines({{"a.png", true}, {"b.tga", true}, {"c.PNG", false}, {"d.png", false}}) +
                             frame_log::created + "2 of 4 frames averaged; skipped: 2 of another size.\n");
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(2, 1, rounded_mean({a, b})));
}

// Every PNG file that is refused, of another size or damaged closes its file
// at once: with one descriptor free, a run over many of each still opens
// the frame after them and averages it.
TEST(PngRun, FramesRefusedSkippedOrDamagedLeaveNoFileOpen)
{
    NEEDS_PNG();
    scratch_dir dir;
    const bytes a = {10, 20, 30, 40, 50, 60}, z = {11, 23, 35, 47, 59, 71};
    write_file(dir.file("a.png"), png_file(2, 1, RGB, 8, {30, 20, 10, 60, 50, 40}));
    bytes cut = rgb8(2, 1, 5);
    cut.resize(cut.size() - 12);
    for (int i = 0; i < 20; i++) {
        const std::string n = std::to_string(100 + i);
        write_file(dir.file("m" + n + "-refused.png"), bytes{'n', 'o', ' ', 'P', 'N', 'G'});
        write_file(dir.file("m" + n + "-size.png"), rgb8(3, 1, unsigned(i)));
        write_file(dir.file("m" + n + "-cut.png"), cut);
    }
    write_file(dir.file("z.tga"), tga_file(frame(2, 1, z)));
    run_options limited;
    limited.open_files_limit = 4; // the standard streams and one more
    // The undefined-behaviour sanitizer checks a new thread's state through a
    // pipe, two descriptors that this limit does not leave.
#ifdef UNDER_ADDRESS_SANITIZER
    limited.env = {"QUILMAR_THREADS=1"};
#else
    limited.env = {"QUILMAR_THREADS=4"};
#endif
    const run_result r = run_quilmar(dir.path, {"-png"}, limited);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("2 of 62 frames averaged; skipped: 20 of another size, 20 of another format, 20 cut short."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(2, 1, rounded_mean({a, z})));
}

// A frame damaged or cut off anywhere is skipped as cut short and adds
// nothing: the result is that of the other frames alone, 16-bit frames with
// alpha or 8-bit ones without.
TEST(PngRun, ADamagedFrameIsSkippedAndAddsNothing)
{
    NEEDS_PNG();
    struct damage_case {
        const char* what;
        void (*damage)(bytes& file);
    };
    const damage_case damages[] = {
        {"cut in its image data", [](bytes& f) { f.resize(png_chunkAt(f, "IDAT") + 20); }},
        {"cut before IEND", [](bytes& f) { f.resize(f.size() - 12); }},
        {"a CRC error in IDAT", [](bytes& f) { f[png_chunkAt(f, "IEND") - 1] ^= 1; }},
        {"a bad zlib stream", [](bytes& f) {
             const std::size_t at = png_chunkAt(f, "IDAT");
             f[at + 8] = 0x0F; // no deflate method
             png_fixCrc(f, at);
         }},
        {"a bad Adler-32", [](bytes& f) {
             const std::size_t at = png_chunkAt(f, "IEND");
             f[at - 5] ^= 1; // the last byte of the zlib stream
             png_fixCrc(f, png_chunkAt(f, "IDAT"));
         }},
        {"a CRC error in a tEXt after the image data",
         [](bytes& f) { f = with_chunk(f, "IEND", bad_crc_chunk("tEXt", {'K', 0, 'v'})); }},
        {"a CRC error in a tIME after the image data",
         [](bytes& f) { f = with_chunk(f, "IEND", bad_crc_chunk("tIME", {7, 232, 1, 2, 3, 4, 5})); }},
    };
    for (bytes (*make)(unsigned, unsigned, unsigned) : {rgba16, rgb8}) {
        scratch_dir good;
        write_file(good.file("f0.png"), make(5, 4, 0));
        write_file(good.file("f2.png"), make(5, 4, 2));
        ASSERT_EQ(run_quilmar(good.path, {"-png"}).status, 0);
        const bytes want = read_file(good.file("quilmar.tga"));
        for (const damage_case& d : damages) {
            SCOPED_TRACE(std::string(make == rgb8 ? "8-bit RGB: " : "16-bit RGBA: ") + d.what);
            scratch_dir dir;
            write_file(dir.file("f0.png"), make(5, 4, 0));
            bytes damaged = make(5, 4, 1);
            d.damage(damaged);
            write_file(dir.file("f1.png"), damaged);
            write_file(dir.file("f2.png"), make(5, 4, 2));
            const run_result r = run_quilmar(dir.path, {"-png"});
            EXPECT_EQ(r.status, 0);
            const std::string log = log_of(r);
            EXPECT_NE(log.find("   2       f1.png Skip!"), std::string::npos) << log;
            EXPECT_NE(log.find("2 of 3 frames averaged; skipped: 1 cut short.\n"), std::string::npos) << log;
            EXPECT_EQ(read_file(dir.file("quilmar.tga")), want);
        }
    }
}

// A PNG that quilmar does not read gets one line with its kind and why, in
// place of the header dump, and counts as of another format.
TEST(PngRun, ARefusedFrameGetsOneLineWithTheReason)
{
    NEEDS_PNG();
    auto lying = [](std::uint32_t width, std::uint32_t height) {
        bytes f = png_signature();
        for (const bytes& c : {png_chunk("IHDR", png_ihdr(width, height, 8, RGB)), png_chunk("IEND", {})})
            f.insert(f.end(), c.begin(), c.end());
        return f;
    };
    bytes bad_ihdr_crc = rgb8(2, 1, 0);
    bad_ihdr_crc[8 + 8 + 13] ^= 1;
    struct refusal_case {
        const char* what;
        bytes file;
        const char* reason;
    };
    const refusal_case cases[] = {
        {"a TGA named .png", tga_file(frame(2, 1, {})), "not a PNG file"},
        {"wider than a TGA", lying(65536, 1), "wider than 65535"},
        {"taller than a TGA", lying(1, 70000), "taller than 65535"},
        {"an IHDR with a CRC error", bad_ihdr_crc, "invalid chunk checksum"},
        {"an empty file", {}, "not a PNG file"},
        {"a tRNS with a CRC error", with_chunk(rgb8(2, 1, 0), "IDAT", bad_crc_chunk("tRNS", {0, 1, 0, 2, 0, 3})),
         "invalid chunk checksum"},
        {"a gAMA with a CRC error", with_chunk(rgb8(2, 1, 0), "IDAT", bad_crc_chunk("gAMA", {0, 0, 0xB1, 0x8F})),
         "invalid chunk checksum"},
        {"a tEXt with a CRC error", with_chunk(rgb8(2, 1, 0), "IDAT", bad_crc_chunk("tEXt", {'K', 0, 'v'})),
         "invalid chunk checksum"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        write_file(dir.file("a.tga"), tga_file(frame(2, 1, {1, 2, 3, 4, 5, 6})));
        write_file(dir.file("b.png"), c.file);
        const run_result r = run_quilmar(dir.path, {"-png"});
        EXPECT_EQ(r.status, 0);
        const std::string log = log_of(r);
        const std::string line_start = "   2        b.png PNG frame refused: ";
        const std::size_t at = log.find(line_start);
        ASSERT_NE(at, std::string::npos) << log;
        const std::string line = log.substr(at, log.find('\n', at) + 1 - at);
        EXPECT_EQ(line, line_start + c.reason + ". " + frame_log::skipped);
        EXPECT_NE(log.find("1 of 2 frames averaged; skipped: 1 of another format.\n"), std::string::npos) << log;
    }
}

// A header that claims 10000 x 10000 pixels of 16-bit RGBA gets its buffers,
// gigabytes of them, but none of their memory is touched: the frame's image
// data ends long before its last row, and a frame is handed to the sums only
// once it has been decoded whole.
TEST(PngRun, AHeaderThatLiesTouchesNoBufferMemory)
{
    NEEDS_PNG();
    if (unalloced() < 10000ull * 10000 * 60 + (1ull << 30))
        GTEST_SKIP() << "this machine cannot allocate a 10000 x 10000 canvas under -png";
#ifdef UNDER_ADDRESS_SANITIZER
    const unsigned long long touched_at_most_kib = 600 * 1024;
#else
    const unsigned long long touched_at_most_kib = 200 * 1024;
#endif
    scratch_dir dir;
    bytes file = png_signature();
    const bytes real = rgba16(4, 4, 0);
    const std::size_t idat = png_chunkAt(real, "IDAT");
    for (const bytes& c : {png_chunk("IHDR", png_ihdr(10000, 10000, 16, RGBA)),
                           bytes(real.begin() + std::ptrdiff_t(idat), real.end())})
        file.insert(file.end(), c.begin(), c.end());
    write_file(dir.file("liar.png"), file);
    const run_result r = run_quilmar(dir.path, {"-png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(log_of(r), preamble(10000, 10000) + frame_log::lines({{"liar.png", false}}) + frame_log::nothing_written +
                             "0 of 1 frame averaged; skipped: 1 cut short.\n");
    EXPECT_LT(r.peak_rss_kib, touched_at_most_kib) << "the buffers were touched";
}

// A build without libspng says so when -png is given, and writes nothing.
TEST(PngRun, ABuildWithoutLibspngRefusesTheOption)
{
    if (png_supported())
        GTEST_SKIP() << "built with libspng";
    scratch_dir dir;
    write_file(dir.file("a.tga"), tga_file(frame(1, 1, {1, 2, 3})));
    const run_result r = run_quilmar(dir.path, {"-png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(log_of(r), "-png needs quilmar built with libspng: this build reads no PNG frames.\n");
    EXPECT_FALSE(file_exists(dir.file("quilmar.tga")));
}

// Samples of `depth` bits for a w x h frame of `channels` samples a pixel,
// each row packed as PNG stores it, varying with `seed` and below `limit`.
bytes packed_samples(unsigned w, unsigned h, unsigned channels, int depth, unsigned seed, unsigned limit)
{
    bytes s;
    const unsigned per_row_bits = w * channels * unsigned(depth);
    for (unsigned y = 0; y < h; y++) {
        bytes row((per_row_bits + 7) / 8);
        for (unsigned i = 0; i < w * channels; i++) {
            const unsigned v = (seed * 7 + y * 5 + i * 3) % limit;
            if (depth == 16) {
                row[2 * i] = std::uint8_t(v >> 8);
                row[2 * i + 1] = std::uint8_t(v);
            } else {
                const unsigned bit = i * unsigned(depth);
                row[bit / 8] |= std::uint8_t(v << (8 - depth - bit % 8));
            }
        }
        s.insert(s.end(), row.begin(), row.end());
    }
    return s;
}

// An interlaced frame, one row tall or of any height and width, some of
// whose Adam7 passes are empty, is averaged as the same frame not
// interlaced is: the same log, the same result.
TEST(PngRun, InterlacedFramesOfEverySizeAverageAsTheirPlainTwins)
{
    NEEDS_PNG();
    struct kind_case {
        const char* what;
        int colour_type, depth;
        unsigned channels, limit;
        bool palette;
    };
    const kind_case kinds[] = {
        {"8-bit RGB", RGB, 8, 3, 256, false},
        {"16-bit RGBA", RGBA, 16, 4, 65536, false},
        {"16-bit RGB", RGB, 16, 3, 65536, false},
        {"1-bit grey", 0, 1, 1, 2, false},
        {"2-bit palette", 3, 2, 1, 3, true},
        {"8-bit palette", 3, 8, 1, 3, true},
    };
    const bytes palette = {200, 10, 20, 30, 180, 40, 50, 60, 170};
    for (const kind_case& k : kinds)
        for (unsigned w : {1u, 3u, 9u})
            for (unsigned h : {1u, 2u, 5u, 9u}) {
                std::string size = k.what;
                size += ", " + std::to_string(w);
                size += " x " + std::to_string(h);
                SCOPED_TRACE(size);
                std::string logs[2];
                bytes results[2];
                for (bool interlaced : {false, true}) {
                    scratch_dir dir;
                    for (const char* name : {"f0.png", "f1.png"})
                        write_file(dir.file(name),
                                   png_file(w, h, k.colour_type, k.depth,
                                            packed_samples(w, h, k.channels, k.depth, name[1] - '0', k.limit),
                                            k.palette ? palette : bytes{}, {}, interlaced));
                    const run_result r = run_quilmar(dir.path, {"-png"});
                    EXPECT_EQ(r.status, 0) << r.out;
                    logs[interlaced] = log_of(r);
                    results[interlaced] = read_file(dir.file("quilmar.tga"));
                }
                EXPECT_EQ(logs[1], logs[0]);
                EXPECT_NE(logs[1].find("QUILMAR.TGA created."), std::string::npos) << logs[1];
                EXPECT_EQ(logs[1].find("Skip!"), std::string::npos) << logs[1];
                EXPECT_EQ(results[1], results[0]);
            }
}

// A palette index past the palette's entries is a colour outside the
// frame's map, as in a TGA frame: the frame is skipped and adds nothing,
// interlaced or not, whichever row holds it, of any depth, with a tRNS or
// without. A tRNS longer than the palette is taken: its extra entries colour
// no pixel.
TEST(PngRun, APaletteIndexPastThePaletteSkipsTheFrame)
{
    NEEDS_PNG();
    const unsigned w = 5, h = 4;
    const bytes palette = {200, 10, 20, 30, 180, 40, 50, 60, 170}; // 3 entries
    struct palette_case {
        const char* what;
        int depth;
        bytes trns;
        unsigned bad_row; // h: none
        bool interlaced;
    };
    const palette_case cases[] = {
        {"8 bits, none past", 8, {}, h, false},
        {"8 bits, past in the first row", 8, {}, 0, false},
        {"8 bits, past in the last row", 8, {}, h - 1, false},
        {"8 bits, interlaced, past in the last row", 8, {}, h - 1, true},
        {"2 bits, past in the last row", 2, {}, h - 1, false},
        {"2 bits, interlaced, past in the first row", 2, {}, 0, true},
        {"4 bits, with a tRNS, past", 4, {128, 0}, 2, false},
        {"8 bits, a tRNS longer than the palette, none past", 8, {128, 0, 255, 7, 9}, h, false},
        {"8 bits, a tRNS longer than the palette, past", 8, {128, 0, 255, 7, 9}, 1, false},
    };
    for (const palette_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Indices 0 to 2, and 3 at the last pixel of the bad row.
        auto frame = [&](unsigned seed, unsigned bad_row) {
            bytes s;
            const unsigned row_bytes = (w * unsigned(c.depth) + 7) / 8;
            for (unsigned y = 0; y < h; y++) {
                bytes row(row_bytes);
                for (unsigned x = 0; x < w; x++) {
                    const unsigned v = y == bad_row && x == w - 1 ? 3 : (seed + x + y) % 3;
                    const unsigned bit = x * unsigned(c.depth);
                    row[bit / 8] |= std::uint8_t(v << (8 - c.depth - bit % 8));
                }
                s.insert(s.end(), row.begin(), row.end());
            }
            return png_file(w, h, 3, c.depth, s, palette, c.trns, c.interlaced);
        };
        scratch_dir good, dir;
        write_file(good.file("f0.png"), frame(0, h));
        write_file(good.file("f2.png"), frame(2, h));
        ASSERT_EQ(run_quilmar(good.path, {"-png"}).status, 0);
        write_file(dir.file("f0.png"), frame(0, h));
        write_file(dir.file("f1.png"), frame(1, c.bad_row));
        write_file(dir.file("f2.png"), frame(2, h));
        const run_result r = run_quilmar(dir.path, {"-png"});
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string log = log_of(r);
        if (c.bad_row == h) {
            EXPECT_EQ(log.find("Skip!"), std::string::npos) << log;
            continue;
        }
        EXPECT_NE(log.find("   2       f1.png Skip!"), std::string::npos) << log;
        EXPECT_NE(log.find("2 of 3 frames averaged; skipped: 1 with colours outside their map.\n"), std::string::npos)
            << log;
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), read_file(good.file("quilmar.tga")));
    }
}

} // namespace

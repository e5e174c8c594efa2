// In process: the loops that add rows into every kind of sums, over the
// widths that leave every length of vector tail, in every row order, in
// chunks that split a frame's rows, against sums worked out pixel by pixel.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <random>
#include <vector>

#include "fixture/canvas_scope.h"
#include "sums/alpha_pixels.h"
#include "fixture/tga_bytes.h"
#include "fixture/vector_levels.h"
#include "frames/thread_scratch.h"
#include "platform/band_workers.h"
#include "quilmar/buffers.h"
#include "sums/linear_light.h"
#include "sums/sums.h"
#include "sums/sums_bytes.h"
#include "sums/sums_wide.h"
#include "tga/tga_decode.h"

namespace {

struct kind_case {
    const char* what;
    const sums_kind* kind;
    int bits; // of a stored pixel
    tga_reading reading;
    bool linear;
};

const kind_case KINDS[] = {
    {"16-bit sums", &SUMS_BYTES, 24, TGA_READ_DEFAULT, false},
    {"sums of L", &SUMS_LINEAR, 24, TGA_READ_DEFAULT, true},
    {"alpha sums", &SUMS_ALPHA, 32, TGA_READ_ANY, false},
    {"alpha sums of L", &SUMS_ALPHA_LINEAR, 32, TGA_READ_ANY, true},
};

// A canvas `width` x HEIGHT with a pool of one band, and the layout of a
// type 2 frame of `bits` per pixel on it, stored as `descriptor` says: top
// row first (32), bottom row first (0), or also right to left (16), which
// goes through the decoder.
enum { HEIGHT = 3 };

struct canvas_of {
    bytes pixels;
    canvas_scope on;
    frame_layout layout;

    canvas_of(unsigned width, int bits, tga_reading reading, byte descriptor)
        : pixels(4 * std::size_t(width) * HEIGHT), on(width, HEIGHT, pixels.data())
    {
        EXPECT_EQ(scratch_allocate(width, 1), 1);
        bands_start(1);
        tga_header hd = {};
        hd.ImageTypeCode = 2;
        hd.ImagePixelSize = byte(bits);
        hd.ImageDescriptorByte = descriptor;
        hd.Width = word(width);
        hd.Height = HEIGHT;
        layout = frame_layoutOf(tga_layoutOf(&hd, reading));
    }
    ~canvas_of()
    {
        bands_stop();
        scratch_release();
    }
};

// A frame of random bytes, a quarter of them 0 or 255: alpha 0 and 255 and
// the largest colour values come up often.
bytes random_frame(std::mt19937& random, std::size_t size)
{
    bytes b(size);
    for (byte& v : b) {
        const unsigned r = unsigned(random() % 1024);
        v = r < 128 ? 0 : r < 256 ? 255 : byte(r);
    }
    return b;
}

// The average that `kept` frames of a canvas_of give, worked out pixel by
// pixel: the byte sums of a kind without alpha, or the finished average
// (colour and alpha) with alpha.
struct reference_sums {
    std::vector<std::uint64_t> colour, alpha;
};

reference_sums reference_of(const kind_case& c, const frame_layout& l, unsigned w, const std::vector<bytes>& kept)
{
    const unsigned pixel_bytes = unsigned(c.bits / 8);
    const std::size_t pixels = std::size_t(w) * HEIGHT;
    reference_sums r{std::vector<std::uint64_t>(3 * pixels), std::vector<std::uint64_t>(pixels)};
    for (const bytes& f : kept)
        for (unsigned y = 0; y < HEIGHT; y++)
            for (unsigned x = 0; x < w; x++) {
                const byte* px = f.data() + l.row_bytes * y + pixel_bytes * x;
                const std::size_t p = std::size_t(tga_canvasRow(l, y)) * w + (l.right_to_left ? w - 1 - x : x);
                const unsigned a = pixel_bytes == 4 ? px[3] : 1;
                for (int k = 0; k < 3; k++)
                    r.colour[3 * p + std::size_t(k)] += std::uint64_t(c.linear ? linear_decode(px[k]) : px[k]) * a;
                r.alpha[p] += a;
            }
    return r;
}

// The sums `s` of `frames` frames hold `want`: their byte sums, or with
// alpha their finished average.
void expect_sums(const kind_case& c, const sums& s, const reference_sums& want, unsigned frames)
{
    if (c.kind->byte_sums) {
        std::vector<dword> got(want.colour.size());
        sums_byteSums(s, 0, got.size(), got.data());
        for (std::size_t i = 0; i < got.size(); i++)
            ASSERT_EQ(got[i], want.colour[i]) << "canvas byte " << i;
        return;
    }
    sums_finish(s, nullptr);
    for (std::size_t p = 0; p < want.alpha.size(); p++) {
        const std::uint64_t a = want.alpha[p];
        for (std::size_t k = 0; k < 3; k++) {
            const std::uint64_t weighted = want.colour[3 * p + k];
            const byte mean = c.linear ? linear_encode(linear_weightedMean(weighted, a)) : sums_weightedMean(weighted, a);
            ASSERT_EQ(canvas[3 * p + k], mean) << "pixel " << p << ", channel " << k;
        }
        ASSERT_EQ(canvas_alpha()[p], byte((a + frames / 2) / frames)) << "alpha of pixel " << p;
    }
}

// Adds each frame's rows in two chunks, its first stored row and the rest,
// takes the frames marked back the same way, and compares the sums, or with
// alpha the finished average, with those worked out from the kept frames.
TEST(SumsRows, EveryKindAddsAndTakesBackRowsOfEveryWidthInEveryOrder)
{
    std::vector<unsigned> widths;
    for (unsigned w = 1; w <= 40; w++)
        widths.push_back(w);
    for (unsigned w : {63u, 64u, 65u, 127u, 129u, 683u})
        widths.push_back(w);
    std::mt19937 random(20261224);
    for (const kind_case& c : KINDS)
        for (byte descriptor : {byte(32), byte(0), byte(16)})
            for (unsigned w : widths) {
                SCOPED_TRACE(::testing::Message() << c.what << ", descriptor " << int(descriptor) << ", width " << w);
                const canvas_of on(w, c.bits, c.reading, descriptor);
                const frame_layout& l = on.layout;
                const unsigned pixel_bytes = unsigned(c.bits / 8);
                const std::size_t pixels = std::size_t(w) * HEIGHT;
                // Frames 1 and 3 are taken back; 0, 2 and 4 are kept.
                std::vector<bytes> frames;
                for (int f = 0; f < 5; f++)
                    frames.push_back(random_frame(random, pixel_bytes * pixels));
                sums s;
                ASSERT_EQ(sums_allocate(s, *c.kind, buffers_canvas()), 1);
                const frame_rows into = sums_rows(s);
                into.begin(into.context, l);
                auto hand = [&](const bytes& f, bool back) {
                    ASSERT_TRUE(into.rows(into.context, l, 0, 1, f.data(), back));
                    ASSERT_TRUE(into.rows(into.context, l, 1, HEIGHT - 1, f.data() + l.row_bytes, back));
                };
                for (int f = 0; f < 5; f++)
                    hand(frames[std::size_t(f)], false);
                hand(frames[1], true);
                hand(frames[3], true);
                for (int f = 0; f < 3; f++)
                    ASSERT_EQ(sums_count(s), 1);

                expect_sums(c, s, reference_of(c, l, w, {frames[0], frames[2], frames[4]}), 3);
                sums_release(s);
            }
}

// Past the first carry and several more (600 frames), through the consumer
// that carries at the end of each frame, every kind's sums stay exact: the
// frames are mostly 255 (alpha 255 too), so a low word that missed a carry,
// or a carry that lost or doubled bits, is far from the reference. Widths of
// a whole 16-pixel block and a tail, in both row orders.
TEST(SumsRows, EveryKindStaysExactAcrossItsCarries)
{
    enum { FRAMES = 600 };
    std::mt19937 random(20261230);
    for (const kind_case& c : KINDS)
        for (byte descriptor : {byte(32), byte(0)})
            for (unsigned w : {21u, 64u}) {
                SCOPED_TRACE(::testing::Message() << c.what << ", descriptor " << int(descriptor) << ", width " << w);
                const canvas_of on(w, c.bits, c.reading, descriptor);
                const frame_layout& l = on.layout;
                const std::size_t pixels = std::size_t(w) * HEIGHT;
                std::vector<bytes> frames;
                for (int f = 0; f < FRAMES; f++) {
                    bytes b = random_frame(random, std::size_t(c.bits / 8) * pixels);
                    for (std::size_t i = 0; i < b.size(); i++)
                        if (i % 7 != 0)
                            b[i] = 255;
                    frames.push_back(b);
                }
                sums s;
                ASSERT_EQ(sums_allocate(s, *c.kind, buffers_canvas()), 1);
                const frame_rows into = sums_rows(s);
                for (const bytes& f : frames) {
                    into.begin(into.context, l);
                    ASSERT_TRUE(into.rows(into.context, l, 0, HEIGHT, f.data(), false));
                    into.band_done(into.context, 0, 1);
                    ASSERT_EQ(sums_count(s), 1);
                }
                expect_sums(c, s, reference_of(c, l, w, frames), FRAMES);
                sums_release(s);
            }
}

// The sums of L are finished by a multiply in place of a division: at every
// frame count that decides the multiplier's size, for sums at both ends, at
// multiples of L, and at the least sums whose mean reaches the M where the
// byte turns and the sums just below them, the byte is the one linear_mean
// gives.
TEST(SumsRows, SumsOfLFinishAsTheirMeanAtEveryCount)
{
    const std::uint32_t counts[] = {1, 2, 3, 7, 255, 256, 257, 4095, 4097, 65535, 65536, 65537};
    for (std::uint32_t n : counts) {
        SCOPED_TRACE(::testing::Message() << n << " frames");
        std::vector<dword> sum;
        const std::uint64_t top = 65535ull * n;
        for (std::uint64_t v : {std::uint64_t(0), std::uint64_t(1), top - 1, top})
            sum.push_back(dword(v));
        for (int v : {1, 10, 11, 100, 187, 188, 255}) {
            const std::uint64_t exact = std::uint64_t(linear_decode(byte(v))) * n;
            for (std::int64_t d : {-1, 0, 1})
                sum.push_back(dword(std::min(exact + std::uint64_t(d), top)));
            // M = (sum + n / 2) / n reaches the turn from v - 1 to v first at
            // sum = turn x n - n / 2.
            const std::uint64_t turn = (std::uint64_t(linear_decode(byte(v - 1))) + linear_decode(byte(v)) + 1) / 2;
            sum.push_back(dword(turn * n - n / 2));
            sum.push_back(dword(turn * n - n / 2 - 1));
        }
        while (sum.size() % 3 != 0)
            sum.push_back(dword(top / 2));
        const std::size_t pixels = sum.size() / 3;
        bytes out(4 * pixels);
        const canvas_scope on(unsigned(pixels), 1, out.data());
        bands_start(1);
        sums s;
        ASSERT_EQ(sums_allocate(s, SUMS_LINEAR, buffers_canvas()), 1);
        std::copy(sum.begin(), sum.end(), reinterpret_cast<dword*>(sums_plane(s, 0)));
        s.frames = int(n);
        sums_finish(s, nullptr);
        for (std::size_t i = 0; i < sum.size(); i++)
            EXPECT_EQ(out[i], linear_encode(linear_mean(sum[i], n))) << "sum " << sum[i];
        sums_release(s);
        bands_stop();
    }
}

// Every vector level's loop that adds pixels with alpha, in bytes and in L,
// over every width up to 40 pixels and some wider (every tail of the 4- and
// 16-pixel blocks), from pixels at every offset within a 64-byte block,
// against a loop of one pixel at a time; the words on either side of the
// row's sums stay as they were. Each row is added twice into sums that
// start near the top of their words, so a product added into the wrong sum,
// or a sum left out, ends up far from the reference.
TEST(SumsRows, EveryLevelAddsPixelsWithAlphaOfEveryWidth)
{
    std::vector<unsigned> widths;
    for (unsigned w = 0; w <= 40; w++)
        widths.push_back(w);
    for (unsigned w : {47u, 48u, 49u, 63u, 64u, 65u, 1000u})
        widths.push_back(w);
    std::mt19937 random(20261231);
    const bytes px = random_frame(random, 4 * (1000 + 16));
    enum { GUARD = 48 };
    for (vector_level level : vector_levelsHere())
        for (bool linear : {false, true})
            for (unsigned start : {0u, 1u, 5u, 15u})
                for (unsigned w : widths) {
                    SCOPED_TRACE(::testing::Message() << "level " << int(level) << (linear ? ", in L" : "") << ", pixel "
                                                      << start << ", width " << w);
                    const byte* from = px.data() + 4 * start;
                    std::vector<dword> colour(GUARD + 3 * w + GUARD), alpha(GUARD + w + GUARD);
                    for (std::size_t i = 0; i < colour.size(); i++)
                        colour[i] = dword(0xFFFFFFFFu - 2u * 65535u * 255u - 11u * i);
                    for (std::size_t i = 0; i < alpha.size(); i++)
                        alpha[i] = dword(0xFFFFFFFFu - 2u * 255u - 13u * i);
                    std::vector<dword> want_colour = colour, want_alpha = alpha;
                    for (unsigned x = 0; x < w; x++) {
                        const byte* p = from + 4 * x;
                        for (unsigned k = 0; k < 3; k++)
                            want_colour[GUARD + 3 * x + k] += 2u * (linear ? linear_decode(p[k]) : p[k]) * dword(p[3]);
                        want_alpha[GUARD + x] += 2u * p[3];
                    }
                    for (int twice = 0; twice < 2; twice++)
                        alpha_addPixelsAt(level, linear, colour.data() + GUARD, alpha.data() + GUARD, from, w);
                    ASSERT_EQ(colour, want_colour);
                    ASSERT_EQ(alpha, want_alpha);
                }
}

// The alpha kinds finish by dividing in doubles: at the largest alpha sums
// their frame limit allows, for colour sums at both ends, at the least
// colour sum that rounds to each of some means and the one just below it,
// the bytes are those the integer means give, and so is the mean alpha.
TEST(SumsRows, AlphaSumsFinishAsTheirIntegerMeansAtTheirLimits)
{
    const std::uint64_t alpha_sums[] = {0, 1, 2, 3, 255, 256, 65535, 2147483647, 4294967295};
    for (const kind_case& c : KINDS) {
        if (c.kind->byte_sums)
            continue;
        SCOPED_TRACE(c.what);
        const std::uint64_t top = c.linear ? 65535 : 255;
        const int shift = c.linear ? 24 : 31;
        std::vector<std::uint64_t> alpha, weighted;
        for (std::uint64_t a : alpha_sums) {
            std::vector<std::uint64_t> w = {0, 1, top * a, top * a - 1, a / 2, a / 2 + 1};
            for (std::uint64_t m : {std::uint64_t(1), top / 2, top - 1, top})
                // (weighted + a / 2) / a reaches m first at weighted = m a - a / 2.
                for (std::uint64_t d : {std::uint64_t(0), std::uint64_t(1)})
                    if (m * a >= a / 2 + d)
                        w.push_back(std::min(m * a - a / 2 - d, top * a));
            while (w.size() % 3 != 0)
                w.push_back(top * a / 3);
            for (std::size_t i = 0; i < w.size(); i += 3) {
                alpha.push_back(a);
                for (std::size_t k = 0; k < 3; k++)
                    weighted.push_back(a == 0 ? 0 : w[i + k]);
            }
        }
        const std::size_t pixels = alpha.size();
        bytes out(4 * pixels);
        const canvas_scope on(unsigned(pixels), 1, out.data());
        bands_start(1);
        sums s;
        ASSERT_EQ(sums_allocate(s, *c.kind, buffers_canvas()), 1);
        dword* low = reinterpret_cast<dword*>(sums_plane(s, 0));
        dword* alpha_plane = reinterpret_cast<dword*>(sums_plane(s, 1));
        dword* high = reinterpret_cast<dword*>(sums_plane(s, 2));
        for (std::size_t p = 0; p < pixels; p++) {
            alpha_plane[p] = dword(alpha[p]);
            for (std::size_t k = 0; k < 3; k++) {
                low[3 * p + k] = dword(weighted[3 * p + k] & ((1ull << shift) - 1));
                high[3 * p + k] = dword(weighted[3 * p + k] >> shift);
            }
        }
        s.frames = c.kind->frames_max;
        sums_finish(s, nullptr);
        for (std::size_t p = 0; p < pixels; p++) {
            for (std::size_t k = 0; k < 3; k++) {
                const std::uint64_t x = weighted[3 * p + k];
                const byte want = c.linear ? linear_encode(linear_weightedMean(x, alpha[p])) : sums_weightedMean(x, alpha[p]);
                ASSERT_EQ(out[3 * p + k], want) << "colour sum " << x << ", alpha sum " << alpha[p];
            }
            const std::uint64_t frames = std::uint64_t(s.frames);
            ASSERT_EQ(canvas_alpha()[p], byte((alpha[p] + frames / 2) / frames)) << "alpha sum " << alpha[p];
        }
        sums_release(s);
        bands_stop();
    }
}

// Every level's loops of the 16-bit sums, over every length up to 200 bytes
// (every tail of their vectors) from every alignment in a 64-byte block:
// adding, taking back and carrying give what one word at a time gives, and
// the words on either side stay as they were; the average gives the rounded
// mean at frame counts on both sides of the multiplier's widths.
TEST(SumsRows, EveryLevelsLoopsOfTheSixteenBitSumsMatchOneWordAtATime)
{
    std::mt19937 random(20261229);
    const bytes from = random_frame(random, 200 + 64);
    enum { GUARD = 24 };
    auto words = [&](std::size_t n, unsigned below) {
        std::vector<word> w(n);
        for (word& v : w)
            v = word(random() % below);
        return w;
    };
    for (vector_level level : vector_levelsHere())
        for (std::size_t start : {0u, 1u, 3u, 17u})
            for (std::size_t n = 0; n <= 200; n++) {
                SCOPED_TRACE(::testing::Message() << "level " << int(level) << ", start " << start << ", " << n << " bytes");
                const byte* f = from.data() + start;
                const std::size_t size = GUARD + n + GUARD;

                std::vector<word> sums = words(size, 65536 - 2 * 255), want = sums;
                for (std::size_t i = 0; i < n; i++)
                    want[GUARD + i] = word(want[GUARD + i] + 2 * f[i]);
                sums_addBytesAt(level, sums.data() + GUARD, f, n);
                sums_addBytesAt(level, sums.data() + GUARD, f, n);
                ASSERT_EQ(sums, want);

                // High words of at least 1 hold whatever a byte takes back.
                std::vector<word> low = words(size, 65536), high = words(size, 4096), want_low = low, want_high = high;
                for (word& h : high)
                    h = word(h + 1);
                want_high = high;
                for (std::size_t i = GUARD; i < GUARD + n; i++) {
                    const dword sum = (dword(high[i]) << 15) + low[i] - f[i - GUARD];
                    want_high[i] = word(sum >> 15);
                    want_low[i] = word(sum & 0x7FFF);
                }
                sums_takeBackBytesAt(level, low.data() + GUARD, high.data() + GUARD, f, n);
                ASSERT_EQ(low, want_low);
                ASSERT_EQ(high, want_high);

                low = words(size, 65536), high = words(size, 4096), want_low = low, want_high = high;
                for (std::size_t i = GUARD; i < GUARD + n; i++) {
                    want_high[i] = word(high[i] + (low[i] >> 15));
                    want_low[i] = word(low[i] & 0x7FFF);
                }
                sums_carryBytesAt(level, low.data() + GUARD, high.data() + GUARD, n);
                ASSERT_EQ(low, want_low);
                ASSERT_EQ(high, want_high);
            }
    for (vector_level level : vector_levelsHere())
        for (dword count : {1u, 2u, 3u, 255u, 257u, 65536u, 8388607u, 8388608u, 8421504u})
            for (std::size_t n : {std::size_t(1), std::size_t(31), std::size_t(200)}) {
                SCOPED_TRACE(::testing::Message() << "level " << int(level) << ", " << count << " frames, " << n << " sums");
                std::vector<word> low(n), high(n);
                std::vector<dword> sum(n);
                for (std::size_t i = 0; i < n; i++) {
                    // Both ends, the sums that round up and down, and some at random.
                    const std::uint64_t top = 255ull * count, pick = i % 4;
                    const std::uint64_t s = pick == 0 ? (i % 8 == 0 ? 0 : top)
                        : pick == 1 ? std::min<std::uint64_t>(top, count / 2 + count * (random() % 255))
                        : pick == 2 ? std::min<std::uint64_t>(top, (count + 1) / 2 - 1 + count * (random() % 255))
                        : random() % (top + 1);
                    sum[i] = dword(s);
                    high[i] = word(s >> 15);
                    low[i] = word(s & 0x7FFF);
                }
                bytes out(n);
                sums_averageBytesAt(level, out.data(), low.data(), high.data(), n, count);
                for (std::size_t i = 0; i < n; i++)
                    ASSERT_EQ(out[i], byte((std::uint64_t(sum[i]) + count / 2) / count)) << "sum " << sum[i];
            }
}

// Every level's loop of the sums in 16-bit units, over rows of 3 samples a
// pixel (no alpha) and of 4, of every width up to 40 pixels and wider ones
// (every vector tail), from every byte alignment: two frames added and one
// taken back leave what one pixel at a time gives, samples and alphas of 0
// and 65535 among them, and the sums on either side stay as they were.
TEST(SumsRows, EveryLevelsLoopOfTheUnitSumsMatchesOnePixelAtATime)
{
    std::mt19937 random(20270307);
    enum { GUARD = 5 };
    auto sample = [&] {
        const unsigned r = unsigned(random() % 1024);
        return word(r < 128 ? 0 : r < 256 ? 65535 : random() % 65536);
    };
    std::vector<unsigned> widths;
    for (unsigned w = 0; w <= 40; w++)
        widths.push_back(w);
    for (unsigned w : {63u, 64u, 65u, 683u})
        widths.push_back(w);
    for (vector_level level : vector_levelsHere())
        for (unsigned samples : {3u, 4u})
            for (std::size_t start : {0u, 1u, 2u})
                for (unsigned w : widths) {
                    SCOPED_TRACE(::testing::Message() << "level " << int(level) << ", " << samples << " samples, start "
                                                      << start << ", width " << w);
                    std::vector<bytes> frames;
                    for (int f = 0; f < 2; f++) {
                        bytes b(start + std::size_t(w) * samples * 2);
                        for (std::size_t i = start; i < b.size(); i += 2) {
                            const word v = sample();
                            std::memcpy(&b[i], &v, 2);
                        }
                        frames.push_back(b);
                    }
                    std::vector<std::uint64_t> colour(3 * (GUARD + w + GUARD));
                    std::vector<std::uint32_t> alpha(GUARD + w + GUARD);
                    for (std::uint64_t& c : colour)
                        c = (std::uint64_t(random()) << 20) + random();
                    for (std::uint32_t& a : alpha)
                        a = std::uint32_t(random() % (1u << 30)) + 65536;
                    std::vector<std::uint64_t> want_colour = colour;
                    std::vector<std::uint32_t> want_alpha = alpha;
                    // Frame 1 is added and taken back: frame 0 stays.
                    for (unsigned x = 0; x < w; x++) {
                        word u[4] = {0, 0, 0, 65535};
                        std::memcpy(u, frames[0].data() + start + std::size_t(x) * samples * 2, samples * 2);
                        for (unsigned k = 0; k < 3; k++)
                            want_colour[3 * (GUARD + x) + k] += std::uint64_t(u[2 - k]) * u[3];
                        want_alpha[GUARD + x] += u[3];
                    }
                    for (int f : {0, 1})
                        sums_addUnitsAt(level, colour.data() + 3 * GUARD, alpha.data() + GUARD,
                                        frames[std::size_t(f)].data() + start, w, samples, false);
                    sums_addUnitsAt(level, colour.data() + 3 * GUARD, alpha.data() + GUARD, frames[1].data() + start, w,
                                    samples, true);
                    ASSERT_EQ(colour, want_colour);
                    ASSERT_EQ(alpha, want_alpha);
                }
}

} // namespace


// After a reset, past the carries or before them, the sums hold only the
// frames added after it and count only those, as a sequence's next block
// needs.
TEST(SumsRows, EveryKindResetHoldsOnlyTheFramesAfterIt)
{
    std::mt19937 random(20270105);
    for (const kind_case& c : KINDS)
        for (int before : {3, 300}) {
            SCOPED_TRACE(::testing::Message() << c.what << ", " << before << " frames before the reset");
            const unsigned w = 21;
            const canvas_of on(w, c.bits, c.reading, 32);
            const frame_layout& l = on.layout;
            const std::size_t frame_bytes = std::size_t(c.bits / 8) * w * HEIGHT;
            sums s;
            ASSERT_EQ(sums_allocate(s, *c.kind, buffers_canvas()), 1);
            const frame_rows into = sums_rows(s);
            const auto add = [&](const bytes& f) {
                into.begin(into.context, l);
                ASSERT_TRUE(into.rows(into.context, l, 0, HEIGHT, f.data(), false));
                into.band_done(into.context, 0, 1);
                ASSERT_EQ(sums_count(s), 1);
            };
            for (int f = 0; f < before; f++)
                add(bytes(frame_bytes, 255));
            sums_reset(s);
            EXPECT_EQ(sums_counted(s), 0);
            std::vector<bytes> after;
            for (int f = 0; f < 5; f++) {
                after.push_back(random_frame(random, frame_bytes));
                add(after.back());
            }
            EXPECT_EQ(sums_counted(s), 5);
            expect_sums(c, s, reference_of(c, l, w, after), 5);
            sums_release(s);
        }
}

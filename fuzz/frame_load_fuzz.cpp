// libFuzzer target: one input is the whole content of a frame file. The input
// goes through the real probe (canvas_widthHeight), the real imageLoad and
// frame reader with its band reads, and the accumulation into the average,
// exactly as the frame run uses them, once as by default and once as under
// -any, where run-length frames go through the batch and frames with alpha
// into the alpha sums. Besides the sanitizers' own checks, every outcome is
// compared with models of the format written independently of the program:
// which files are accepted, and what every pixel of the canvas becomes; by
// default the model below, under -any the plain reference decoder of the
// tests (tests/fixture/tga_kinds.h). The input is also a PNG frame under
// -png, decoded in the batch into the sums in units; its average is compared
// with libspng's own whole-image decoding of the file into 16-bit RGBA.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "filter_fuzz.h"
#include "fixture/canvas_scope.h"
#include "fixture/reader_harness.h"
#include "fixture/tga_kinds.h"
#include "frames/frame_reader.h"
#include "frames/thread_scratch.h"
#include "platform/band_workers.h"
#include "quilmar/buffers.h"
#include "quilmar/image_load.h"
#include "png/png_frame.h"
#include "sums/average.h"
#include "tga/tga_read.h"

#ifdef QUILMAR_PNG
#include <spng.h>
#endif

namespace {

// The 16-bit sums of the single-frame checks.
sums plain;

int frame_fd = -1;
std::string frame_path, png_path;
reader_harness run;

void fail(const char* what)
{
    std::fprintf(stderr, "frame_load_fuzz: %s\n", what);
    std::abort();
}

unsigned le16(const std::uint8_t* p)
{
    return p[0] | unsigned(p[1]) << 8;
}

struct model {
    bool accepted;
    unsigned width, height;
    std::uint64_t pixel_offset;
    bool top_first, right_to_left;
};

model expect(const std::uint8_t* data, std::size_t size)
{
    std::uint8_t h[18] = {};
    std::memcpy(h, data, size < 18 ? size : 18);
    model m;
    m.width = le16(h + 12);
    m.height = le16(h + 14);
    std::uint64_t map = h[1] == 1 ? std::uint64_t(le16(h + 5)) * ((h[7] + 7) / 8) : 0;
    m.pixel_offset = 18 + h[0] + map;
    m.top_first = h[17] & 0x20;
    m.right_to_left = h[17] & 0x10;
    m.accepted = size >= 18 && h[2] == 2 && h[16] == 24
        && size >= m.pixel_offset + 3ull * m.width * m.height;
    return m;
}

// The input under -any: loaded as the frame run loads it, averaged alone and
// compared with the reference decoder's pixels.
// Frees what a run under -any or -png allocated for one frame.
void release_run(batch_memory* slots)
{
    batch_release(slots);
    scratch_release();
    average_release();
    std::free(image);
    std::free(canvas);
    image = canvas = nullptr;
}

void check_any(const std::uint8_t* data, std::size_t size)
{
    bytes file(data, data + size);
    bytes want;
    bool decodable = reference_decode(file, &want);

    canvas_tgah = tga_header{};
    if (!canvas_widthHeight(frame_path.c_str(), TGA_READ_ANY))
        fail("the probe could not open a regular file under -any");
    // A run-length packet of two bytes stands for at most 128 pixels, so a
    // frame of more than 64 pixels per byte of the file cannot be whole; it
    // gets no buffers, which expanding it would overrun.
    std::uint64_t pixels = canvas_pixels();
    if (pixels > 64 * std::uint64_t(size)) {
        if (decodable)
            fail("a frame larger than its file can hold was decoded by the model");
        return;
    }
    image = static_cast<byte*>(std::calloc(pixels ? 4 * pixels : 1, 1));
    canvas = static_cast<byte*>(std::calloc(pixels ? 4 * pixels : 1, 1));
    batch_memory slots = {};
    if (!average_allocate(buffers_canvas(), false, true) || !scratch_allocate(canvas_tgah.Width, 3))
        fail("cannot allocate the sums");
    run.start({{image, canvas}, &slots}, into_average);
    const image_outcome outcome = run.submit(frame_path.c_str(), TGA_READ_ANY);
    const frame_layout layout = reader_harness::found().file.layout;
    run.wait_all();
    if (!run.all_done)
        fail("a frame read was never done");
    const bool loaded = outcome == IMAGE_ACCEPTED && run.whole[0];
    run.stop();
    if (loaded != decodable)
        fail(loaded ? "a frame the model cannot decode was loaded under -any"
                    : "a frame the model decodes was skipped under -any");
    if (loaded) {
        if (!average_count(layout))
            fail("one frame is past a limit");
        average_finish();
        bool alpha = average_hasAlpha();
        if (alpha != layout.alpha)
            fail("the result's alpha is not the frame's");
        for (std::uint64_t p = 0; p < pixels; p++) {
            const byte* w = &want[4 * p];
            for (int c = 0; c < 3; c++)
                if (canvas[3 * p + c] != (alpha && w[3] == 0 ? 0 : w[c]))
                    fail("a pixel decoded under -any differs from the model");
            if (alpha && canvas_alpha()[p] != w[3])
                fail("an alpha decoded under -any differs from the model");
        }
    }
    release_run(&slots);
}

#ifdef QUILMAR_PNG
// libspng's own decoding of the whole file, a frame already loaded (of a
// size its buffers hold), into 16-bit RGBA, its chunks through IEND read:
// false when it fails.
bool png_reference(const std::uint8_t* data, std::size_t size, std::vector<std::uint16_t>* rgba)
{
    spng_ctx* ctx = spng_ctx_new(0);
    std::size_t bytes = 0;
    bool ok = ctx && spng_set_png_buffer(ctx, data, size) == 0
        && spng_decoded_image_size(ctx, SPNG_FMT_RGBA16, &bytes) == 0;
    if (ok) {
        rgba->assign(bytes / 2, 0);
        ok = spng_decode_image(ctx, rgba->data(), bytes, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS) == 0
            && spng_decode_chunks(ctx) == 0;
    }
    spng_ctx_free(ctx);
    return ok;
}
#endif

// round(255 x unit / 65535), halves up.
byte byte_of_unit(std::uint64_t u)
{
    return byte((2 * 255 * u + 65535) / (2 * 65535));
}

// The input as a PNG frame under -png: probed and loaded as the frame run
// does, decoded in the batch, averaged alone, and compared pixel by pixel
// with the reference decoding. Frames too large for their file to hold
// (more than about a thousand pixels a byte, deflate's best) get no
// buffers.
void check_png(const std::uint8_t* data, std::size_t size)
{
#ifdef QUILMAR_PNG
    int fd = open(png_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || (size && write(fd, data, size) != ssize_t(size)) || close(fd) != 0)
        fail("cannot write the PNG frame file");
    canvas_tgah = tga_header{};
    if (!png_canvasWidthHeight(png_path.c_str()))
        fail("the PNG probe could not open a regular file");
    const std::uint64_t pixels = canvas_pixels();
    if (pixels > 1032 * std::uint64_t(size) || pixels > (1u << 20))
        return;
    image = static_cast<byte*>(std::calloc(pixels ? 4 * pixels : 1, 1));
    canvas = static_cast<byte*>(std::calloc(pixels ? 4 * pixels : 1, 1));
    batch_memory slots = {};
    slots.png = buffers_png();
    if (!average_allocate(buffers_canvas(), false, false, true) || !scratch_allocate(canvas_tgah.Width, 3))
        fail("cannot allocate the sums");
    run.start({{image, canvas}, &slots}, into_average);
    const bool accepted = run.submit(png_path.c_str()) == IMAGE_ACCEPTED;
    const frame_layout layout = accepted ? run.layouts[0] : frame_layout{};
    run.wait_all();
    if (!run.all_done)
        fail("a PNG frame read was never done");
    const bool loaded = accepted && run.whole[0];
    run.stop();
    std::vector<std::uint16_t> want;
    if (loaded && !png_reference(data, size, &want))
        fail("a PNG frame libspng cannot decode whole was loaded");
    if (loaded) {
        if (!average_count(layout))
            fail("one PNG frame is past a limit");
        average_finish();
        for (std::uint64_t p = 0; p < pixels; p++) {
            const std::uint16_t* w = &want[4 * p];
            for (int c = 0; c < 3; c++)
                if (canvas[3 * p + std::size_t(c)] != (w[3] == 0 && layout.alpha ? 0 : byte_of_unit(w[2 - c])))
                    fail("a PNG pixel differs from libspng's own decoding");
            if (average_hasAlpha() != layout.alpha || (layout.alpha && canvas_alpha()[p] != byte_of_unit(w[3])))
                fail("a PNG alpha differs from libspng's own decoding");
        }
    }
    release_run(&slots);
#else
    (void)data, (void)size;
#endif
}

void write_frame(const std::uint8_t* data, std::size_t size)
{
    if (ftruncate(frame_fd, 0) != 0 || (size && pwrite(frame_fd, data, size, 0) != ssize_t(size)))
        fail("cannot write the frame file");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    frame_fd = memfd_create("frame.tga", 0);
    if (frame_fd < 0)
        fail("memfd_create failed");
    frame_path = "/proc/self/fd/" + std::to_string(frame_fd);
    // A PNG frame is known by its name.
    char dir[] = "/tmp/frame_load_fuzz-XXXXXX";
    if (!mkdtemp(dir))
        fail("mkdtemp failed");
    png_path = std::string(dir) + "/frame.png";
    // One pool of several bands for the whole run, so that inputs of a few
    // rows exercise the band split, also into bands of no rows. A pool per
    // input, as a run of the program has, makes the sanitizers' bookkeeping
    // of dead threads grow until the fuzzer's memory limit is reached.
    bands_start(3);
    // Workers still waiting for a job at exit would outlive what they wait on.
    std::atexit(bands_stop);
    // The header dump of rejected files goes to standard output.
    if (!std::freopen("/dev/null", "w", stdout))
        fail("cannot silence standard output");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    write_frame(data, size);
    model m = expect(data, size);

    canvas_tgah = tga_header{};
    if (!canvas_widthHeight(frame_path.c_str(), TGA_READ_DEFAULT))
        fail("the probe could not open a regular file");
    if (canvas_tgah.Width != m.width || canvas_tgah.Height != m.height)
        fail("the probe took another canvas size");
    fuzz_filters(data, size);

    // A frame that cannot be loaded gets no image buffer: reading into it
    // would crash.
    std::uint64_t pixel_bytes = 3 * canvas_pixels();
    bool fits = pixel_bytes <= size;
    byte* pixels = fits ? static_cast<byte*>(std::calloc(pixel_bytes ? pixel_bytes : 1, 1)) : nullptr;
    byte* finished = fits ? static_cast<byte*>(std::calloc(pixel_bytes ? pixel_bytes : 1, 1)) : nullptr;
    image = pixels;
    canvas = finished;
    if (fits && (!sums_allocate(plain, SUMS_BYTES, buffers_canvas()) || !scratch_allocate(canvas_tgah.Width, 3)))
        fail("cannot allocate the sums");

    const frame_rows into_sums = sums_rows(plain);
    run.start({{pixels, finished}, nullptr}, into_sums);
    const bool accepted = run.submit(frame_path.c_str()) == IMAGE_ACCEPTED;
    run.wait_all();
    if (!run.all_done)
        fail("a frame read was never done");
    const bool loaded = accepted && run.whole[0];
    run.stop();
    if (loaded != m.accepted)
        fail(loaded ? "a frame that must be skipped was loaded" : "a whole frame was skipped");
    if (loaded) {
        sums_count(plain);
        sums_finish(plain, nullptr);
        const byte* stored = data + m.pixel_offset;
        for (unsigned y = 0; y < m.height; y++) {
            unsigned row = m.top_first ? y : m.height - 1 - y;
            for (unsigned x = 0; x < m.width; x++) {
                unsigned column = m.right_to_left ? m.width - 1 - x : x;
                const byte* want = stored + 3ull * (std::uint64_t(row) * m.width + column);
                const byte* got = canvas + 3ull * (std::uint64_t(y) * m.width + x);
                if (std::memcmp(want, got, 3) != 0)
                    fail("a pixel landed in the wrong place");
            }
        }
    }

    // The same file against a canvas one pixel wider must be skipped before
    // anything is read.
    {
        const canvas_scope wider(m.width + 1, m.height);
        if (imageLoad(frame_path.c_str(), TGA_READ_DEFAULT, &reader_harness::found()) == IMAGE_ACCEPTED)
            fail("a frame of another size was loaded");
    }

    std::free(pixels);
    std::free(finished);
    scratch_release();
    sums_release(plain);
    image = canvas = nullptr;

    check_any(data, size);
    check_png(data, size);
    return 0;
}

// The PNG writer's blocks of rows, with a stand-in source that holds each
// block filled behind until the writer waits for it: a writer that encoded a
// block before its wait, or asked for a second one before, shows here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"
#include "output/png_write.h"

#ifdef QUILMAR_PNG
#include <spng.h>
#endif

namespace {

// The 16-bit sample of channel c of pixel x of row y.
std::uint16_t sample(unsigned x, unsigned y, unsigned c)
{
    return std::uint16_t(y * 613 + x * 59 + c * 17 + 1);
}

struct held_source {
    unsigned width = 3;
    // The block filled behind, written only once the writer waits.
    unsigned first = 0, count = 0;
    unsigned char* out = nullptr;
    bool behind = false;
    int fills_behind = 0;
    bool overlapped = false; // a fill was asked for while one was held
};

void fill_now(const held_source& s, unsigned first, unsigned count, unsigned char* out)
{
    for (unsigned y = first; y < first + count; y++)
        for (unsigned x = 0; x < s.width; x++)
            for (unsigned c = 0; c < 3; c++, out += 2) {
                out[0] = static_cast<unsigned char>(sample(x, y, c) >> 8);
                out[1] = static_cast<unsigned char>(sample(x, y, c));
            }
}

void held_fill(void* context, result_layout, unsigned first, unsigned count, void* out, result_fill how)
{
    held_source& s = *static_cast<held_source*>(context);
    if (s.behind)
        s.overlapped = true;
    auto* to = static_cast<unsigned char*>(out);
    if (how != FILL_BEHIND) {
        fill_now(s, first, count, to);
        return;
    }
    // Not there yet: what a band has not written.
    std::memset(to, 0xA5, std::size_t(count) * s.width * 6);
    s.first = first;
    s.count = count;
    s.out = to;
    s.behind = true;
    s.fills_behind++;
}

void held_wait(void* context)
{
    held_source& s = *static_cast<held_source*>(context);
    if (s.behind)
        fill_now(s, s.first, s.count, s.out);
    s.behind = false;
}

TEST(PngWrite, EachBlockFilledBehindIsEncodedOnlyAfterItsWait)
{
#ifndef QUILMAR_PNG
    GTEST_SKIP() << "built without libspng";
#else
    // Three blocks and a short fourth, and a single short one.
    for (unsigned height : {3u * PNG_BLOCK_ROWS + 5, 7u}) {
        SCOPED_TRACE(height);
        scratch_dir dir;
        const std::string path = dir.file("r.png");
        FILE* f = std::fopen(path.c_str(), "w+b");
        ASSERT_NE(f, nullptr);
        held_source source;
        result_rows rows = {source.width, height, false, held_fill, held_wait, &source};
        const char* message = nullptr;
        EXPECT_EQ(png_writeResult(fileno(f), rows, 16, png_resultCompression(), &message), 1);
        std::fclose(f);
        EXPECT_FALSE(source.overlapped) << "a fill was asked for before the last one was waited for";
        EXPECT_EQ(source.fills_behind, int((height - 1) / PNG_BLOCK_ROWS));

        const bytes file = read_file(path);
        spng_ctx* ctx = spng_ctx_new(0);
        ASSERT_NE(ctx, nullptr);
        spng_set_png_buffer(ctx, file.data(), file.size());
        std::size_t size = 0;
        ASSERT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size), 0);
        std::vector<unsigned char> got(size);
        ASSERT_EQ(spng_decode_image(ctx, got.data(), size, SPNG_FMT_PNG, 0), 0);
        spng_ctx_free(ctx);
        std::vector<unsigned char> expected(std::size_t(height) * source.width * 6);
        fill_now(source, 0, height, expected.data());
        // SPNG_FMT_PNG gives 16-bit samples in host order.
        std::vector<unsigned char> host(expected.size());
        for (std::size_t i = 0; i < expected.size(); i += 2) {
            const std::uint16_t v = std::uint16_t(expected[i] << 8 | expected[i + 1]);
            std::memcpy(&host[i], &v, 2);
        }
        EXPECT_TRUE(got == host) << "the rows decoded are not the rows filled";
    }
#endif
}

} // namespace

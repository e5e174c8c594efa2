// End to end: the frame run over real TGA bytes in a scratch directory.
#include <gtest/gtest.h>

#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"

namespace {

bytes pixels_of(unsigned w, unsigned h, unsigned seed)
{
    bytes p(3u * w * h);
    for (std::size_t i = 0; i < p.size(); i++)
        p[i] = std::uint8_t((i * 37 + seed * 101 + (i * seed) % 13) & 0xFF);
    return p;
}

bytes rounded_mean(const std::vector<bytes>& frames)
{
    bytes out(frames[0].size());
    for (std::size_t i = 0; i < out.size(); i++) {
        unsigned sum = 0;
        for (const bytes& f : frames)
            sum += f[i];
        out[i] = std::uint8_t((sum + frames.size() / 2) / frames.size());
    }
    return out;
}

tga_frame_spec frame(unsigned w, unsigned h, const bytes& pixels, std::uint8_t descriptor = 32)
{
    tga_frame_spec s;
    s.width = w;
    s.height = h;
    s.pixels = pixels;
    s.descriptor = descriptor;
    return s;
}

TEST(FrameRun, ThreeFramesAverageExactlyWithTheLog)
{
    scratch_dir dir;
    std::vector<bytes> px = {pixels_of(4, 3, 1), pixels_of(4, 3, 2), pixels_of(4, 3, 3)};
    for (int i = 0; i < 3; i++)
        write_file(dir.file("frame000" + std::to_string(i) + ".tga"), tga_file(frame(4, 3, px[i])));
    run_result r = run_quilmar(dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), preamble(4, 3) +
              " frames 3 alpha 0.333333\n"
              "   1 frame0000.tga loaded... average... (0.333333)\n"
              "   2 frame0001.tga loaded... average... (0.666667)\n"
              "   3 frame0002.tga loaded... average... (1.000000)\n"
              "\n3 files.\n\n"
              "\nQUILMAR.TGA created.\n");
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(4, 3, rounded_mean(px)));
    EXPECT_EQ(r.err, "");
}

} // namespace

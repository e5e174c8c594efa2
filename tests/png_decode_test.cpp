// The PNG decoder in this process: a frame is decoded only as the kind its
// probe found, and 16-bit RGB without alpha as its own samples.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture/png_bytes.h"
#include "fixture/run_binary.h"
#include "png/png_frame.h"

namespace {

enum { GREY = 0, RGB = 2, RGBA = 6, W = 5, H = 4 };

struct open_file {
    int fd;
    std::uint64_t size;
    explicit open_file(const std::string& path) : fd(open(path.c_str(), O_RDONLY)), size(0)
    {
        struct stat st;
        EXPECT_EQ(fstat(fd, &st), 0);
        size = std::uint64_t(st.st_size);
    }
    ~open_file() { close(fd); }
};

// Of every 16-bit kind, 16-bit RGB with a tRNS key too and interlaced too,
// the probe says rgb16 of RGB without alpha alone; the decoder, row by row
// or whole, takes a frame only as the probe found it, so that a file
// rewritten as another kind of the same size and alpha is not read as rows
// of the wrong length; and RGB rows come as the samples stored, red, green,
// blue in host order, 6 bytes a pixel.
TEST(PngDecode, AFrameIsDecodedOnlyAsTheKindItsProbeFound)
{
    if (!png_supported())
        GTEST_SKIP() << "built without libspng";
    struct kind_case {
        const char* what;
        int colour_type;
        unsigned channels;
        bytes trns;
        bool interlaced, rgb16;
    };
    const kind_case kinds[] = {
        {"RGB", RGB, 3, {}, false, true},
        {"RGB interlaced", RGB, 3, {}, true, true},
        {"RGB with a tRNS key", RGB, 3, {0x12, 0x34, 0, 1, 0, 2}, false, false},
        {"grey", GREY, 1, {}, false, false},
        {"RGBA", RGBA, 4, {}, false, false},
    };
    for (const kind_case& k : kinds) {
        SCOPED_TRACE(k.what);
        bytes samples(std::size_t(W) * H * k.channels * 2);
        for (std::size_t i = 0; i < samples.size(); i++)
            samples[i] = std::uint8_t(i * 37 + 11);
        scratch_dir dir;
        write_file(dir.file("f.png"), png_file(W, H, k.colour_type, 16, samples, {}, k.trns, k.interlaced));
        const open_file f(dir.file("f.png"));
        png_memory memory;
        const png_probe p = png_probeFile(f.fd, f.size, &memory);
        ASSERT_EQ(p.refusal, nullptr);
        EXPECT_TRUE(p.samples16);
        EXPECT_EQ(p.rgb16, k.rgb16);
        for (bool claimed : {false, true}) {
            SCOPED_TRACE(claimed ? "taken for 16-bit RGB" : "taken for another kind");
            const png_result want = claimed == p.rgb16 ? png_result::whole : png_result::damaged;
            const std::size_t row_bytes = png_rowBytes(W, true, p.alpha, claimed);
            bytes halves(2 * std::size_t(W) * 4 * H), row(W * 8);
            EXPECT_EQ(png_decode(f.fd, f.size, W, H, true, p.alpha, claimed,
                                 {halves.data(), halves.data() + halves.size() / 2}, row.data(), &memory),
                      want);
            if (k.interlaced)
                continue;
            png_rows d;
            EXPECT_EQ(png_rowsOpen(&d, f.fd, f.size, W, H, true, p.alpha, claimed, &memory), want);
            if (want != png_result::whole)
                continue;
            bytes rows(row_bytes * H);
            EXPECT_EQ(png_rowsNext(&d, rows.data(), H), png_result::whole);
            EXPECT_EQ(png_rowsEnd(&d), png_result::whole);
            png_rowsClose(&d);
            if (!claimed)
                continue;
            for (std::size_t i = 0; i < rows.size() / 2; i++) {
                std::uint16_t got;
                std::memcpy(&got, &rows[2 * i], 2);
                ASSERT_EQ(got, samples[2 * i] << 8 | samples[2 * i + 1]) << "sample " << i;
            }
        }
        EXPECT_EQ(memory.left.load(), ~std::uint64_t(0));
    }
}

} // namespace

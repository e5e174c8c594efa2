// The header record and where a frame's pixels are.
#include <gtest/gtest.h>

#include "sums/sums.h"
#include "tga/tga.h"

// The two bytes of each 16-bit field differ, so reading them in the wrong order gives another
// number: 0x80, 0x02 must become 0x0280, which is 640.
TEST(TgaHeader, UnpacksEveryFieldLowByteFirst)
{
    const byte raw[TGA_HEADER_SIZE] = {5, 1, 2, 0x34, 0x12, 0x78, 0x56, 15, 0x01, 0x02,
                                       0x03, 0x04, 0x80, 0x02, 0xE0, 0x01, 24, 0x28};
    tga_header h;
    tga_unpackHeader(raw, &h);
    EXPECT_EQ(h.CharacterIdentificationField, 5);
    EXPECT_EQ(h.ColorMapType, 1);
    EXPECT_EQ(h.ImageTypeCode, 2);
    EXPECT_EQ(h.ColorMapOrigin, 0x1234);
    EXPECT_EQ(h.ColorMapLength, 0x5678);
    EXPECT_EQ(h.ColorMapEntrySize, 15);
    EXPECT_EQ(h.XOrigin, 0x0201);
    EXPECT_EQ(h.YOrigin, 0x0403);
    EXPECT_EQ(h.Width, 640);
    EXPECT_EQ(h.Height, 480);
    EXPECT_EQ(h.ImagePixelSize, 24);
    EXPECT_EQ(h.ImageDescriptorByte, 0x28);
    // The default read flags accept this header even though it declares a colour map beside 24-bit
    // true-colour pixels.
    EXPECT_TRUE(tga_headerAcceptable(&h, TGA_READ_DEFAULT));
}

TEST(TgaHeader, LayoutSkipsIdentificationFieldAndColourMap)
{
    struct layout_case {
        byte id_length, map_type;
        word map_length;
        byte entry_size, descriptor;
        std::uint64_t offset;
        bool top_first, right_to_left;
    };
    // The expected offset is 18 header bytes, plus the identification length, plus map entries
    // times whole bytes per entry when the map type is 1. Descriptor bit 0x20 means top row first
    // and bit 0x10 right to left; 0x3F shows that the low four bits affect neither.
    const layout_case cases[] = {
        {0, 0, 0, 0, 32, 18, true, false},
        {0, 0, 0, 0, 0, 18, false, false},
        {0, 0, 0, 0, 0x18, 18, false, true},
        {0, 0, 0, 0, 0x3F, 18, true, true},
        {7, 0, 9, 24, 32, 25, true, false},        // map fields without a map are ignored
        {0, 1, 256, 24, 32, 18 + 768, true, false},
        {3, 1, 10, 15, 32, 18 + 3 + 20, true, false}, // 15 bits take 2 bytes
        {0, 1, 65535, 32, 32, 18 + 65535ull * 4, true, false},
    };
    for (const layout_case& c : cases) {
        tga_header h = {};
        h.ImageTypeCode = 2;
        h.ImagePixelSize = 24;
        h.CharacterIdentificationField = c.id_length;
        h.ColorMapType = c.map_type;
        h.ColorMapLength = c.map_length;
        h.ColorMapEntrySize = c.entry_size;
        h.ImageDescriptorByte = c.descriptor;
        // The largest sides give 12884508675 pixel bytes, which would wrap in 32-bit arithmetic.
        h.Width = 65535;
        h.Height = 65535;
        tga_layout l = tga_layoutOf(&h, TGA_READ_DEFAULT);
        EXPECT_EQ(l.pixel_offset, c.offset);
        EXPECT_EQ(l.pixel_bytes, 3ull * 65535 * 65535);
        EXPECT_EQ(l.top_first, c.top_first);
        EXPECT_EQ(l.right_to_left, c.right_to_left);
    }
}

// The least file that can hold a frame: the whole pixel block when it is
// uncompressed; one packet header and one stored pixel for every 128 pixels
// when it is run-length encoded.
TEST(TgaHeader, AFrameIsHeldOnlyByAFileLargeEnoughForItsPixels)
{
    struct held_case {
        byte type, pixel_size;
        word width, height;
        std::uint64_t least;
    };
    // Packets are counted over the whole frame, not row by row: 10000 x 10000 pixels make exactly
    // 781250 packets, where separate rows would need 79 each. One pixel past 128 costs a whole new
    // packet, and a frame of zero width needs only its header.
    const held_case cases[] = {
        {2, 24, 5, 3, 18 + 45},
        {10, 24, 128, 1, 18 + 4},
        {10, 24, 129, 1, 18 + 8},
        {10, 32, 128, 2, 18 + 10},
        {11, 8, 10000, 10000, 18 + 781250 * 2},
        {10, 24, 0, 7, 18},
    };
    for (const held_case& c : cases) {
        tga_header h = {};
        h.ImageTypeCode = c.type;
        h.ImagePixelSize = c.pixel_size;
        h.ImageDescriptorByte = c.pixel_size == 32 ? 8 : 0;
        h.Width = c.width;
        h.Height = c.height;
        tga_layout l = tga_layoutOf(&h, TGA_READ_ANY);
        ASSERT_NE(l.decoder, nullptr) << int(c.type);
        EXPECT_TRUE(tga_holdsPixels(l, c.least)) << int(c.type) << " " << c.width << "x" << c.height;
        // One byte less must fail, which pins the limit exactly.
        EXPECT_FALSE(tga_holdsPixels(l, c.least - 1)) << int(c.type) << " " << c.width << "x" << c.height;
    }
}

TEST(Average, RoundsToNearestWithHalvesUpForEveryCount)
{
    std::vector<std::uint64_t> in;
    std::vector<word> low, high;
    std::vector<byte> out;
    // 8421504 is the largest count whose top sum, 255 times the count, stays below 2^31, so its
    // high part still fits a 16-bit word.
    for (dword count : {1u, 2u, 3u, 7u, 100u, 255u, 256u, 257u, 1000u, 65536u, 8421504u}) {
        in.clear();
        // Small counts try every possible sum; above 1000 the step leaves fewer than 1800 samples.
        for (std::uint64_t v = 0; v <= 255ull * count; v += count > 1000 ? count / 7 + 1 : 1)
            in.push_back(v);
        // The stepping can miss the largest sum, so it is added explicitly.
        in.push_back(255ull * count);
        low.clear();
        high.clear();
        for (std::uint64_t v : in) {
            // A sum is split at bit 15, not 16: it equals high * 32768 + low.
            low.push_back(word(v % 32768));
            high.push_back(word(v / 32768));
        }
        out.assign(in.size(), 0);
        sums_averageBytes(out.data(), low.data(), high.data(), in.size(), count);
        // Adding half the count before dividing rounds halves up: sum 3 over count 2 gives (3 + 1)
        // / 2 = 2.
        for (std::size_t i = 0; i < in.size(); i++)
            ASSERT_EQ(out[i], (in[i] + count / 2) / count) << in[i] << " / " << count;
    }
}

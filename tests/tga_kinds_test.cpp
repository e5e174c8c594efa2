// The decoders of every kind -any reads, driven as pure functions over a
// whole file, against the plain reference decoder of the test fixture.
#include <gtest/gtest.h>

#include <cstring>

#include "fixture/tga_kinds.h"
#include "tga/tga_decode.h"
#include "tga/tga_runs.h"

namespace {

// Needs at least TGA_HEADER_SIZE bytes in `file` and does not check for them: program_decode tests
// the size before it calls, and the other caller passes a file built whole.
tga_header header_of(const bytes& file)
{
    tga_header h;
    tga_unpackHeader(file.data(), &h);
    return h;
}

// Decodes `file` with the program's decoders into canvas-order pixels, 4
// bytes each, feeding the run-length data `chunk` bytes at a time.
bool program_decode(const bytes& file, std::size_t chunk, bytes* pixels)
{
    // False covers each way to fail: no room for a header, a kind without a decoder, pixel data
    // that ends too soon, or a row that tga_decodeRow refuses, as it does for an index outside the
    // map.
    if (file.size() < TGA_HEADER_SIZE)
        return false;
    tga_header h = header_of(file);
    tga_layout l = tga_layoutOf(&h, TGA_READ_ANY);
    // Must come before `data_size` below, an unsigned difference that would wrap for a file
    // shorter than pixel_offset.
    if (!l.decoder || !tga_holdsPixels(l, file.size()))
        return false;
    // Filled for mapped kinds alone. The layout keeps a pointer to this local, so `l` must not
    // outlive the call. The map's bytes follow the header and the identification field.
    tga_colorMap map;
    if (l.decoder->family == TGA_MAPPED) {
        tga_loadColorMap(&h, file.data() + TGA_HEADER_SIZE + h.CharacterIdentificationField, &map);
        l.map = &map;
    }
    // The pixels as stored but with the runs expanded, so that the row loop at the end serves both
    // forms alike.
    bytes block(l.pixel_bytes);
    const byte* data = file.data() + l.pixel_offset;
    const std::size_t data_size = file.size() - l.pixel_offset;
    if (l.run_length) {
        const unsigned size = l.decoder->stored_bytes;
        const std::uint64_t pixels_total = std::uint64_t(l.width) * l.height;
        // Bytes handed over but not yet used. tga_expandRuns takes whole packets or nothing, so a
        // packet split between chunks waits here at the front until later chunks complete it.
        bytes carried;
        std::uint64_t done = 0;
        std::size_t fed = 0;
        while (done < pixels_total) {
            // With the data used up and pixels still missing, the frame is incomplete. Without
            // this test `take` would be 0 from here on and the loop would not end.
            if (fed == data_size)
                return false;
            std::size_t take = std::min(chunk, data_size - fed);
            carried.insert(carried.end(), data + fed, data + fed + take);
            fed += take;
            std::uint64_t written;
            // The room passed is what the image still lacks, so a packet that runs past the last
            // pixel is cut there. Output goes to `done * size` because packets take no notice of
            // row ends.
            std::size_t used = tga_expandRuns(carried.data(), carried.size(), size,
                                              block.data() + done * size, pixels_total - done, &written);
            done += written;
            carried.erase(carried.begin(), carried.begin() + std::ptrdiff_t(used));
            // What is left over is the start of one packet, shorter than the longest; more would
            // mean that a complete packet was passed over. Bytes behind the last pixel also stay
            // here, so a test that adds many of them would trip this.
            EXPECT_LT(carried.size(), std::size_t(TGA_PACKET_BYTES_MAX));
        }
    } else {
        std::copy(data, data + l.pixel_bytes, block.begin());
    }
    // Also clears what an earlier decode left, since the tests reuse one output buffer. The 4ull
    // keeps the product in 64 bits.
    pixels->assign(4ull * l.width * l.height, 0);
    // Rows are read in stored order and written where tga_canvasRow puts them, which undoes
    // bottom-first storage; right-to-left order is left to tga_decodeRow.
    for (unsigned r = 0; r < l.height; r++)
        if (!tga_decodeRow(l, block.data() + r * l.row_bytes,
                           pixels->data() + 4ull * l.width * tga_canvasRow(l, r)))
            return false;
    return true;
}

// Runs of equal pixels across row ends, colours that differ from pixel to
// pixel, and every alpha from fully transparent to opaque.
bytes test_pixels(unsigned w, unsigned h, unsigned seed)
{
    bytes p(4ull * w * h);
    for (std::size_t i = 0; i < std::size_t(w) * h; i++) {
        // Of each 11 pixels the first 6 share a value and the other 5 take their own index: 0 to 5
        // give 0, 6 to 10 differ, 11 to 16 give 1. At width 7 that last run crosses the row end at
        // 14. The odd multiplier keeps different values different after wrapping and spreads them
        // over the four channels.
        std::uint32_t v = std::uint32_t(i % 11 < 6 ? (i / 11) % 3 : i) * 2654435761u + seed * 40503u;
        for (int c = 0; c < 4; c++)
            p[4 * i + std::size_t(c)] = std::uint8_t(v >> (8 * c));
        // 13 has no common factor with 11, so in larger images the transparent pixels fall at
        // changing places in the pattern, some of them inside a run, which they split.
        if (i % 13 == 0)
            p[4 * i + 3] = 0;
    }
    return p;
}

// In bits, with a map_entry_size of 0 for kinds without a map. The other test's kind_case is a
// different type; the unnamed namespaces keep the two apart.
struct kind_case {
    std::uint8_t type, pixel_size, map_entry_size;
};

// Each row must be a kind that TGA_READ_ANY accepts, since the tests assert that it decodes. The
// test of cut frames picks the run-length rows from here by their type, 9 and up.
const kind_case kind_cases[] = {
    {2, 24, 0}, {2, 32, 0}, {2, 16, 0}, {2, 15, 0}, {3, 8, 0}, {3, 16, 0}, {3, 1, 0},
    {1, 8, 24}, {1, 8, 32}, {1, 8, 16}, {1, 8, 15},
    {10, 24, 0}, {10, 32, 0}, {10, 16, 0}, {10, 15, 0}, {11, 8, 0}, {11, 16, 0},
    {9, 8, 24}, {9, 8, 32}, {9, 8, 16}, {9, 8, 15},
};

// One set of pixels goes round: the fixture stores it as a file, the reference decodes that, and
// the program must give the same bytes. The reference is itself held against the stored colours
// first, so a mismatch there points at the fixture and not at the program.
TEST(TgaKinds, EveryKindAndOrientationDecodesAsTheReference)
{
    // top-left, bottom-left, bottom-right, top-right; with attribute bits
    const std::uint8_t descriptors[] = {32, 0, 16, 48, 40, 8};
    for (const kind_case& k : kind_cases)
        for (std::uint8_t descriptor : descriptors)
            // 1-bit rows of 7 and 300 pixels end inside a byte, of 8 exactly.
            for (auto [w, h] : {std::pair{7u, 5u}, {1u, 1u}, {300u, 2u}, {8u, 3u}, {17u, 4u}}) {
                SCOPED_TRACE("type " + std::to_string(k.type) + ", " + std::to_string(k.pixel_size) +
                             " bits, map entries " + std::to_string(k.map_entry_size) + ", descriptor " +
                             std::to_string(descriptor) + ", " + std::to_string(w) + "x" + std::to_string(h));
                tga_kind_fields s;
                s.width = w;
                s.height = h;
                s.type = k.type;
                s.pixel_size = k.pixel_size;
                s.map_entry_size = k.map_entry_size;
                // Above 0, so that a decoder that counts indices from the map's first entry
                // instead of from its origin gives wrong colours.
                s.map_origin = 3;
                s.descriptor = descriptor;
                s.attribute_bits = true;
                // Two bytes between header and map or pixels, so that an offset which leaves out
                // the identification field shows up.
                s.id = "id";
                s.pixels = test_pixels(w, h, descriptor);
                // An index is one byte, so origin 3 leaves 3 to 255. The 300 x 2 frame has over
                // 270 different pixels before this; keeping 3 bits of each colour and 2 of alpha
                // makes many of them equal.
                if (k.type == 1 || k.type == 9) // at most 253 colours from origin 3
                    for (std::size_t i = 0; i < s.pixels.size(); i++)
                        s.pixels[i] &= i % 4 == 3 ? 0xC0 : 0xE0;
                bytes file = tga_kind_file(s);
                bytes want, got;
                ASSERT_TRUE(reference_decode(file, &want));
                EXPECT_EQ(want, stored_colours(s));
                // One byte at a time stops inside each packet, 5 at shifting places, and the last
                // size hands over the whole file at once. Uncompressed kinds do not use the chunk,
                // so for them the three passes are alike.
                for (std::size_t chunk : {std::size_t(1), std::size_t(5), std::size_t(1) << 20}) {
                    ASSERT_TRUE(program_decode(file, chunk, &got)) << "chunk " << chunk;
                    EXPECT_EQ(got, want) << "chunk " << chunk;
                }
            }
}

// Asks the verdict, the kind and the layout about one header, so that the three cannot drift
// apart.
TEST(TgaKinds, TheVerdictTakesExactlyTheKindsOfEachReading)
{
    struct verdict_case {
        byte type, pixel_size, map_type, entry_size;
        bool by_default, under_any;
        unsigned stored_bytes;
        bool run_length, alpha;
    };
    // Alpha comes with 32-bit colour, 16-bit grey and 32-bit map entries, not with the spare bit
    // of 16-bit colour. A mapped pixel stores 1 byte whatever its entries take. The accepted row
    // with stored_bytes 0 is the 1-bit kind, whose pixels are smaller than a byte.
    const verdict_case cases[] = {
        {2, 24, 0, 0, true, true, 3, false, false},
        {2, 24, 1, 24, true, true, 3, false, false},  // a map before true-colour pixels is skipped
        {2, 24, 7, 99, true, true, 3, false, false},
        {2, 32, 0, 0, false, true, 4, false, true},
        {2, 16, 0, 0, false, true, 2, false, false},
        {2, 15, 0, 0, false, true, 2, false, false},
        {2, 8, 0, 0, false, false, 0, false, false},
        {2, 31, 0, 0, false, false, 0, false, false},
        {10, 24, 0, 0, false, true, 3, true, false},
        {10, 32, 0, 0, false, true, 4, true, true},
        {10, 16, 0, 0, false, true, 2, true, false},
        {3, 8, 0, 0, false, true, 1, false, false},
        {11, 8, 0, 0, false, true, 1, true, false},
        {3, 16, 0, 0, false, true, 2, false, true},
        {11, 16, 0, 0, false, true, 2, true, true},
        {3, 1, 0, 0, false, true, 0, false, false},
        {11, 1, 0, 0, false, false, 0, false, false}, // no run-length form of 1-bit pixels
        {3, 4, 0, 0, false, false, 0, false, false},
        {3, 24, 0, 0, false, false, 0, false, false},
        {2, 1, 0, 0, false, false, 0, false, false},
        {1, 1, 1, 24, false, false, 0, false, false},
        {1, 8, 1, 24, false, true, 1, false, false},
        {1, 8, 1, 32, false, true, 1, false, true},
        {1, 8, 1, 16, false, true, 1, false, false},
        {1, 8, 1, 15, false, true, 1, false, false},
        {9, 8, 1, 32, false, true, 1, true, true},
        {1, 8, 0, 24, false, false, 0, false, false}, // no map
        {9, 8, 2, 24, false, false, 0, false, false},
        {1, 8, 1, 8, false, false, 0, false, false},  // entries of no true-colour size
        {1, 16, 1, 24, false, false, 0, false, false},
        {0, 24, 0, 0, false, false, 0, false, false},
        {8, 24, 0, 0, false, false, 0, false, false},
        {4, 8, 0, 0, false, false, 0, false, false},
        {12, 8, 0, 0, false, false, 0, false, false},
        {32, 8, 0, 0, false, false, 0, false, false},
        {34, 24, 0, 0, false, false, 0, false, false},
        {130, 24, 0, 0, false, false, 0, false, false},
    };
    for (const verdict_case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + ", " + std::to_string(c.pixel_size) + " bits, map type " +
                     std::to_string(c.map_type) + ", entries " + std::to_string(c.entry_size));
        // Width and height stay 0: the verdict on a kind must not depend on the size of the image.
        tga_header h = {};
        h.ImageTypeCode = c.type;
        h.ImagePixelSize = c.pixel_size;
        h.ColorMapType = c.map_type;
        h.ColorMapEntrySize = c.entry_size;
        EXPECT_EQ(tga_headerAcceptable(&h, TGA_READ_DEFAULT), c.by_default);
        EXPECT_EQ(tga_headerAcceptable(&h, TGA_READ_ANY), c.under_any);
        tga_kind k = tga_kindOf(&h, TGA_READ_ANY);
        // The checks below describe an accepted kind and read through its decoder, so in refused
        // rows the last three columns are not looked at.
        if (!c.under_any)
            continue;
        ASSERT_NE(k.decoder, nullptr);
        EXPECT_EQ(k.decoder->stored_bytes, c.stored_bytes);
        EXPECT_EQ(k.run_length, c.run_length);
        EXPECT_EQ(k.alpha, c.alpha);
        tga_layout l = tga_layoutOf(&h, TGA_READ_ANY);
        EXPECT_EQ(l.run_length, c.run_length);
        EXPECT_EQ(l.alpha, c.alpha);
    }
}

// A 1-bit row takes ceil(width / 8) bytes, padding bits in its last byte;
// the frame holds its pixels only with every row's last byte present.
TEST(TgaKinds, OneBitRowsTakeWholeBytes)
{
    struct row_case {
        word width, height;
        std::uint64_t row_bytes;
    };
    // (width + 7) / 8 rounded down: 8 gives 1, 9 gives 2, and 65535 gives 65542 / 8 = 8192, where
    // the sum no longer fits the header's 16 bits.
    const row_case cases[] = {{1, 1, 1}, {7, 3, 1}, {8, 3, 1}, {9, 2, 2}, {16, 5, 2}, {17, 1, 3}, {65535, 65535, 8192}};
    for (const row_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        tga_header h = {};
        h.ImageTypeCode = 3;
        h.ImagePixelSize = 1;
        // Moves the pixels to 18 + 2 = 20, the offset used in the size checks below. For 9 x 2
        // that makes 24 bytes enough and 23 too few.
        h.CharacterIdentificationField = 2;
        h.Width = c.width;
        h.Height = c.height;
        tga_layout l = tga_layoutOf(&h, TGA_READ_ANY);
        ASSERT_NE(l.decoder, nullptr);
        EXPECT_EQ(l.row_bytes, c.row_bytes);
        EXPECT_EQ(l.pixel_bytes, c.row_bytes * c.height);
        EXPECT_TRUE(tga_holdsPixels(l, 20 + c.row_bytes * c.height));
        EXPECT_FALSE(tga_holdsPixels(l, 20 + c.row_bytes * c.height - 1));
        // The same type with 2-byte pixels: rounding up to whole bytes belongs to the 1-bit kind
        // alone, and the widest row, 131070 bytes, must not wrap at 16 bits.
        h.ImagePixelSize = 16;
        l = tga_layoutOf(&h, TGA_READ_ANY);
        EXPECT_EQ(l.row_bytes, 2ull * c.width);
    }
}

// The bits of a row, most significant first, worked by hand: 10 pixels in
// two bytes, the padding bits set; right to left the same bits mirrored.
TEST(TgaKinds, OneBitPixelsReadFromTheHighBitOn)
{
    tga_header h = {};
    h.ImageTypeCode = 3;
    h.ImagePixelSize = 1;
    h.Width = 10;
    h.Height = 1;
    const byte stored[2] = {0xA1, 0x7F}; // 1010 0001 01 + padding 11 1111
    const unsigned want[10] = {255, 0, 255, 0, 0, 0, 0, 255, 0, 255};
    // Neither value stores the top row first, but with a single row that makes no difference, so
    // just the horizontal order is tested.
    for (byte descriptor : {0, 16}) {
        SCOPED_TRACE("descriptor " + std::to_string(descriptor));
        h.ImageDescriptorByte = descriptor;
        tga_layout l = tga_layoutOf(&h, TGA_READ_ANY);
        byte out[40];
        ASSERT_TRUE(tga_decodeRow(l, stored, out));
        for (unsigned x = 0; x < 10; x++) {
            // Mirroring must count from the last pixel, not from the last bit. At x = 1 right to
            // left, stored pixel 8 gives 0; a row mirrored with its padding would show a set
            // padding bit there, 255.
            unsigned v = want[descriptor ? 9 - x : x];
            EXPECT_EQ(out[4 * x], v) << "pixel " << x;
            EXPECT_EQ(out[4 * x + 1], v) << "pixel " << x;
            EXPECT_EQ(out[4 * x + 2], v) << "pixel " << x;
            EXPECT_EQ(out[4 * x + 3], 255) << "pixel " << x;
        }
    }
}

// The expected values fix the formula: 16 gives 16 * 255 / 31 = 131, where rounding to nearest, or
// repeating the high bits below the low ones, would give 132.
TEST(TgaKinds, FiveBitChannelsExpandRoundingDownAndTheAttributeBitIsIgnored)
{
    for (unsigned c = 0; c < 32; c++)
        for (unsigned attribute : {0u, 1u}) {
            // blue c, green 31 - c, red c / 2
            unsigned w = c | (31 - c) << 5 | (c / 2) << 10 | attribute << 15;
            tga_header h = {};
            h.ImageTypeCode = 2;
            h.ImagePixelSize = 16;
            h.Width = 1;
            h.Height = 1;
            tga_layout l = tga_layoutOf(&h, TGA_READ_ANY);
            // Low byte first. For c = 10 without the attribute bit, w is 10 + (21 << 5) + (5 <<
            // 10) = 0x16AA, stored AA 16, and decodes to 82, 172, 41.
            const byte stored[2] = {byte(w & 0xFF), byte(w >> 8)};
            byte out[4];
            ASSERT_TRUE(tga_decodeRow(l, stored, out));
            EXPECT_EQ(out[0], c * 255 / 31);
            EXPECT_EQ(out[1], (31 - c) * 255 / 31);
            EXPECT_EQ(out[2], (c / 2) * 255 / 31);
            EXPECT_EQ(out[3], 255);
        }
}

// A 3 x 2 canvas, stored top row first: a repeat packet of 4 fills the top row
// and the first pixel of the next; a raw packet of 2 the rest.
TEST(TgaKinds, PacketsRunAcrossRowEnds)
{
    // Type 10, 3 x 2, 24 bits, descriptor 32. In a packet's first byte the high bit marks a repeat
    // and the low seven hold the count less one: 0x83 is 4 pixels of one colour, 0x01 is 2 colours
    // in full.
    bytes file = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0, 24, 32,
                  0x83, 1, 2, 3,
                  0x01, 4, 5, 6, 7, 8, 9};
    bytes want = {1, 2, 3, 255, 1, 2, 3, 255, 1, 2, 3, 255,
                  1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255};
    bytes got;
    for (std::size_t chunk : {1u, 2u, 3u, 100u}) {
        ASSERT_TRUE(program_decode(file, chunk, &got));
        EXPECT_EQ(got, want);
    }
    ASSERT_TRUE(reference_decode(file, &got));
    EXPECT_EQ(got, want);

    // Bottom row first: the same packets fill the bottom row and then the top.
    file[17] = 0;
    // Stored row 0 is now the lower canvas row, so the row that holds the end of the repeat and
    // the raw pair comes first.
    want = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255,
            1, 2, 3, 255, 1, 2, 3, 255, 1, 2, 3, 255};
    ASSERT_TRUE(program_decode(file, 4, &got));
    EXPECT_EQ(got, want);
}

TEST(TgaKinds, APacketPastTheLastPixelIsCutAtTheImageEnd)
{
    const bytes header = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 24, 32};
    const bytes want = {1, 2, 3, 255, 4, 5, 6, 255};
    // Just the pixels that fit need to be present: the raw packet of 128 would take 385 bytes, yet
    // 1 + 2 * 3 = 7 complete this 2 x 1 image.
    const bytes data[] = {
        {0x00, 1, 2, 3, 0xFF, 4, 5, 6},        // a repeat of 128 where one pixel is left
        {0x7F, 1, 2, 3, 4, 5, 6},              // a raw packet of 128 that the file ends in
        {0x01, 1, 2, 3, 4, 5, 6, 0x85, 9, 9},  // bytes after the last pixel are ignored
    };
    for (const bytes& d : data) {
        bytes file = header;
        file.insert(file.end(), d.begin(), d.end());
        bytes got;
        for (std::size_t chunk : {1u, 1000u}) {
            ASSERT_TRUE(program_decode(file, chunk, &got));
            EXPECT_EQ(got, want);
        }
        ASSERT_TRUE(reference_decode(file, &got));
        EXPECT_EQ(got, want);
    }
}

// The whole file is decoded first, so that the failures that follow come from the cut and not from
// the file.
TEST(TgaKinds, AFrameCutInsideAPacketIsIncomplete)
{
    for (const kind_case& k : kind_cases) {
        if (k.type < 9)
            continue;
        SCOPED_TRACE("type " + std::to_string(k.type) + ", " + std::to_string(k.pixel_size) + " bits");
        tga_kind_fields s;
        s.width = 9;
        s.height = 4;
        s.type = k.type;
        s.pixel_size = k.pixel_size;
        s.map_entry_size = k.map_entry_size;
        s.max_packet = 5;
        s.pixels = test_pixels(9, 4, 1);
        if (k.type == 9)
            for (std::size_t i = 0; i < s.pixels.size(); i++)
                s.pixels[i] &= 0xC0;
        const bytes whole = tga_kind_file(s);
        tga_header h = header_of(whole);
        // Cuts start where the pixel data does, so header and map stay whole, and the first cut
        // leaves no pixel data at all.
        const std::size_t data_at = tga_layoutOf(&h, TGA_READ_ANY).pixel_offset;
        bytes got;
        ASSERT_TRUE(program_decode(whole, 3, &got));
        // The last packet ends with the file, so losing even one byte leaves it incomplete:
        // program_decode keeps its start in `carried`, runs out of data and returns false. This
        // holds only while the fixture writes nothing behind the pixels.
        for (std::size_t cut = data_at; cut < whole.size(); cut++) {
            bytes file(whole.begin(), whole.begin() + std::ptrdiff_t(cut));
            EXPECT_FALSE(reference_decode(file, &got)) << "cut at " << cut;
            for (std::size_t chunk : {1u, 7u, 4096u})
                EXPECT_FALSE(program_decode(file, chunk, &got)) << "cut at " << cut << ", chunk " << chunk;
        }
    }
}

// Of the map, stored from index 5 with three entries, indices 5 to 7 have a
// colour; 4 and 8 are outside it.
TEST(TgaKinds, AnIndexOutsideTheMapFailsTheFrame)
{
    const bytes file = {0, 1, 1, 5, 0, 3, 0, 24, 0, 0, 0, 0, 3, 0, 1, 0, 8, 32,
                        10, 11, 12, 20, 21, 22, 30, 31, 32,
                        5, 6, 7};
    bytes got;
    ASSERT_TRUE(program_decode(file, 1, &got));
    EXPECT_EQ(got, (bytes{10, 11, 12, 255, 20, 21, 22, 255, 30, 31, 32, 255}));
    // Far below the map, just before it, just past it, and the largest index. The middle pixel is
    // the one replaced, so one bad index between two good ones must fail the frame.
    for (byte index : {0, 4, 8, 255}) {
        bytes bad = file;
        bad[bad.size() - 2] = index;
        EXPECT_FALSE(program_decode(bad, 1, &got)) << int(index);
        EXPECT_FALSE(reference_decode(bad, &got)) << int(index);
    }
}

// `first` and `end` bound the usable indices, `end` excluded. A one-byte index stops at 255, so
// origin 250 with 10 entries keeps 250 to 255, 6 entries or 24 bytes, and an origin of 256 keeps
// none.
TEST(TgaKinds, TheColourMapHoldsTheEntriesThatIndicesReach)
{
    struct map_case {
        word origin, length;
        unsigned first, end;
    };
    const map_case cases[] = {
        {0, 256, 0, 256}, {0, 300, 0, 256}, {250, 10, 250, 256}, {255, 1, 255, 256},
        {256, 4, 0, 0}, {65535, 65535, 0, 0}, {7, 0, 0, 0}, {0, 1, 0, 1},
    };
    for (const map_case& c : cases) {
        SCOPED_TRACE("origin " + std::to_string(c.origin) + ", length " + std::to_string(c.length));
        tga_header h = {};
        h.ImageTypeCode = 1;
        h.ImagePixelSize = 8;
        h.ColorMapType = 1;
        h.ColorMapEntrySize = 32;
        h.ColorMapOrigin = c.origin;
        h.ColorMapLength = c.length;
        ASSERT_EQ(tga_colorMapBytesUsed(&h), 4u * (c.end - c.first));
        // Holds just the entries that can be reached, fewer than the header declares in some
        // cases; the load must not read on to the declared length.
        bytes stored(4u * (c.end - c.first));
        for (std::size_t i = 0; i < stored.size(); i++)
            stored[i] = byte(i);
        tga_colorMap map;
        // A pattern instead of zeros, so that entries which compare equal below must have been
        // written by the load.
        std::memset(&map, 0xAB, sizeof map);
        tga_loadColorMap(&h, stored.data(), &map);
        EXPECT_EQ(map.end - map.first, c.end - c.first);
        if (c.end > c.first) {
            EXPECT_EQ(map.first, c.first);
            // Entries are placed by pixel index, not by position in the stored map, so the first
            // stored one is at entries[first]; with 32 bits they are kept byte for byte.
            EXPECT_EQ(0, std::memcmp(map.entries[c.first], stored.data(), stored.size()));
        }
    }
}

TEST(TgaKinds, ExpansionStaysInsideItsInputAndOutput)
{
    // Every packet header, with pixel bytes 1 to 4, input cut at every length
    // and room for 0 to 130 pixels: guards around both buffers stay intact.
    for (unsigned size = 1; size <= 4; size++)
        for (unsigned header : {0x00u, 0x05u, 0x7Fu, 0x80u, 0x85u, 0xFFu}) {
            // The low seven bits plus one: 0x85 stands for 6 pixels. The packet built next carries
            // one pixel for a repeat and n for a raw packet.
            std::uint64_t n = (header & 0x7F) + 1u;
            bytes in = {byte(header)};
            for (unsigned i = 0; i < (header & 0x80 ? 1 : n) * size; i++)
                in.push_back(byte(i + 1));
            for (std::size_t length = 0; length <= in.size(); length++)
                for (std::uint64_t room : {std::uint64_t(0), std::uint64_t(1), n - 1, n, std::uint64_t(130)}) {
                    bytes input(in.begin(), in.begin() + std::ptrdiff_t(length));
                    bytes out(room * size + 8, 0xEE);
                    // No case here writes 99 pixels, so a call that leaves `written` unset is
                    // noticed, also when nothing fits.
                    std::uint64_t written = 99;
                    std::size_t used = tga_expandRuns(input.data(), input.size(), size, out.data(), room, &written);
                    std::uint64_t fit = std::min(n, room);
                    // A repeat needs its one pixel however little room there is; a raw packet
                    // needs only the pixels that fit. With header 0x05, 3-byte pixels and room for
                    // 5, that is 1 + 15 = 16 of the 19 bytes.
                    std::size_t needs = room == 0 ? 0 : 1 + (header & 0x80 ? size : fit * size);
                    if (room > 0 && length >= needs) {
                        EXPECT_EQ(written, fit);
                        EXPECT_EQ(used, needs);
                    } else {
                        // Nothing is taken from a packet that is not complete enough, which is
                        // what lets program_decode keep the bytes and try again with more.
                        EXPECT_EQ(written, 0u);
                        EXPECT_EQ(used, 0u);
                    }
                    for (std::size_t i = room * size; i < out.size(); i++)
                        ASSERT_EQ(out[i], 0xEE) << "written past the room";
                }
        }
}

} // namespace

// Writes the seed corpus of frame_load_fuzz into a directory: whole frames of
// every row order, with identification field and colour map, rejected kinds,
// and frames cut short at telling places; and frames of every type and depth
// that -any reads, run-length packets across row ends and past the image end,
// cut inside a packet, and colour indices outside the map; PNG frames of every
// standard kind, interlaced too, cut short, with CRC errors, with huge
// dimensions in a tiny file, with palette indices past the palette and a
// tRNS longer than the palette. With a second directory, also the seeds of
// frame_run_fuzz into that (run_seeds.h).
#include <cstdio>
#include <string>
#include <vector>

#include "fixture/tga_bytes.h"
#include "fixture/png_bytes.h"
#include "fixture/tga_kinds.h"
#include "run_seeds.h"

namespace {

bytes ramp(unsigned width, unsigned height)
{
    bytes p(3u * width * height);
    for (std::size_t i = 0; i < p.size(); i++)
        p[i] = std::uint8_t(i * 29 + 7);
    return p;
}

tga_frame_fields frame_of(unsigned width, unsigned height, std::uint8_t descriptor = 32)
{
    tga_frame_fields s;
    s.width = width;
    s.height = height;
    s.descriptor = descriptor;
    s.pixels = ramp(width, height);
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR [RUN_DIR]\n");
        return 2;
    }
    if (argc == 3)
        run_seeds(argv[2]);
    const std::string dir = argv[1];
    int count = 0;
    auto seed = [&](const bytes& data) {
        write_file(dir + "/seed" + std::to_string(count++) + ".tga", data);
    };

    for (std::uint8_t descriptor : {0, 8, 16, 32, 40, 48})
        seed(tga_file(frame_of(3, 2, descriptor)));
    for (auto [w, h] : {std::pair{0u, 0u}, {1u, 1u}, {7u, 1u}, {1u, 7u}, {0u, 5u}, {9u, 0u}, {300u, 0u}, {1u, 300u}, {300u, 1u}, {9u, 3u}, {520u, 3u}})
        seed(tga_file(frame_of(w, h)));

    tga_frame_fields with_id = frame_of(3, 2, 0);
    with_id.id = "frame 0001";
    seed(tga_file(with_id));
    tga_frame_fields with_map = frame_of(3, 2, 0);
    with_map.id = "mapped";
    with_map.color_map_type = 1;
    with_map.color_map_length = 3;
    with_map.color_map_entry_size = 24;
    seed(tga_file(with_map));
    with_map.color_map_entry_size = 15;
    seed(tga_file(with_map));
    tga_frame_fields other_map_type = frame_of(3, 2);
    other_map_type.color_map_type = 2;
    other_map_type.color_map_length = 3;
    other_map_type.color_map_entry_size = 24;
    seed(tga_file(other_map_type));

    tga_frame_fields rle = frame_of(3, 2);
    rle.type = 10;
    seed(tga_file(rle));
    tga_frame_fields deep = frame_of(3, 2);
    deep.pixel_size = 32;
    seed(tga_file(deep));

    bytes whole = tga_file(with_map);
    for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(12), std::size_t(17), std::size_t(18),
                            std::size_t(21), std::size_t(18 + 6 + 3), std::size_t(18 + 6 + 6 + 5),
                            whole.size() - 1})
        seed(bytes(whole.begin(), whole.begin() + std::ptrdiff_t(cut)));

    bytes absurd = tga_file(frame_of(0, 0));
    absurd[12] = absurd[13] = absurd[14] = absurd[15] = 0xFF;
    seed(absurd);

    struct kind {
        std::uint8_t type, bits, entries;
    };
    const kind kinds[] = {
        {2, 24, 0}, {2, 32, 0}, {2, 16, 0}, {2, 15, 0}, {3, 8, 0}, {1, 8, 15}, {1, 8, 16}, {1, 8, 24}, {1, 8, 32},
        {10, 24, 0}, {10, 32, 0}, {10, 16, 0}, {10, 15, 0}, {11, 8, 0}, {9, 8, 15}, {9, 8, 16}, {9, 8, 24}, {9, 8, 32},
        {3, 16, 0}, {11, 16, 0}, {3, 1, 0},
    };
    const std::uint8_t descriptors[] = {0, 8, 16, 32, 40, 48};
    int d = 0;
    for (const kind& k : kinds) {
        tga_kind_fields s;
        s.width = 5;
        s.height = 3;
        s.type = k.type;
        s.pixel_size = k.bits;
        s.map_entry_size = k.entries ? k.entries : 24;
        s.map_origin = 2;
        s.descriptor = descriptors[d++ % 6];
        s.attribute_bits = true;
        s.max_packet = 4;
        s.id = "k";
        // Runs of three across row ends, every alpha, few colours.
        for (unsigned i = 0; i < 15; i++)
            for (unsigned c = 0; c < 4; c++)
                s.pixels.push_back(std::uint8_t((i / 3) * 61 + c * 17 + (c == 3 ? i * 40 : 0)));
        bytes whole = tga_kind_file(s);
        seed(whole);
        if (k.type >= 9) {
            // Cut inside the last packet.
            seed(bytes(whole.begin(), whole.end() - 2));
            // A last packet that runs past the image end.
            bytes past = whole;
            past.push_back(0xFF);
            past.insert(past.end(), k.bits / 8 + 1, 0x42);
            seed(past);
        }
        if (k.type == 1 || k.type == 9) {
            bytes outside = whole;
            outside.back() = 0; // below the map's origin
            seed(outside);
        }
    }
#ifdef QUILMAR_PNG
    // colour type, depths, channels
    struct png_kind {
        int colour_type;
        std::vector<int> depths;
        unsigned channels;
    };
    const png_kind png_kinds[] = {
        {0, {1, 2, 4, 8, 16}, 1}, {2, {8, 16}, 3}, {3, {1, 2, 4, 8}, 1}, {4, {8, 16}, 2}, {6, {8, 16}, 4},
    };
    const unsigned pw = 7, ph = 5;
    for (const png_kind& k : png_kinds)
        for (int depth : k.depths)
            for (bool interlaced : {false, true}) {
                const std::size_t row = (std::size_t(pw) * k.channels * unsigned(depth) + 7) / 8;
                bytes samples(row * ph);
                for (std::size_t i = 0; i < samples.size(); i++)
                    samples[i] = std::uint8_t(i * 37 + 11);
                bytes palette;
                if (k.colour_type == 3) {
                    // Every index the depth reaches is in the palette.
                    for (int i = 0; i < (1 << depth); i++)
                        palette.insert(palette.end(), {std::uint8_t(i * 7), std::uint8_t(i * 13), std::uint8_t(i * 29)});
                }
                const bytes whole = png_file(pw, ph, k.colour_type, depth, samples, palette, {}, interlaced);
                seed(whole);
                if (k.colour_type == 0 || k.colour_type == 2 || k.colour_type == 3) {
                    const bytes trns = k.colour_type == 3 ? bytes{0, 128, 255} : k.colour_type == 0 ? bytes{0, 1} : bytes{0, 1, 0, 2, 0, 3};
                    seed(png_file(pw, ph, k.colour_type, depth, samples, palette, trns, interlaced));
                }
                if (interlaced || depth != 8)
                    continue;
                for (std::size_t cut : {std::size_t(7), std::size_t(20), std::size_t(40), whole.size() / 2,
                                        whole.size() - 13, whole.size() - 1})
                    seed(bytes(whole.begin(), whole.begin() + std::ptrdiff_t(cut)));
                bytes bad_crc = whole;
                bad_crc[png_chunkAt(bad_crc, "IEND") - 2] ^= 0x10;
                seed(bad_crc);
            }
    // Huge dimensions in a tiny file.
    for (auto [w, h] : {std::pair{65535u, 65535u}, {65536u, 1u}, {1u, 70000u}, {0x7FFFFFFFu, 2u}, {0u, 0u}}) {
        bytes f = png_signature();
        for (const bytes& c : {png_chunk("IHDR", png_ihdr(w, h, 16, 6)), png_chunk("IDAT", {0x78, 0x9C, 0x03, 0x00}),
                               png_chunk("IEND", {})})
            f.insert(f.end(), c.begin(), c.end());
        seed(f);
    }
    // Palette indices past a palette of two entries.
    seed(png_file(4, 2, 3, 8, {0, 1, 5, 200, 1, 0, 255, 2}, {10, 20, 30, 40, 50, 60}));
    // A tRNS longer than the palette.
    bytes long_trns = png_file(4, 2, 3, 8, {0, 1, 1, 0, 1, 0, 0, 1}, {10, 20, 30, 40, 50, 60});
    const bytes trns = png_chunk("tRNS", {1, 2, 3, 4, 5});
    long_trns.insert(long_trns.begin() + std::ptrdiff_t(png_chunkAt(long_trns, "IDAT")), trns.begin(), trns.end());
    seed(long_trns);
#endif
    return 0;
}

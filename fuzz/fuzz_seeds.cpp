// Writes the seed corpus of frame_load_fuzz into a directory: whole frames of
// every row order, with identification field and colour map, rejected kinds,
// and frames cut short at telling places.
#include <cstdio>
#include <string>

#include "fixture/tga_bytes.h"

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
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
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
    return 0;
}

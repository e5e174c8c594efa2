#include "run_seeds.h"

#include "run_input.h"

namespace {

// Kinds, by their place in RUN_KINDS.
enum : std::uint8_t {
    PLAIN = 0, MAPPED = 1, ALPHA = 2, RUNS = 3, MAPPED_ALPHA = 7, RUNS_ALPHA = 10, RUNS_MAPPED = 13,
};

frame_plan plain(std::uint8_t seed, std::uint8_t descriptor = 32)
{
    frame_plan f;
    f.kind = PLAIN;
    f.seed = seed;
    f.colours = 255;
    f.descriptor = descriptor;
    return f;
}

// A 24-bit map of 100 entries from `origin` on; every index `base` but that
// of pixel (0, 0), 200: outside the map.
frame_plan mapped_outside(std::uint8_t seed, std::uint8_t origin, std::uint8_t base)
{
    frame_plan f;
    f.kind = MAPPED;
    f.seed = seed;
    f.colours = 99;
    f.map_origin = origin;
    f.flags = FLAG_INDICES;
    f.base_index = base;
    f.odd_index = 200;
    f.descriptor = seed % 2 ? 0 : 32;
    return f;
}

// The byte run_sequenceOf reads: way 1 -group, 2 -group -shutter, 3
// -window; `degrees` the shutter's place among 1, 90, 180 and 359.
std::uint8_t sequence_byte(unsigned way, unsigned n, unsigned degrees = 0)
{
    return std::uint8_t(way | (n - 1) << 2 | degrees << 6);
}

run_plan canvas(unsigned width, unsigned height)
{
    run_plan s;
    s.width = width;
    s.height = height;
    return s;
}

} // namespace

void run_seeds(const std::string& dir)
{
    int count = 0;
    auto seed = [&](const run_plan& plan) {
        write_file(dir + "/run" + std::to_string(count++), run_encode(plan));
    };

    // Every third frame colour-mapped with an index outside its map, between
    // plain frames; the same with map origin 1, where index 0 is outside too.
    // A band that settles a frame late, once its slot holds the frame two
    // after it, must not take back the rows of that one.
    for (std::uint8_t origin : {0, 1})
        for (unsigned frames : {6u, 9u, 12u}) {
            run_plan s = canvas(200, 48);
            for (unsigned i = 0; i < frames; i++)
                s.frames.push_back(i % 3 == 2 ? mapped_outside(std::uint8_t(i), origin, 0)
                                              : plain(std::uint8_t(17 * i + 3), i % 2 ? 0 : 32));
            seed(s);
        }

    // A plain frame cut short in its last rows, between whole frames.
    for (unsigned rows : {1u, 3u}) {
        run_plan s = canvas(300, 40);
        for (unsigned i = 0; i < 6; i++)
            s.frames.push_back(plain(std::uint8_t(i * 5 + 1)));
        s.frames[2].cut = std::uint16_t(rows * 3 * 300 - 1);
        s.frames[3].descriptor = 0;
        seed(s);
    }

    // Run-length frames mixed with plain ones, one cut short; then also one
    // with indices outside its map (the last entries of the map left out).
    {
        run_plan s = canvas(160, 30);
        const std::uint8_t kinds[] = {PLAIN, RUNS, RUNS_MAPPED, PLAIN, RUNS_ALPHA, RUNS, PLAIN, RUNS};
        for (unsigned i = 0; i < 8; i++) {
            frame_plan f = plain(std::uint8_t(i * 11 + 2));
            f.kind = kinds[i];
            f.colours = 7;
            f.shape = 9;
            s.frames.push_back(f);
        }
        s.frames[5].cut = 7;
        seed(s);
        s.frames[2].map_damage = 2;
        seed(s);
        // Only pixel (0, 0) outside the map: a frame of the batch is refused
        // in band 0, after the bands from the one it starts at were added.
        s.frames[2].map_damage = 0;
        s.frames[2].flags = FLAG_INDICES;
        s.frames[2].base_index = 0;
        s.frames[2].odd_index = 9;
        s.frames[1].kind = RUNS_MAPPED;
        s.frames[1].flags = FLAG_INDICES;
        s.frames[1].descriptor = 0;
        s.frames[1].odd_index = 7;
        seed(s);
    }

    // Frames with alpha mixed with opaque ones, one with an index outside its
    // map (the last entries of its map left out).
    {
        run_plan s = canvas(120, 36);
        const std::uint8_t kinds[] = {ALPHA, PLAIN, MAPPED_ALPHA, ALPHA, PLAIN, MAPPED_ALPHA, ALPHA};
        for (unsigned i = 0; i < 7; i++) {
            frame_plan f = plain(std::uint8_t(i * 13 + 5), i % 2 ? 8 : 40);
            f.kind = kinds[i];
            f.colours = 40;
            f.shape = std::uint8_t((i % 4) << 4);
            s.frames.push_back(f);
        }
        s.frames[5].map_damage = 3;
        seed(s);
    }

    // Every kind, whole, then with a map origin, cut, wider or with an
    // identification field, on canvases of no rows, no columns, one pixel,
    // one row and one column.
    for (auto [w, h] : {std::pair{0u, 0u}, {0u, 5u}, {9u, 0u}, {1u, 1u}, {7u, 1u}, {1u, 7u}, {33u, 9u}}) {
        run_plan s = canvas(w, h);
        for (unsigned k = 0; k < RUN_KIND_COUNT && k < RUN_FRAMES_MAX; k++) {
            frame_plan f = plain(std::uint8_t(k * 7 + w + h), std::uint8_t(k * 16));
            f.kind = std::uint8_t(k);
            f.colours = std::uint8_t(k * 3);
            f.shape = std::uint8_t(k * 21);
            f.map_origin = std::uint8_t(k);
            f.flags = std::uint8_t(k % 3 == 0 ? FLAG_ID : k % 3 == 1 ? FLAG_SHORT_PACKETS : 0);
            s.frames.push_back(f);
        }
        seed(s);
        s.frames[1].cut = 1;
        s.frames[4].flags |= FLAG_WIDER;
        s.frames[7].map_damage = 0x10;
        seed(s);
    }

    // Run-length frames of long runs across band ends, read whole and
    // expanded band by band, stored top and bottom row first and right to
    // left; one followed by more bytes than the batch's packet buffer holds,
    // which is expanded into a slot; one with pixel (0, 0) outside its map,
    // refused in the band its stored rows end in, after other bands' rows.
    {
        run_plan s = canvas(300, 60);
        const std::uint8_t kinds[] = {RUNS, RUNS_ALPHA, RUNS_MAPPED, RUNS, RUNS_MAPPED, RUNS, RUNS_ALPHA, RUNS};
        const std::uint8_t descriptors[] = {32, 0, 16, 48, 0, 32, 40, 8};
        for (unsigned i = 0; i < 8; i++) {
            frame_plan f = plain(std::uint8_t(i * 19 + 4), descriptors[i]);
            f.kind = kinds[i];
            f.colours = 5;
            f.shape = 15;
            s.frames.push_back(f);
        }
        s.frames[3].flags = FLAG_TRAILING;
        s.frames[4].flags = FLAG_INDICES;
        s.frames[4].base_index = 1;
        s.frames[4].odd_index = 200;
        seed(s);
    }

    // Sequences over opaque frames and frames with alpha, with a frame of
    // another size first in its block, one cut short and two skipped side by
    // side (a block of two with none averaged): blocks of 1, 2, 3, 4 and
    // more than the frames, shutters of 90 and 180 degrees on odd and even
    // blocks, and windows of 1, 3, 4 and 7.
    {
        run_plan s = canvas(40, 12);
        for (unsigned i = 0; i < 11; i++) {
            frame_plan f = plain(std::uint8_t(i * 23 + 7), i % 2 ? 0 : 32);
            if (i % 3 == 1)
                f.kind = ALPHA;
            s.frames.push_back(f);
        }
        s.frames[3].flags = FLAG_WIDER;
        s.frames[6].cut = 5;
        s.frames[7].flags = FLAG_WIDER;
        const std::uint8_t ways[] = {
            sequence_byte(1, 1), sequence_byte(1, 2), sequence_byte(1, 3), sequence_byte(1, 4),
            sequence_byte(1, 16), sequence_byte(2, 4, 2), sequence_byte(2, 5, 2), sequence_byte(2, 7, 1),
            sequence_byte(3, 1), sequence_byte(3, 3), sequence_byte(3, 4), sequence_byte(3, 7),
        };
        for (std::uint8_t way : ways) {
            s.sequence = way;
            seed(s);
        }
        // A window over a frame that changes once read, between frames
        // under leases that report broken.
        s.extra = 16 | 5;
        s.sequence = sequence_byte(3, 3);
        seed(s);
    }
}

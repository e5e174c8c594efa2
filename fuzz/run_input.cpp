#include "run_input.h"

#include <algorithm>
#include <cstdio>

#include "fixture/tga_kinds.h"

// The kind byte picks an entry modulo the count, so 17 means the second one, and reordering or
// adding entries changes what stored inputs build. Entry 0 is the uncompressed 24-bit kind, so
// zero bytes plan frames that are read by default too.
const run_kind RUN_KINDS[] = {
    {2, 24, 0},  {1, 8, 24},  {2, 32, 0},  {10, 24, 0}, {2, 16, 0}, {2, 15, 0},  {3, 8, 0},  {1, 8, 32},
    {1, 8, 16},  {1, 8, 15},  {10, 32, 0}, {10, 16, 0}, {11, 8, 0}, {9, 8, 24},  {9, 8, 32}, {10, 15, 0},
};
const unsigned RUN_KIND_COUNT = sizeof RUN_KINDS / sizeof RUN_KINDS[0];

namespace {

bool mapped(const run_kind& k)
{
    return k.type == 1 || k.type == 9;
}

// A small generator, so that a frame's colours follow from its seed alone.
struct colour_source {
    std::uint32_t state;
    std::uint32_t next()
    {
        // Unsigned arithmetic wraps at 32 bits. The lowest bits of such a generator repeat after
        // few steps, so they are dropped, which leaves 24 bits: one colour's three bytes.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

std::uint8_t alpha_of(run_alpha style, std::uint32_t random)
{
    switch (style) {
    case ALPHA_OPAQUE:
        return 255;
    case ALPHA_CLEAR:
        return 0;
    case ALPHA_EXTREMES:
        return random % 3 == 0 ? 0 : random % 3 == 1 ? 255 : std::uint8_t(random >> 2);
    default:
        return std::uint8_t(random);
    }
}

unsigned le16(const bytes& b, std::size_t at)
{
    return b[at] | unsigned(b[at + 1]) << 8;
}

void put_le16(bytes& b, std::size_t at, unsigned v)
{
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}

// Where canvas pixel (0, 0) is stored among width x height pixels.
std::size_t stored_top_left(unsigned width, unsigned height, std::uint8_t descriptor)
{
    // Bit 0x20 means top row first, bit 0x10 right column first. For 5 x 3 pixels, descriptor 0
    // gives 2 * 5 + 0 = 10 and 0x30 gives 4. Neither dimension may be 0.
    unsigned row = descriptor & 0x20 ? 0 : height - 1;
    unsigned column = descriptor & 0x10 ? width - 1 : 0;
    return std::size_t(row) * width + column;
}

// Makes every stored index of the pixel block at `block` `base` but that of
// stored pixel `odd_pixel`, `odd`. Of run-length packets only their index
// bytes change, so a repeat packet of several pixels keeps one index for all.
void set_indices(bytes& file, std::size_t block, bool run_length, std::size_t pixels, std::size_t odd_pixel,
                 std::uint8_t base, std::uint8_t odd)
{
    if (!run_length) {
        std::fill(file.begin() + std::ptrdiff_t(block), file.begin() + std::ptrdiff_t(block + pixels), base);
        file[block + odd_pixel] = odd;
        return;
    }
    std::size_t at = block;
    for (std::size_t pixel = 0; pixel < pixels && at < file.size();) {
        // A header of 0x82 is a repeat packet of three pixels with one index byte; 0x02 is a raw
        // packet with three.
        unsigned count = (file[at] & 0x7F) + 1u;
        bool repeat = file[at] & 0x80;
        for (unsigned i = 0; i < (repeat ? 1u : count); i++)
            file[at + 1 + i] = pixel + i == odd_pixel && (!repeat || count == 1) ? odd : base;
        at += 1 + (repeat ? 1 : count);
        pixel += count;
    }
}

} // namespace

run_plan run_decode(const std::uint8_t* data, std::size_t size)
{
    auto at = [&](std::size_t i) -> std::uint8_t { return i < size ? data[i] : 0; };
    run_plan plan;
    plan.width = (at(0) | unsigned(at(1)) << 8) % (RUN_WIDTH_MAX + 1);
    plan.height = at(2) % (RUN_HEIGHT_MAX + 1);
    unsigned count = RUN_FRAMES_MIN + at(3) % (RUN_FRAMES_MAX - RUN_FRAMES_MIN + 1);
    for (unsigned i = 0; i < count; i++) {
        std::size_t r = RUN_HEAD_BYTES + std::size_t(i) * RUN_RECORD_BYTES;
        frame_plan f;
        f.kind = at(r);
        f.descriptor = at(r + 1);
        f.seed = at(r + 2);
        f.colours = at(r + 3);
        f.shape = at(r + 4);
        f.map_origin = at(r + 5);
        f.map_damage = at(r + 6);
        f.flags = at(r + 7);
        f.base_index = at(r + 8);
        f.odd_index = at(r + 9);
        f.cut = std::uint16_t(at(r + 10) | at(r + 11) << 8);
        plan.frames.push_back(f);
    }
    const std::size_t after = RUN_HEAD_BYTES + std::size_t(count) * RUN_RECORD_BYTES;
    plan.extra = at(after);
    plan.sequence = at(after + 1);
    return plan;
}

run_sequence run_sequenceOf(std::uint8_t byte)
{
    static const unsigned degrees[] = {1, 90, 180, 359};
    run_sequence s;
    const unsigned way = byte & 3;
    if (way == 0)
        return s;
    s.way = way == 3 ? WAY_WINDOW : WAY_GROUP;
    s.n = 1 + (byte >> 2 & 15);
    s.shutter = way == 2;
    if (s.shutter)
        s.degrees = degrees[byte >> 6];
    return s;
}

bytes run_encode(const run_plan& plan)
{
    bytes out = {std::uint8_t(plan.width), std::uint8_t(plan.width >> 8), std::uint8_t(plan.height),
                 std::uint8_t(plan.frames.size() - RUN_FRAMES_MIN)};
    for (const frame_plan& f : plan.frames)
        out.insert(out.end(), {f.kind, f.descriptor, f.seed, f.colours, f.shape, f.map_origin, f.map_damage,
                               f.flags, f.base_index, f.odd_index, std::uint8_t(f.cut), std::uint8_t(f.cut >> 8)});
    if (plan.extra || plan.sequence)
        out.push_back(plan.extra);
    if (plan.sequence)
        out.push_back(plan.sequence);
    return out;
}

bytes run_frameFile(const run_plan& plan, const frame_plan& f)
{
    const run_kind& k = RUN_KINDS[f.kind % RUN_KIND_COUNT];
    tga_kind_fields s;
    s.width = plan.width + (f.flags & FLAG_WIDER ? 1 : 0);
    s.height = plan.height;
    s.type = k.type;
    s.pixel_size = k.pixel_size;
    s.map_entry_size = mapped(k) ? k.map_entry_size : 24;
    s.map_origin = f.map_origin;
    s.descriptor = f.descriptor;
    s.max_packet = f.flags & FLAG_SHORT_PACKETS ? 3 : 128;
    s.attribute_bits = f.seed & 1;
    if (f.flags & FLAG_ID)
        s.id = "frame";

    // The colours, each a distinct index of the map when the frame has one.
    unsigned distinct = f.colours + 1u;
    if (mapped(k))
        distinct = std::min(distinct, 256u - f.map_origin);
    colour_source random = {f.seed * 2654435761u + 1};
    const run_alpha style = run_alpha((f.shape >> 4) % 4);
    std::vector<bytes> colours;
    for (unsigned c = 0; c < distinct; c++) {
        std::uint32_t v = random.next();
        colours.push_back({std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                           alpha_of(style, random.next())});
    }
    // Runs of up to `longest` equal pixels, across row ends. With explicit
    // indices, uncompressed: every colour once in turn, so that the map holds
    // them all; run-length: pixel (0, 0) of one colour, the others of
    // another, so that its index is a raw packet's byte of its own.
    const std::size_t pixels = std::size_t(s.width) * s.height;
    const bool explicit_indices = (f.flags & FLAG_INDICES) && mapped(k);
    const unsigned longest = (f.shape & 15) + 1u;
    unsigned colour = 0, left = 0;
    for (std::size_t p = 0; p < pixels; p++) {
        if (explicit_indices) {
            colour = unsigned((k.type == 1 ? p : p == 0 ? 1 : 0) % distinct);
        } else if (left == 0) {
            colour = random.next() % distinct;
            left = random.next() % longest + 1;
        }
        left--;
        s.pixels.insert(s.pixels.end(), colours[colour].begin(), colours[colour].end());
    }
    bytes file = tga_kind_file(s);

    if (mapped(k)) {
        const std::size_t map_at = 18 + s.id.size(), entry_bytes = (k.map_entry_size + 7u) / 8u;
        unsigned entries = le16(file, 5);
        if (explicit_indices && pixels > 0)
            set_indices(file, map_at + entries * entry_bytes, k.type == 9, pixels,
                        stored_top_left(s.width, s.height, s.descriptor), f.base_index, f.odd_index);
        unsigned dropped = std::min(unsigned(f.map_damage & 15), entries);
        file.erase(file.begin() + std::ptrdiff_t(map_at + (entries - dropped) * entry_bytes),
                   file.begin() + std::ptrdiff_t(map_at + entries * entry_bytes));
        put_le16(file, 5, entries - dropped);
        put_le16(file, 3, le16(file, 3) + (f.map_damage >> 4));
    }
    const std::size_t cut = f.cut % (file.size() + 1);
    file.resize(file.size() - cut);
    // More than two slots of 4 bytes a pixel and than a chunk of the fuzz
    // build (2048 bytes) for each of up to 9 threads.
    if ((f.flags & FLAG_TRAILING) && cut == 0)
        file.resize(file.size() + 8 * pixels + 32 * 1024);
    return file;
}

std::string run_frameName(std::size_t i)
{
    // Two digits keep name order equal to frame order up to 99; check_run expects log line i + 1
    // to carry name i.
    char name[16];
    std::snprintf(name, sizeof name, "f%02zu.tga", i);
    return name;
}

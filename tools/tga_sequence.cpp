// tga_sequence: writes a sample animation of TGA frames for demonstrations,
// tests and benchmarks.
//
//   tga_sequence DIR COUNT WIDTH HEIGHT [top-left|bottom-left] [rle] [alpha] [disc]
//                [radius=PIXELS] [color=RRGGBB] [noise=PERCENT]
//
// writes DIR/frame0000.tga ... with the first stored row at the top
// (descriptor bit 5 set) or, the default, at the bottom (as most image
// libraries write TGA). The words after HEIGHT may come in any order, each at
// most once:
//   (none)  a ball moving over a gradient, uncompressed 24-bit (type 2)
//   disc    a white disc moving over black along the middle row, its rim
//           blended over one pixel: the case where averaging in linear light
//           differs most from averaging the stored values
//   radius=PIXELS  the disc's radius (1 to 65535), in place of the default
//           0.12 x the smaller side + 1; a larger disc leaves a fuller trail
//   color=RRGGBB  the disc's colour in hex, in place of white
//   alpha   32 bits per pixel with 8 alpha bits (descriptor bits 0-3 = 8),
//           straight (not premultiplied): the moving shape is opaque inside
//           and fades out over its rim, the background is fully transparent
//           but keeps its colour
//   rle     run-length encoded (type 10): repeat packets for runs of two or
//           more equal pixels, raw packets otherwise, at most 128 pixels a
//           packet; packets run across row ends
//   noise=PERCENT  grain on PERCENT (0 to 100) of the rows, spread evenly
//           down the frame: each byte of such a row moves by up to 12 either
//           way (clamped to 0..255), as in a path-traced render; with rle
//           such rows are mostly raw packets. The grain depends only on the
//           frame, row, byte and the options, so frames written with and
//           without rle hold the same pixels
// Without any word the frames are byte for byte what earlier versions wrote.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct options {
    bool top_first = false;
    bool rle = false;
    bool alpha = false;
    bool disc = false;
    double radius = 0;                           // 0: the default radius
    unsigned char color[3] = {255, 255, 255};    // blue, green, red
    long noise = 0;                              // percent of the rows
};

int usage()
{
    std::fprintf(stderr,
                 "usage: tga_sequence DIR COUNT WIDTH HEIGHT [top-left|bottom-left] [rle] [alpha] [disc]\n"
                 "                    [radius=PIXELS] [color=RRGGBB] [noise=PERCENT]\n");
    return 2;
}

bool whole(const char* text, long low, long high, long* value)
{
    char* end;
    errno = 0;
    *value = std::strtol(text, &end, 10);
    return *text && !*end && errno == 0 && *value >= low && *value <= high;
}

// Reads the words after HEIGHT into *out; false for an unknown or repeated word.
bool read_words(int count, char** words, options* out)
{
    bool seen_side = false, seen_rle = false, seen_alpha = false, seen_disc = false;
    bool seen_radius = false, seen_color = false, seen_noise = false;
    for (int i = 0; i < count; i++) {
        std::string w = words[i];
        if (w.rfind("noise=", 0) == 0) {
            if (seen_noise || !whole(w.c_str() + 6, 0, 100, &out->noise))
                return false;
            seen_noise = true;
            continue;
        }
        if (w.rfind("radius=", 0) == 0) {
            long r;
            if (seen_radius || !whole(w.c_str() + 7, 1, 65535, &r))
                return false;
            seen_radius = true;
            out->radius = double(r);
            continue;
        }
        if (w.rfind("color=", 0) == 0) {
            std::string hex = w.substr(6);
            if (seen_color || hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return false;
            seen_color = true;
            unsigned long rgb = std::strtoul(hex.c_str(), nullptr, 16);
            out->color[0] = (unsigned char)(rgb & 0xFF);
            out->color[1] = (unsigned char)((rgb >> 8) & 0xFF);
            out->color[2] = (unsigned char)((rgb >> 16) & 0xFF);
            continue;
        }
        bool* seen = w == "rle" ? &seen_rle : w == "alpha" ? &seen_alpha : w == "disc" ? &seen_disc
                   : w == "top-left" || w == "bottom-left" ? &seen_side : nullptr;
        if (!seen || *seen)
            return false;
        *seen = true;
        if (w == "top-left")
            out->top_first = true;
    }
    out->rle = seen_rle;
    out->alpha = seen_alpha;
    out->disc = seen_disc;
    return true;
}

// Fills `pixels` (width x height pixels of `bytes_per_pixel` bytes, B G R and
// then alpha, rows in stored order) with frame `f` of `count`.
void draw_frame(const options& o, long f, long count, long width, long height, unsigned char* pixels)
{
    int bytes_per_pixel = o.alpha ? 4 : 3;
    std::size_t row = std::size_t(bytes_per_pixel) * std::size_t(width);
    double radius = o.radius > 0 ? o.radius : 0.12 * double(std::min(width, height)) + 1;
    double rim = std::max(2.0, 0.25 * radius);
    double t = count > 1 ? double(f) / double(count - 1) : 0.5;
    double cx = radius + t * (double(width) - 2 * radius);
    double cy = o.disc ? double(height) / 2 : double(height) / 2 + std::sin(t * 6.283185307) * double(height) / 4;
    for (long y = 0; y < height; y++) {
        long stored = o.top_first ? y : height - 1 - y;
        unsigned char* p = pixels + std::size_t(stored) * row;
        for (long x = 0; x < width; x++, p += bytes_per_pixel) {
            double dx = double(x) - cx, dy = double(y) - cy;
            if (o.disc) {
                double cover = std::clamp(radius + 0.5 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
                auto level = (unsigned char)std::lround(255 * cover);
                for (int c = 0; c < 3; c++)
                    p[c] = o.alpha ? (cover > 0 ? o.color[c] : 0)
                                   : (unsigned char)std::lround(double(o.color[c]) * cover);
                if (o.alpha)
                    p[3] = level;
                continue;
            }
            bool ball = dx * dx + dy * dy <= radius * radius;
            p[0] = ball ? 40 : (unsigned char)(255 * y / height);  // blue
            p[1] = ball ? 200 : (unsigned char)(96);                // green
            p[2] = ball ? 255 : (unsigned char)(255 * x / width);   // red
            if (o.alpha) {
                double inside = ball ? (radius - std::sqrt(dx * dx + dy * dy)) / rim : 0;
                p[3] = (unsigned char)std::lround(255 * std::clamp(inside, 0.0, 1.0));
            }
        }
    }
}

// Adds grain to the rows of `pixels` (as draw_frame lays them out) that the
// noise share picks: row y is picked when (y + 1) x share / 100 passes a whole
// number that y x share / 100 does not.
void add_noise(const options& o, long f, long width, long height, unsigned char* pixels)
{
    std::size_t row = std::size_t(o.alpha ? 4 : 3) * std::size_t(width);
    for (long y = 0; y < height; y++) {
        if ((y + 1) * o.noise / 100 == y * o.noise / 100)
            continue;
        // splitmix64 of the frame and row seeds a xorshift64 for the row.
        std::uint64_t z = (std::uint64_t(f) << 32 | std::uint64_t(y)) + 0x9E3779B97F4A7C15u;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        z = (z ^ (z >> 31)) | 1;
        unsigned char* p = pixels + std::size_t(y) * row;
        for (std::size_t i = 0; i < row; i++) {
            z ^= z << 13;
            z ^= z >> 7;
            z ^= z << 17;
            int v = int(p[i]) + int(z % 25) - 12;
            p[i] = (unsigned char)std::clamp(v, 0, 255);
        }
    }
}

// Appends the TGA run-length encoding of `count` pixels of `size` bytes each
// to `out`. A packet is a count byte, n - 1 in its low 7 bits and bit 7 set
// for a repeat packet, followed by one pixel (repeat) or n pixels (raw).
void encode_runs(const unsigned char* pixels, std::size_t count, int size, std::vector<unsigned char>* out)
{
    auto same = [&](std::size_t a, std::size_t b) {
        return std::memcmp(pixels + a * std::size_t(size), pixels + b * std::size_t(size), std::size_t(size)) == 0;
    };
    std::size_t i = 0;
    while (i < count) {
        std::size_t run = 1;
        while (i + run < count && run < 128 && same(i, i + run))
            run++;
        if (run >= 2) {
            out->push_back((unsigned char)(0x80 | (run - 1)));
            out->insert(out->end(), pixels + i * std::size_t(size), pixels + (i + 1) * std::size_t(size));
            i += run;
            continue;
        }
        // A raw packet ends before a pixel that starts a run of its own.
        std::size_t end = i + 1;
        while (end < count && end - i < 128 && !(end + 1 < count && same(end, end + 1)))
            end++;
        out->push_back((unsigned char)(end - i - 1));
        out->insert(out->end(), pixels + i * std::size_t(size), pixels + end * std::size_t(size));
        i = end;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    long count, width, height;
    options o;
    if (argc < 5 || argc > 12 || !whole(argv[2], 1, 1000000, &count) || !whole(argv[3], 1, 65535, &width)
        || !whole(argv[4], 1, 65535, &height) || !read_words(argc - 5, argv + 5, &o))
        return usage();

    int bytes_per_pixel = o.alpha ? 4 : 3;
    std::size_t pixel_count = std::size_t(width) * std::size_t(height);
    std::vector<unsigned char> pixels(pixel_count * std::size_t(bytes_per_pixel));
    std::vector<unsigned char> file(18);
    unsigned char* h = file.data();
    h[2] = o.rle ? 10 : 2;
    h[12] = width & 0xFF;
    h[13] = width >> 8;
    h[14] = height & 0xFF;
    h[15] = height >> 8;
    h[16] = o.alpha ? 32 : 24;
    h[17] = (o.top_first ? 32 : 0) | (o.alpha ? 8 : 0);

    for (long f = 0; f < count; f++) {
        draw_frame(o, f, count, width, height, pixels.data());
        if (o.noise > 0)
            add_noise(o, f, width, height, pixels.data());
        file.resize(18);
        if (o.rle)
            encode_runs(pixels.data(), pixel_count, bytes_per_pixel, &file);
        else
            file.insert(file.end(), pixels.begin(), pixels.end());
        char number[32];
        std::snprintf(number, sizeof number, "/frame%04ld.tga", f);
        std::string name = std::string(argv[1]) + number;
        std::FILE* out = std::fopen(name.c_str(), "wb");
        if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0) {
            std::fprintf(stderr, "tga_sequence: cannot write %s: %s\n", name.c_str(), std::strerror(errno));
            return 1;
        }
    }
    return 0;
}

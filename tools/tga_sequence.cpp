// tga_sequence: writes a sample animation of uncompressed 24-bit TGA frames,
// a ball moving over a gradient, for demonstrations, tests and benchmarks.
//
//   tga_sequence DIR COUNT WIDTH HEIGHT [top-left|bottom-left]
//
// writes DIR/frame0000.tga ... with the first stored row at the top
// (descriptor 32) or, the default, at the bottom (descriptor 0, as most image
// libraries write TGA).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static int usage()
{
    std::fprintf(stderr, "usage: tga_sequence DIR COUNT WIDTH HEIGHT [top-left|bottom-left]\n");
    return 2;
}

static bool whole(const char* text, long low, long high, long* value)
{
    char* end;
    errno = 0;
    *value = std::strtol(text, &end, 10);
    return *text && !*end && errno == 0 && *value >= low && *value <= high;
}

int main(int argc, char** argv)
{
    long count, width, height;
    if (argc < 5 || argc > 6 || !whole(argv[2], 1, 1000000, &count)
        || !whole(argv[3], 1, 65535, &width) || !whole(argv[4], 1, 65535, &height))
        return usage();
    bool top_first = false;
    if (argc == 6) {
        if (std::strcmp(argv[5], "top-left") == 0)
            top_first = true;
        else if (std::strcmp(argv[5], "bottom-left") != 0)
            return usage();
    }

    std::size_t row = 3 * std::size_t(width);
    std::vector<unsigned char> file(18 + row * std::size_t(height));
    unsigned char* h = file.data();
    h[2] = 2;
    h[12] = width & 0xFF;
    h[13] = width >> 8;
    h[14] = height & 0xFF;
    h[15] = height >> 8;
    h[16] = 24;
    h[17] = top_first ? 32 : 0;
    double radius = 0.12 * double(std::min(width, height)) + 1;

    for (long f = 0; f < count; f++) {
        double t = count > 1 ? double(f) / double(count - 1) : 0.5;
        double cx = radius + t * (double(width) - 2 * radius);
        double cy = double(height) / 2 + std::sin(t * 6.283185307) * double(height) / 4;
        for (long y = 0; y < height; y++) {
            long stored = top_first ? y : height - 1 - y;
            unsigned char* p = h + 18 + std::size_t(stored) * row;
            for (long x = 0; x < width; x++, p += 3) {
                double dx = double(x) - cx, dy = double(y) - cy;
                bool ball = dx * dx + dy * dy <= radius * radius;
                p[0] = ball ? 40 : (unsigned char)(255 * y / height);  // blue
                p[1] = ball ? 200 : (unsigned char)(96);                // green
                p[2] = ball ? 255 : (unsigned char)(255 * x / width);   // red
            }
        }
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

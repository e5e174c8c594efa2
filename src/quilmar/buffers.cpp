#include "quilmar/buffers.h"

#include <cstdio>
#include <cstdlib>

#include "platform/free_memory.h"
#include "quilmar/accumulate.h"
#include "tga/tga.h"

enum { PIXEL_BUFFER_BYTES_PER_PIXEL = 4 };

static std::uint64_t pixel_buffer_bytes()
{
    return canvas_pixels() * PIXEL_BUFFER_BYTES_PER_PIXEL;
}

std::uint64_t buffers_bytes()
{
    return 2 * pixel_buffer_bytes() + canvas_pixels() * SUMS_BYTES_PER_PIXEL;
}

static byte* allocate_zeroed(std::uint64_t bytes)
{
    return static_cast<byte*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
}

static int allocation_failed(const char* buffer)
{
    std::printf(" %s allocation failed (%llu bytes remaining)\n", buffer,
                static_cast<unsigned long long>(unalloced()));
    return 0;
}

int buffers_allocate(std::uint64_t available)
{
    std::uint64_t with_sums = pixel_buffer_bytes() + canvas_pixels() * SUMS_BYTES_PER_PIXEL;
    if (with_sums > available || !(canvas = allocate_zeroed(pixel_buffer_bytes()))
        || !sums_allocate(canvas_pixels()))
        return allocation_failed("canvas");
    std::printf(" canvas buffer allocated (@%p).\n", static_cast<void*>(canvas));
    if (buffers_bytes() > available || !(image = allocate_zeroed(pixel_buffer_bytes())))
        return allocation_failed("image");
    std::printf(" image buffer allocated (@%p).\n", static_cast<void*>(image));
    return 1;
}

void buffers_release()
{
    std::free(image);
    sums_release();
    std::free(canvas);
    image = canvas = nullptr;
}

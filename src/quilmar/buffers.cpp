#include "quilmar/buffers.h"

#include <cstdio>
#include <cstdlib>

#include "platform/band_workers.h"
#include "platform/free_memory.h"
#include "quilmar/accumulate.h"
#include "quilmar/frame_batch.h"
#include "quilmar/frame_reader.h"
#include "quilmar/linear_sums.h"
#include "quilmar/wide_sums.h"

enum { PIXEL_BUFFER_BYTES_PER_PIXEL = 4 };

static_assert(int(LINEAR_SUMS_BYTES_PER_PIXEL) == int(SUMS_BYTES_PER_PIXEL), "the linear sums take the 16-bit sums' place");

static std::uint64_t pixel_buffer_bytes()
{
    return canvas_pixels() * PIXEL_BUFFER_BYTES_PER_PIXEL;
}

static int slots()
{
    return batch_slots(frames_threads(bands_choose(canvas_pixels(), canvas_tgah.Height)));
}

// canvas and what is allocated with it.
static std::uint64_t canvas_bytes(tga_reading reading)
{
    return pixel_buffer_bytes() + canvas_pixels() * SUMS_BYTES_PER_PIXEL
        + (reading == TGA_READ_ANY ? canvas_pixels() * WIDE_SUMS_BYTES_PER_PIXEL : 0);
}

std::uint64_t buffers_bytes(tga_reading reading)
{
    return canvas_bytes(reading) + pixel_buffer_bytes()
        + (reading == TGA_READ_ANY ? batch_bytes(canvas_pixels(), slots()) : 0);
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

int buffers_allocate(std::uint64_t available, tga_reading reading, bool in_linear_light)
{
    bool any = reading == TGA_READ_ANY;
    if (canvas_bytes(reading) > available || !(canvas = allocate_zeroed(pixel_buffer_bytes()))
        || !(in_linear_light ? linear_allocate(canvas_pixels()) : sums_allocate(canvas_pixels()))
        || (any && !wide_allocate(canvas_pixels(), in_linear_light)))
        return allocation_failed("canvas");
    std::printf(" canvas buffer allocated (@%p).\n", static_cast<void*>(canvas));
    if (buffers_bytes(reading) > available || !(image = allocate_zeroed(pixel_buffer_bytes()))
        || (any && !batch_allocate(canvas_pixels(), slots())))
        return allocation_failed("image");
    std::printf(" image buffer allocated (@%p).\n", static_cast<void*>(image));
    return 1;
}

void buffers_release()
{
    batch_release();
    std::free(image);
    wide_release();
    linear_release();
    sums_release();
    std::free(canvas);
    image = canvas = nullptr;
}

#include "quilmar/buffers.h"

#include <cstdio>
#include <cstdlib>

#include "frames/frame_batch.h"
#include "frames/frame_reader.h"
#include "frames/thread_scratch.h"
#include "platform/band_workers.h"
#include "platform/free_memory.h"
#include "quilmar/options.h"
#include "quilmar/result_write.h"
#include "sums/average.h"

enum { PIXEL_BUFFER_BYTES_PER_PIXEL = 4 };

static std::uint64_t pixel_buffer_bytes()
{
    return canvas_pixels() * PIXEL_BUFFER_BYTES_PER_PIXEL;
}

// What buffers_allocate keeps for the frame run, beyond canvas and image.
static struct {
    // The pool size that the buffers were weighed for, which the frame run
    // then starts.
    int pool_threads = 1;
    // The batch's rows and packet buffer, allocated with -any or -png.
    batch_memory batch{};
    // What libspng decodes in: until the buffers are weighed, whatever the
    // system gives; then what they leave of the memory available.
    png_memory png;
} buffers;

const canvas_view* buffers_canvas()
{
    static canvas_view view;
    view = {canvas_tgah.Width, canvas_tgah.Height, canvas, image};
    return &view;
}

static int threads_for_canvas(std::size_t frames)
{
    return frames_threads(bands_choose(canvas_pixels(), canvas_tgah.Height, frames));
}

// The batch of frames decoded whole is there for run-length and PNG frames.
static bool batched(tga_reading reading, bool png)
{
    return reading == TGA_READ_ANY || png;
}

// canvas and what is allocated with it. The sums of L take the place of the
// 16-bit sums, as many bytes, and the alpha sums take as many in either mode,
// as do the sums in 16-bit units, which take the alpha sums' place with PNG
// frames.
static std::uint64_t canvas_bytes(tga_reading reading, bool png)
{
    const std::uint64_t second = png ? sums_pixelBytes(SUMS_WIDE) : reading == TGA_READ_ANY ? sums_pixelBytes(SUMS_ALPHA) : 0;
    return pixel_buffer_bytes() + canvas_pixels() * (sums_pixelBytes(SUMS_BYTES) + second);
}

// The batch's slots are image and canvas alone. PNG frames that are not
// interlaced are decoded band by band into rows of each thread's own and
// run-length frames expanded band by band from their packets, read whole
// into the packet buffer; the slots take the interlaced PNG frames and the
// run-length frames too big for that buffer.
//
// The packet buffer takes as many bytes as two slots would, enough for the
// packets of a batch of one frame a thread at 1080p; beside the PNG frames'
// rows under -png one slot's bytes, so that a run with both kinds of sums in
// use keeps within the memory bound.
static int packet_slots(bool png)
{
    return png ? 1 : 2;
}

// The rows of each thread for PNG frames decoded band by band, and what
// libspng takes to decode one frame on each.
static std::uint64_t stream_bytes(bool png, int threads)
{
    return png ? batch_streamBytes(canvas_tgah.Width, canvas_tgah.Height, frames_bands(threads), threads)
            + png_decoderBytes(canvas_tgah.Width) * std::uint64_t(threads)
               : 0;
}

// Everything: canvas and its sums, then image, the threads' scratch, the
// batch slots and packet buffer and the threads' rows for PNG frames.
static std::uint64_t bytes_for(tga_reading reading, bool png, int threads)
{
    return canvas_bytes(reading, png) + pixel_buffer_bytes() + scratch_bytes(canvas_tgah.Width, threads)
        + (batched(reading, png) ? batch_packetBytes(canvas_pixels(), packet_slots(png), threads) : 0)
        + stream_bytes(png, threads);
}

std::uint64_t buffers_bytes(tga_reading reading, bool png)
{
    return bytes_for(reading, png, threads_for_canvas(BUFFERS_MANY_FRAMES));
}

int buffers_threads()
{
    return buffers.pool_threads;
}

const batch_memory* buffers_batch()
{
    return &buffers.batch;
}

png_memory* buffers_png()
{
    return &buffers.png;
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

int buffers_allocate(std::uint64_t available, tga_reading reading, bool in_linear_light, bool png,
                     std::size_t frames, const output_choice* result)
{
    bool any = reading == TGA_READ_ANY;
    if (canvas_bytes(reading, png) > available || !(canvas = allocate_zeroed(pixel_buffer_bytes()))
        || !average_allocate(buffers_canvas(), in_linear_light, any, png))
        return allocation_failed("canvas");
    std::printf(" canvas buffer allocated (@%p).\n", static_cast<void*>(canvas));
    const int threads = buffers.pool_threads = threads_for_canvas(frames);
    // Only frames with alpha, read under -any or -png, give the result alpha.
    const std::uint64_t writing = result ? result_writeBytes(*result, batched(reading, png),
                                                             arg_bilinear || arg_trilinear || arg_gray, threads)
                                         : 0;
    if (bytes_for(reading, png, threads) + writing > available || !(image = allocate_zeroed(pixel_buffer_bytes()))
        || !scratch_allocate(canvas_tgah.Width, threads)
        || (batched(reading, png)
            && !batch_allocatePackets(&buffers.batch, batch_packetBytes(canvas_pixels(), packet_slots(png), threads)))
        || (png
            && !batch_allocateStreams(&buffers.batch, canvas_tgah.Width, canvas_tgah.Height, frames_bands(threads),
                                      threads)))
        return allocation_failed("image");
    // libspng's decoders take what is left, the part weighed for them
    // included.
    const std::uint64_t weighed = bytes_for(reading, png, threads) - png_decoderBytes(canvas_tgah.Width) * std::uint64_t(threads);
    buffers.png.left.store(png ? available - weighed : 0, std::memory_order_relaxed);
    buffers.batch.png = png ? &buffers.png : nullptr;
    buffers_canvas(); // the sums' view gets image
    std::printf(" image buffer allocated (@%p).\n", static_cast<void*>(image));
    return 1;
}

void buffers_release()
{
    batch_release(&buffers.batch);
    scratch_release();
    std::free(image);
    average_release();
    std::free(canvas);
    image = canvas = nullptr;
    buffers.png.left.store(~std::uint64_t(0), std::memory_order_relaxed);
    buffers.batch.png = nullptr;
}

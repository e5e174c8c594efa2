#include "sums/fault_in.h"

#include <initializer_list>

#include "platform/band_workers.h"
#include "platform/large_pages.h"
#include "tga/tga.h"

void canvas_faultIn(band_job fault_in, void* context)
{
    prefer_large_pages(image, 3 * canvas_pixels());
    prefer_large_pages(canvas, 3 * canvas_pixels());
    // While the frame reader has launched its bands, the pool is theirs.
    if (bands_launched())
        fault_in(0, 1, context);
    else
        bands_run(fault_in, context);
}

void canvas_faultInBuffers(std::size_t at, std::size_t n)
{
    for (byte* buffer : {image, canvas})
        populate_for_writing(buffer + at, n);
}

/*
 * Splits the canvas's 3-byte pixels into bands of whole rows and prepares image and canvas for
 * writing, on the pool when it is free.
 */
#include "quilmar/canvas_rows.h"

#include <initializer_list>

#include "platform/band_workers.h"
#include "platform/large_pages.h"
#include "frames/frame_reader.h"

void canvas_band_bytes(int band, int band_count, std::size_t* at, std::size_t* n)
{
    unsigned y0, y1;
    band_rows(band, band_count, canvas_tgah.Height, &y0, &y1);
    std::size_t row = 3ull * canvas_tgah.Width;
    *at = y0 * row;
    *n = (y1 - y0) * row;
}

void canvas_faultIn(band_job fault_in)
{
    prefer_large_pages(image, 3 * canvas_pixels());
    prefer_large_pages(canvas, 3 * canvas_pixels());
    // The reader's band loops occupy the pool until it stops, so the calling thread does
    // everything as band 0 of 1.
    if (frames_reading())
        fault_in(0, 1, nullptr);
    else
        bands_run(fault_in, nullptr);
}

void canvas_faultInBuffers(std::size_t at, std::size_t n)
{
    for (byte* buffer : {image, canvas})
        populate_for_writing(buffer + at, n);
}

#include "quilmar/canvas_rows.h"

#include "platform/band_workers.h"

void canvas_band_bytes(int band, int band_count, std::size_t* at, std::size_t* n)
{
    unsigned y0, y1;
    band_rows(band, band_count, canvas_tgah.Height, &y0, &y1);
    std::size_t row = 3ull * canvas_tgah.Width;
    *at = y0 * row;
    *n = (y1 - y0) * row;
}

/*
 * Prepares memory ahead of the first writes, spreading the page faults over the bands when their
 * pool is free.
 */
#include "sums/fault_in.h"

#include <initializer_list>

#include "platform/band_workers.h"
#include "platform/large_pages.h"

void canvas_faultIn(const canvas_view& view, band_job fault_in, void* context)
{
    // Comes before the job, since a page's size is chosen when it is first touched.
    prefer_large_pages(view.frame, 3 * view.pixels());
    prefer_large_pages(view.result, 3 * view.pixels());
    // While the frame reader has launched its bands, the pool is theirs.
    if (bands_launched())
        fault_in(0, 1, context);
    else
        bands_run(fault_in, context);
}

void canvas_faultInBuffers(const canvas_view& view, std::size_t at, std::size_t n)
{
    for (byte* buffer : {view.frame, view.result})
        populate_for_writing(buffer + at, n);
}

#include "quilmar/image_load.h"

#include "tga/tga_read.h"

#include "platform/read_at.h"

// One read gets the header and, for small frames, all of the pixels, which
// the frame reader then takes from here.
static byte head[FRAME_CHUNK_BYTES];

image_outcome imageLoad(const char* name, const frame_rows& into, unsigned* number)
{
    std::uint64_t size;
    if (!tga_openRegular(name, &size))
        return IMAGE_SKIPPED;
    image_outcome outcome = IMAGE_SKIPPED;
    std::uint64_t got = read_at(tga, head, size < sizeof head ? size : sizeof head, 0);
    if (!tga_headerFrom(head, got)) {
        outcome = IMAGE_REFUSED;
    } else if (tgah.Width == canvas_tgah.Width && tgah.Height == canvas_tgah.Height) {
        tga_layout layout = tga_layoutOf(&tgah);
        if (tga_holdsPixels(layout, size)) {
            into.begin(into.context, layout);
            *number = frames_submit(tga, layout, head, got);
            tga = -1; // the frame reader closes it
            return IMAGE_READING;
        }
    }
    tga_close();
    return outcome;
}

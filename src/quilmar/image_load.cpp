#include "quilmar/image_load.h"

#include "tga/tga_read.h"

image_outcome imageLoad(const char* name, const frame_rows& into, unsigned* number)
{
    std::uint64_t size;
    if (!tga_openRegular(name, &size))
        return IMAGE_SKIPPED;
    image_outcome outcome = IMAGE_SKIPPED;
    if (!tga_readHeader()) {
        outcome = IMAGE_REFUSED;
    } else if (tgah.Width == canvas_tgah.Width && tgah.Height == canvas_tgah.Height) {
        tga_layout layout = tga_layoutOf(&tgah);
        if (tga_holdsPixels(layout, size)) {
            into.begin(into.context, layout);
            *number = frames_submit(tga, layout);
            tga = -1; // the frame reader closes it
            return IMAGE_READING;
        }
    }
    tga_close();
    return outcome;
}

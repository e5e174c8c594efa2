#include "quilmar/image_load.h"

#include "tga/tga_read.h"

int imageLoad(const char* name, const frame_rows& into)
{
    std::uint64_t size;
    if (!tga_openRegular(name, &size))
        return 0;
    int loaded = 0;
    if (fread_tgaheader(name) && tgah.Width == canvas_tgah.Width && tgah.Height == canvas_tgah.Height) {
        tga_layout layout = tga_layoutOf(&tgah);
        if (tga_holdsPixels(layout, size)) {
            into.begin(into.context, layout);
            loaded = frame_read(tga, layout, image, into);
        }
    }
    tga_close();
    return loaded;
}

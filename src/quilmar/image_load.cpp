#include "quilmar/image_load.h"

#include "platform/read_at.h"
#include "platform/resource_errors.h"
#include "tga/tga_read.h"

image_outcome imageLoad(const char* name, tga_reading reading, image_found* found)
{
    frame_file& file = found->file;
    file = frame_file{-1, 0, tga_header{}, tga_layout{}, found->head, 0};
    found->why = FRAME_TAKEN;
    found->cause = 0;
    image_outcome outcome = IMAGE_SKIPPED;
    std::uint64_t size, got = 0;
    if (!tga_openRegular(name, &size)) {
        found->why = SKIP_UNREADABLE;
        if (resources_lacked(errno)) {
            outcome = IMAGE_UNOPENED;
            found->cause = errno;
        }
    } else if (got = read_at(tga, found->head, size < sizeof found->head ? size : sizeof found->head, 0),
               !tga_headerFrom(found->head, got, reading)) {
        outcome = IMAGE_REFUSED;
        found->why = got < TGA_HEADER_SIZE ? SKIP_SHORT : SKIP_FORMAT;
    } else if (tgah.Width != canvas_tgah.Width || tgah.Height != canvas_tgah.Height) {
        found->why = SKIP_SIZE;
    } else if (file.layout = tga_layoutOf(&tgah, reading), !tga_holdsPixels(file.layout, size)) {
        found->why = SKIP_SHORT;
    } else {
        file.fd = tga;
        file.size = size;
        file.header = tgah;
        file.head_bytes = got;
        tga = -1; // the frame reader closes it
        return IMAGE_ACCEPTED;
    }
    if (tga >= 0)
        tga_close();
    file.layout = tga_layout{};
    return outcome;
}

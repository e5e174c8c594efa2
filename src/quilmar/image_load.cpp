#include "quilmar/image_load.h"

#include "platform/read_at.h"
#include "platform/resource_errors.h"
#include "tga/tga_decode.h"
#include "tga/tga_read.h"

// One read gets the header and, for small frames, all of the pixels, which
// the frame reader then takes from here.
static byte head[FRAME_CHUNK_BYTES];

// The colour maps of the frames being read: a frame's map must stay while
// the reader has it, and the reader holds FRAMES_IN_FLIGHT frames while the
// next one is prepared.
static tga_colorMap maps[FRAMES_IN_FLIGHT + 1];
static unsigned next_map;

frame_skip frame_expandPixels(int fd, std::uint64_t size, const tga_header& h, tga_layout* layout,
                              tga_colorMap* map, byte* block)
{
    if (!tga_holdsPixels(*layout, size))
        return SKIP_SHORT;
    if (layout->decoder->family == TGA_MAPPED) {
        if (!frame_readMap(fd, h, map))
            return SKIP_SHORT;
        layout->map = map;
    }
    return frame_readRuns(fd, *layout, block) ? FRAME_TAKEN : SKIP_SHORT;
}

image_outcome imageLoad(const char* name, const frame_rows& into, unsigned* number, tga_reading reading,
                        image_found* found)
{
    image_found f = {tga_layout{}, FRAME_TAKEN, -1, 0};
    image_outcome outcome = IMAGE_SKIPPED;
    std::uint64_t size, got = 0;
    if (!tga_openRegular(name, &size)) {
        f.why = SKIP_UNREADABLE;
        if (resources_lacked(errno)) {
            outcome = IMAGE_UNOPENED;
            f.cause = errno;
        }
    } else if (got = read_at(tga, head, size < sizeof head ? size : sizeof head, 0),
               !tga_headerFrom(head, got, reading)) {
        outcome = IMAGE_REFUSED;
        f.why = got < TGA_HEADER_SIZE ? SKIP_SHORT : SKIP_FORMAT;
    } else if (tgah.Width != canvas_tgah.Width || tgah.Height != canvas_tgah.Height) {
        f.why = SKIP_SIZE;
    } else if (f.layout = tga_layoutOf(&tgah, reading), !tga_holdsPixels(f.layout, size)) {
        f.why = SKIP_SHORT;
    } else if (f.layout.run_length) {
        outcome = IMAGE_RUN_LENGTH;
        if (found) {
            f.fd = tga;
            tga = -1;
        }
    } else {
        // A colour map that the file does not hold leaves it cut short.
        f.why = SKIP_SHORT;
        tga_colorMap* map = &maps[next_map % (FRAMES_IN_FLIGHT + 1)];
        bool mapped = f.layout.decoder->family == TGA_MAPPED;
        if (!mapped || frame_readMap(tga, tgah, map)) {
            if (mapped) {
                f.layout.map = map;
                next_map++;
            }
            into.begin(into.context, f.layout);
            *number = frames_submit(tga, f.layout, head, got);
            tga = -1; // the frame reader closes it
            if (found)
                *found = {f.layout, FRAME_TAKEN, -1, 0};
            return IMAGE_READING;
        }
    }
    if (tga >= 0)
        tga_close();
    if (found)
        *found = f;
    return outcome;
}

#include "quilmar/image_load.h"

#include <cerrno>
#include <unistd.h>

#include "platform/open_regular.h"
#include "platform/read_at.h"
#include "platform/resource_errors.h"
#include "quilmar/buffers.h"
#include "png/png_frame.h"
#include "tga/tga_decode.h"
#include "tga/tga_read.h"

namespace {

// A frame that does not fit in the head gets its header and identification
// field alone from the first read: its rows are read by the bands that add
// them, where a head of pixels would be copied into the frame buffer once
// more, by the calling thread, for rows that are often another band's.
// A build with small chunks has a head of less than that.
constexpr std::uint64_t LARGE_FRAME_HEAD = FRAME_CHUNK_BYTES < 4096 ? std::uint64_t(FRAME_CHUNK_BYTES) : 4096;
static_assert(LARGE_FRAME_HEAD >= TGA_HEADER_SIZE + 255 && LARGE_FRAME_HEAD <= std::uint64_t(FRAME_CHUNK_BYTES));

// A PNG frame decoded is stored as png_frame.h says: top row first, rows of
// canvas pixels of 32 bits, read as a TGA 2/32 frame's rows are, of 24 bits
// without alpha, read as a TGA 2/24 frame's, or of 16-bit samples, 4 a pixel
// or 3 (rgb16).
frame_layout png_layout(const png_probe& p)
{
    tga_header stored = {};
    stored.ImageTypeCode = TGA_TRUE_COLOUR;
    const bool bgr = !p.alpha && !p.samples16;
    stored.ImagePixelSize = bgr ? 24 : 32;
    stored.Width = word(p.width);
    stored.Height = word(p.height);
    stored.ImageDescriptorByte = bgr ? TGA_TOP_FIRST : TGA_TOP_FIRST | 8;
    frame_layout l = frame_layoutOf(tga_layoutOf(&stored, TGA_READ_ANY));
    l.pixel_offset = 0;
    l.row_bytes = png_rowBytes(p.width, p.samples16, p.alpha, p.rgb16);
    l.pixel_bytes = l.row_bytes * p.height;
    l.alpha = p.alpha;
    l.png = true;
    l.samples16 = p.samples16;
    l.rgb16 = p.rgb16;
    l.interlaced = p.interlaced;
    return l;
}

// The outcome for a frame whose file cannot be opened: skipped as
// unreadable, or, for want of descriptors or memory, unopened, with its cause.
image_outcome open_failed(image_found* found)
{
    found->why = SKIP_UNREADABLE;
    if (!resources_lacked(errno))
        return IMAGE_SKIPPED;
    found->cause = errno;
    return IMAGE_UNOPENED;
}

image_outcome png_load(const char* name, image_found* found)
{
    frame_file& file = found->file;
    std::uint64_t size;
    const int fd = open_regular(name, &size, &file.opened);
    if (fd < 0)
        return open_failed(found);
    const png_probe probe = png_probeFile(fd, size, buffers_png());
    image_outcome outcome = IMAGE_SKIPPED;
    if (probe.no_memory) {
        outcome = IMAGE_UNOPENED;
        found->why = SKIP_UNREADABLE;
        found->cause = ENOMEM;
    } else if (probe.refusal) {
        outcome = IMAGE_REFUSED;
        found->why = SKIP_FORMAT;
        found->png_refusal = probe.refusal;
    } else if (probe.width != canvas_tgah.Width || probe.height != canvas_tgah.Height) {
        found->why = SKIP_SIZE;
    } else {
        file.fd = fd; // the frame reader closes it
        file.size = size;
        file.header.Width = word(probe.width);
        file.header.Height = word(probe.height);
        file.layout = png_layout(probe);
        return IMAGE_ACCEPTED;
    }
    close(fd);
    return outcome;
}

} // namespace

int png_canvasWidthHeight(const char* name)
{
    std::uint64_t size;
    const int fd = open_regular(name, &size);
    if (fd < 0)
        return 0;
    const png_probe probe = png_probeFile(fd, size, buffers_png());
    close(fd);
    if (probe.no_memory) {
        errno = ENOMEM;
        return 0;
    }
    const bool fits = !probe.refusal;
    canvas_tgah.Width = word(fits ? probe.width : 0);
    canvas_tgah.Height = word(fits ? probe.height : 0);
    return 1;
}

image_outcome imageLoad(const char* name, tga_reading reading, image_found* found)
{
    frame_file& file = found->file;
    file = frame_file{-1, 0, tga_header{}, frame_layout{}, found->head, 0, file_version{}};
    found->why = FRAME_TAKEN;
    found->cause = 0;
    found->png_refusal = nullptr;
    if (png_named(name))
        return png_load(name, found);
    image_outcome outcome = IMAGE_SKIPPED;
    std::uint64_t size, got = 0;
    if (!tga_openRegular(name, &size, &file.opened)) {
        outcome = open_failed(found);
    } else if (got = read_at(tga, found->head, size <= sizeof found->head ? size : LARGE_FRAME_HEAD, 0),
               !tga_headerFrom(found->head, got, reading)) {
        outcome = IMAGE_REFUSED;
        found->why = got < TGA_HEADER_SIZE ? SKIP_SHORT : SKIP_FORMAT;
    } else if (tgah.Width != canvas_tgah.Width || tgah.Height != canvas_tgah.Height) {
        found->why = SKIP_SIZE;
    } else if (file.layout = frame_layoutOf(tga_layoutOf(&tgah, reading)), !tga_holdsPixels(file.layout, size)) {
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
    file.layout = frame_layout{};
    return outcome;
}

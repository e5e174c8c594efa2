/*
 * Converts between the raw header bytes and tga_header, and works out from a header where a
 * frame's pixels lie. tga_layoutOf joins the header's fields with the decoder that tga_kindOf
 * picks, and tga_holdsPixels then weighs that layout against a file size. The globals are state
 * shared with the reading and describing code.
 */
#include "tga/tga.h"

#include <cstring>

#include "tga/tga_decode.h"

tga_header tgah;
byte tgaheader[TGA_HEADER_SIZE];
char CIF[256];
tga_header canvas_tgah;
byte* canvas;
byte* image;

std::uint64_t canvas_pixels()
{
    return std::uint64_t(canvas_tgah.Width) * canvas_tgah.Height;
}

// Alpha is a separate plane behind 3 bytes per pixel: at 640 x 480 it starts 921600 bytes in. The
// address follows canvas_tgah, so the canvas size must be set first.
byte* canvas_alpha()
{
    return canvas + 3 * canvas_pixels();
}

static word word_at(const byte* raw, int offset)
{
    return word(raw[offset + 1] * 256 + raw[offset]);
}

static void put_word(byte* raw, int offset, word value)
{
    raw[offset] = byte(value & 0xFF);
    raw[offset + 1] = byte(value >> 8);
}

void tga_unpackHeader(const byte raw[TGA_HEADER_SIZE], tga_header* h)
{
    h->CharacterIdentificationField = raw[0];
    h->ColorMapType = raw[1];
    h->ImageTypeCode = raw[2];
    h->ColorMapOrigin = word_at(raw, 3);
    h->ColorMapLength = word_at(raw, 5);
    h->ColorMapEntrySize = raw[7];
    h->XOrigin = word_at(raw, 8);
    h->YOrigin = word_at(raw, 10);
    h->Width = word_at(raw, 12);
    h->Height = word_at(raw, 14);
    h->ImagePixelSize = raw[16];
    h->ImageDescriptorByte = raw[17];
}

int tga_headerAcceptable(const tga_header* h, tga_reading reading)
{
    return tga_decoderOf(h, reading) != nullptr;
}

void tga_outputHeader(byte raw[TGA_HEADER_SIZE], word width, word height, bool with_alpha)
{
    std::memset(raw, 0, TGA_HEADER_SIZE);
    raw[2] = 2;
    raw[7] = 24;
    put_word(raw, 12, width);
    put_word(raw, 14, height);
    raw[16] = with_alpha ? 32 : 24;
    raw[17] = with_alpha ? TGA_TOP_FIRST | 8 : TGA_TOP_FIRST;
}

tga_layout tga_layoutOf(const tga_header* h, tga_reading reading)
{
    tga_layout l;
    std::uint64_t map_bytes = 0;
    // Entry bits round up to whole bytes, so 256 entries of 15 bits take 512. The whole map
    // counts, even entries that 8-bit indices cannot reach, because the pixels start after all of
    // it.
    if (h->ColorMapType == 1)
        map_bytes = std::uint64_t(h->ColorMapLength) * ((h->ColorMapEntrySize + 7u) / 8u);
    tga_kind kind = tga_kindOf(h, reading);
    l.decoder = kind.decoder;
    l.run_length = kind.run_length;
    l.alpha = kind.alpha;
    l.map = nullptr;
    // A refused header has no decoder; its row_bytes and pixel_bytes then come out as 0.
    unsigned stored_bits = l.decoder ? l.decoder->stored_bits : 0;
    l.pixel_offset = TGA_HEADER_SIZE + std::uint64_t(h->CharacterIdentificationField) + map_bytes;
    l.width = h->Width;
    l.height = h->Height;
    l.row_bytes = (std::uint64_t(stored_bits) * h->Width + 7) / 8;
    l.pixel_bytes = l.row_bytes * h->Height;
    l.top_first = (h->ImageDescriptorByte & TGA_TOP_FIRST) != 0;
    l.right_to_left = (h->ImageDescriptorByte & TGA_RIGHT_TO_LEFT) != 0;
    return l;
}

int tga_holdsPixels(const tga_layout& l, std::uint64_t file_size)
{
    if (!l.run_length)
        return file_size >= l.pixel_offset + l.pixel_bytes;
    // Run-length size is known only as a lower bound: a packet covers at most 128 pixels and takes
    // at least a header byte and one stored pixel. 640 x 480 at 24 bits needs 2400 packets, so
    // 9600 bytes.
    const std::uint64_t packets = (std::uint64_t(l.width) * l.height + 127) / 128;
    return file_size >= l.pixel_offset + packets * (1 + l.decoder->stored_bytes);
}

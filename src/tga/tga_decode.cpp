/*
 * Classifies a header and turns stored rows into canvas pixels, both by way of one constant table.
 * tga_kindOf splits the type code into family and run-length bit, finds the table row for family
 * and pixel size, and for a colour-mapped header finds a second row telling how the map's entries
 * are stored. tga_decodeRow later runs the unpacker that the layout carries and mirrors the row if
 * needed.
 */
#include "tga/tga_decode.h"

#include "tga/tga_pixels.h"

// One row per kind of stored pixel that quilmar reads.
static const tga_decoder decoders[] = {
    // family        bits bytes bits unpacker          alpha  plain  default
    {TGA_TRUE_COLOUR, 24, 3, 24, tga_unpackBgr24,     false, true,  true},
    {TGA_TRUE_COLOUR, 32, 4, 32, tga_unpackBgra32,    true,  false, false},
    {TGA_TRUE_COLOUR, 16, 2, 16, tga_unpackBgr555,    false, false, false},
    {TGA_TRUE_COLOUR, 15, 2, 16, tga_unpackBgr555,    false, false, false},
    {TGA_GREY,         8, 1,  8, tga_unpackGrey8,     false, false, false},
    {TGA_GREY,        16, 2, 16, tga_unpackGreyAlpha, true,  false, false},
    {TGA_GREY,         1, 0,  1, tga_unpackGrey1,     false, false, false},
    {TGA_MAPPED,       8, 1,  8, tga_unpackIndex8,    false, false, false},
};

static const tga_decoder* find_decoder(unsigned family, unsigned pixel_size)
{
    for (const tga_decoder& d : decoders)
        if (d.family == family && d.pixel_size == pixel_size)
            return &d;
    return nullptr;
}

tga_kind tga_kindOf(const tga_header* h, tga_reading reading)
{
    // Every refusal returns this value rather than k, so a run_length or alpha already set in k
    // never goes out without a decoder.
    tga_kind refused = {nullptr, false, false, nullptr};
    tga_kind k = refused;
    k.run_length = (h->ImageTypeCode & TGA_RUN_LENGTH) != 0;
    // Type 10 gives family 2 and type 9 gives family 1, so raw and run-length forms share a table
    // row.
    unsigned family = h->ImageTypeCode & ~unsigned(TGA_RUN_LENGTH);
    if (family != TGA_MAPPED && family != TGA_TRUE_COLOUR && family != TGA_GREY)
        return refused;
    k.decoder = find_decoder(family, h->ImagePixelSize);
    if (!k.decoder)
        return refused;
    if (reading == TGA_READ_DEFAULT && (k.run_length || !k.decoder->by_default))
        return refused;
    // Run-length packets hold whole stored pixels.
    if (k.run_length && k.decoder->stored_bytes == 0)
        return refused;
    k.alpha = k.decoder->alpha;
    if (family == TGA_MAPPED) {
        // The entries are stored as true-colour pixels of their size are.
        k.map_entries = find_decoder(TGA_TRUE_COLOUR, h->ColorMapEntrySize);
        if (h->ColorMapType != 1 || !k.map_entries)
            return refused;
        // The index row itself has alpha false; 32-bit map entries turn it on here.
        k.alpha = k.map_entries->alpha;
    }
    return k;
}

const tga_decoder* tga_decoderOf(const tga_header* h, tga_reading reading)
{
    return tga_kindOf(h, reading).decoder;
}

int tga_decodeRow(const tga_layout& l, const byte* stored, byte* out)
{
    if (!l.decoder->unpack(stored, l.width, out, l.map))
        return 0;
    // Swaps whole pixels from both ends inwards: at width 3, pixels 0 and 2 change places and 1
    // stays. The width test also keeps width 0 from wrapping the offset below.
    if (l.right_to_left && l.width > 1) {
        byte* left = out;
        byte* right = out + TGA_CANVAS_PIXEL_BYTES * (std::size_t(l.width) - 1);
        for (; left < right; left += TGA_CANVAS_PIXEL_BYTES, right -= TGA_CANVAS_PIXEL_BYTES)
            for (int c = 0; c < TGA_CANVAS_PIXEL_BYTES; c++) {
                byte t = left[c];
                left[c] = right[c];
                right[c] = t;
            }
    }
    return 1;
}

/*
 * Counts what became of each listed frame and words the counts as closing lines on standard
 * output. A tally starts zeroed, takes one call per frame, and is then only read by the print
 * functions, which print nothing when they have nothing to tell. The PNG count comes from the
 * caller, not the tally.
 */
#include "quilmar/run_summary.h"

#include <cstdio>

#include "tga/tga_decode.h"

run_tally tally_start()
{
    run_tally t = {};
    return t;
}

void tally_frame(run_tally* t, frame_skip skip, const tga_header* h, tga_reading reading)
{
    t->listed++;
    if (skip == FRAME_TAKEN)
        t->averaged++;
    else
        t->skipped[skip]++;
    // A frame of another size would stay out under -any too, so only format refusals at the canvas
    // size go on. The null test must precede the reads of h.
    if (skip != SKIP_FORMAT || reading != TGA_READ_DEFAULT || !h || h->Width != canvas_tgah.Width
        || h->Height != canvas_tgah.Height)
        return;
    tga_kind k = tga_kindOf(h, TGA_READ_ANY);
    if (!k.decoder)
        return;
    // One frame may set several flags, so the flags describe the refused frames together, not each
    // of them.
    t->any_would++;
    t->run_length |= k.run_length;
    t->alpha |= k.alpha;
    t->mapped |= k.decoder->family == TGA_MAPPED;
    t->grey |= k.decoder->family == TGA_GREY;
    t->sixteen_bit |= k.decoder->family == TGA_TRUE_COLOUR && k.decoder->stored_bytes == 2;
}

// "a", "a or b", "a, b or c".
static void print_either(const char* const* words, int n)
{
    // The first word is tested before the last: a lone word is both, and must get no " or ".
    for (int i = 0; i < n; i++)
        std::printf("%s%s", i == 0 ? "" : i + 1 == n ? " or " : ", ", words[i]);
}

void tally_printSkippedLine(const run_tally& t)
{
    if (t.averaged == t.listed)
        return;
    struct reason {
        frame_skip skip;
        const char* words;
    };
    static const reason reasons[] = {
        {SKIP_SIZE, "of another size"},
        {SKIP_FORMAT, "of another format"},
        {SKIP_SHORT, "cut short"},
        {SKIP_COLOUR, "with colours outside their map"},
        {SKIP_CHANGED, "changed while read"},
        {SKIP_UNREADABLE, "unreadable"},
    };
    std::printf("%d of %d %s averaged; skipped:", t.averaged, t.listed, t.listed == 1 ? "frame" : "frames");
    // Changes once a reason is printed, not once one is passed over, so leading zero counts leave
    // no stray comma.
    const char* separator = " ";
    for (const reason& r : reasons)
        if (t.skipped[r.skip] > 0) {
            std::printf("%s%d %s", separator, t.skipped[r.skip], r.words);
            separator = ", ";
        }
    std::printf(".\n");
}

void tally_printAnyLine(const run_tally& t)
{
    if (t.any_would == 0)
        return;
    bool one = t.any_would == 1;
    const char* kinds[4];
    int n = 0;
    if (t.run_length)
        kinds[n++] = "run-length encoded";
    if (t.mapped)
        kinds[n++] = "colour-mapped";
    if (t.grey)
        kinds[n++] = "grey";
    if (t.sixteen_bit)
        kinds[n++] = "16-bit";
    std::printf("%d %s", t.any_would, one ? "frame " : "frames ");
    if (n > 0) {
        std::printf("%s", one ? "is " : "are ");
        print_either(kinds, n);
    }
    // Kept out of kinds because it takes another verb: "is grey or has alpha".
    if (t.alpha)
        std::printf("%s%s", n == 0 ? "" : " or ", one ? "has alpha" : "have alpha");
    std::printf(": quilmar -any averages %s.\n", one ? "it" : "them");
}

void tally_printPngLine(std::size_t png_files)
{
    if (png_files == 0)
        return;
    if (png_files == 1)
        std::printf("1 file is PNG: quilmar -png averages it.\n");
    else
        std::printf("%zu files are PNG: quilmar -png averages them.\n", png_files);
}

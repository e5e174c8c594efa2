#include "quilmar/run_summary.h"

#include <vector>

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
    if (skip != SKIP_FORMAT || reading != TGA_READ_DEFAULT || !h || h->Width != canvas_tgah.Width
        || h->Height != canvas_tgah.Height)
        return;
    tga_kind k = tga_kindOf(h, TGA_READ_ANY);
    if (!k.decoder)
        return;
    t->any_would++;
    t->run_length |= k.run_length;
    t->alpha |= k.alpha;
    t->mapped |= k.decoder->family == TGA_MAPPED;
    t->grey |= k.decoder->family == TGA_GREY;
    t->sixteen_bit |= k.decoder->family == TGA_TRUE_COLOUR && k.decoder->stored_bytes == 2;
}

// "a", "a or b", "a, b or c".
static std::string either(const std::vector<std::string>& words)
{
    std::string out;
    for (std::size_t i = 0; i < words.size(); i++)
        out += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    return out;
}

std::string tally_skippedLine(const run_tally& t)
{
    if (t.averaged == t.listed)
        return "";
    struct reason {
        frame_skip skip;
        const char* words;
    };
    static const reason reasons[] = {
        {SKIP_SIZE, "of another size"},
        {SKIP_FORMAT, "of another format"},
        {SKIP_SHORT, "cut short"},
        {SKIP_COLOUR, "with colours outside their map"},
        {SKIP_UNREADABLE, "unreadable"},
    };
    std::string line = std::to_string(t.averaged) + " of " + std::to_string(t.listed)
        + (t.listed == 1 ? " frame" : " frames") + " averaged; skipped:";
    const char* separator = " ";
    for (const reason& r : reasons)
        if (t.skipped[r.skip] > 0) {
            line += separator + std::to_string(t.skipped[r.skip]) + " " + r.words;
            separator = ", ";
        }
    return line + ".\n";
}

std::string tally_anyLine(const run_tally& t)
{
    if (t.any_would == 0)
        return "";
    bool one = t.any_would == 1;
    std::vector<std::string> kinds;
    if (t.run_length)
        kinds.push_back("run-length encoded");
    if (t.mapped)
        kinds.push_back("colour-mapped");
    if (t.grey)
        kinds.push_back("grey");
    if (t.sixteen_bit)
        kinds.push_back("16-bit");
    std::string what;
    if (!kinds.empty())
        what = std::string(one ? "is " : "are ") + either(kinds);
    if (t.alpha)
        what += std::string(kinds.empty() ? "" : " or ") + (one ? "has alpha" : "have alpha");
    return std::to_string(t.any_would) + (one ? " frame " : " frames ") + what + ": quilmar -any averages "
        + (one ? "it" : "them") + ".\n";
}

/*
 * Decides the result's format and bits a sample from the parsed options, or prints why the
 * combination is refused. output_choose tests in order the name's extension, whether this build
 * can write that format, the depth and then the filters, and stops at the first refusal, so at
 * most one message appears. *choice is written only once all of these pass.
 */
#include "quilmar/output_choice.h"

#include <cstdio>
#include <cstring>

#include "tga/tga_info.h"

namespace {

// The depths a format takes, the first its default; none for .tga.
struct depths {
    int first, second;
};

// The order within each pair matters: output_choose takes the first as default and matches the
// typed depth against the pair by position.
depths depths_of(result_format f)
{
    switch (f) {
    case RESULT_PNG:
        return {8, 16};
    case RESULT_EXR:
        return {16, 32};
    default:
        return {0, 0};
    }
}

// Returns 0 in every case, so that output_choose can print the refusal and return its own failure
// value in one statement.
int refuse_depth(const char* given, const char* path, result_format f)
{
    // read_options stores "" for a "-depth" with nothing after it; the message then reads "-depth
    // without a number".
    const char* depth = given[0] != '\0' ? given : "without a number";
    if (path == nullptr)
        std::printf("-depth %s: it needs -o NAME.png (8 or 16) or -o NAME.exr (16 or 32).\n", depth);
    else if (f == RESULT_TGA)
        std::printf("-depth %s: %s holds 8 bits a sample; -depth is for .png (8 or 16) and .exr (16 or 32).\n",
                    depth, tga_printableName(path));
    else if (f == RESULT_PNG)
        std::printf("-depth %s: %s takes -depth 8 or 16.\n", depth, tga_printableName(path));
    else
        std::printf("-depth %s: %s takes -depth 16 (half) or 32 (float).\n", depth, tga_printableName(path));
    return 0;
}

} // namespace

int output_choose(const options& o, bool filters, output_choice* choice)
{
    const result_format f = o.output ? result_formatOf(o.output) : RESULT_TGA;
    if (f == RESULT_UNKNOWN) {
        std::printf("-o %s: quilmar writes .tga, .png or .exr files.\n", tga_printableName(o.output));
        return 0;
    }
    if (!result_formatBuilt(f)) {
        std::printf(f == RESULT_PNG ? "-o %s needs quilmar built with libspng: this build writes no PNG files.\n"
                                    : "-o %s needs quilmar built with OpenEXR: this build writes no EXR files.\n",
                    tga_printableName(o.output));
        return 0;
    }
    const depths d = depths_of(f);
    // depths_of gives 0 for .tga, so its fixed 8 bits are supplied here.
    int depth = f == RESULT_TGA ? 8 : d.first;
    if (o.depth) {
        if (o.output == nullptr || f == RESULT_TGA)
            return refuse_depth(o.depth, o.output, f);
        // The text is compared, not parsed as a number, so "08" or "16x" is refused.
        if (std::strcmp(o.depth, f == RESULT_PNG ? "8" : "16") == 0)
            depth = d.first;
        else if (std::strcmp(o.depth, f == RESULT_PNG ? "16" : "32") == 0)
            depth = d.second;
        else
            return refuse_depth(o.depth, o.output, f);
    }
    // Comes after the depth check, so an .exr with both a bad depth and a filter is refused for
    // its depth.
    if (f == RESULT_EXR && filters) {
        std::printf("-bf, -tf and -gray work on bytes: %s holds linear light and takes none of them.\n",
                    tga_printableName(o.output));
        return 0;
    }
    *choice = {f, depth};
    return 1;
}

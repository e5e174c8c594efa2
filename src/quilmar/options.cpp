/*
 * Turns the command line into an options record and a set of global flags, and prints the help
 * text. read_options walks the arguments once, left to right: switches set a global to 1, while
 * options with a value keep a pointer into argv, so argv must outlive the returned record. It
 * reports nothing itself; missing values are encoded in the record for the caller to judge.
 */
#include "quilmar/options.h"

#include <cstdio>
#include <cstring>

// Static storage starts these flags at 0. read_options writes nothing but 1 to them, so a second
// call would keep what the first one set.
int arg_bilinear;
int arg_trilinear;
int arg_gray;
int arg_any;
int arg_linear;
int arg_png;

options read_options(int argc, const char* const* argv)
{
    options o;
    o.help = 0;
    // Starts true for a non-empty command line and is cleared by a recognised option other than
    // "-?". Thus "quilmar foo" and "quilmar -?" leave it 1, while "quilmar foo -bf" ends with 0.
    o.munged = argc > 1;
    o.output = nullptr;
    o.output_missing = 0;
    o.depth = nullptr;
    o.group = nullptr;
    o.shutter = nullptr;
    o.window = nullptr;
    for (int n = 1; n < argc; n++) {
        if (std::strcmp(argv[n], "-?") == 0) {
            o.help = 1;
        } else if (std::strcmp(argv[n], "-bf") == 0) {
            arg_bilinear = 1;
            o.munged = 0;
        } else if (std::strcmp(argv[n], "-tf") == 0) {
            arg_trilinear = 1;
            o.munged = 0;
        } else if (std::strcmp(argv[n], "-gray") == 0) {
            arg_gray = 1;
            o.munged = 0;
        } else if (std::strcmp(argv[n], "-any") == 0) {
            arg_any = 1;
            o.munged = 0;
        } else if (std::strcmp(argv[n], "-linear") == 0) {
            arg_linear = 1;
            o.munged = 0;
        } else if (std::strcmp(argv[n], "-png") == 0) {
            arg_png = 1;
            o.munged = 0;
        } else if (std::strcmp(argv[n], "-o") == 0) {
            o.munged = 0;
            n++;
            // With "-o" last, n has reached argc, so the bound is tested before argv[n] is read.
            // For argc 2 and "-o" at 1, n becomes 2, output stays nullptr and output_missing
            // becomes 1; the loop's own n++ then ends the scan.
            o.output = n < argc && argv[n][0] != '\0' ? argv[n] : nullptr;
            // Worked out afresh at each "-o", so a later one with a name cancels an earlier empty
            // one.
            o.output_missing = o.output == nullptr;
        } else if (std::strcmp(argv[n], "-depth") == 0) {
            o.munged = 0;
            n++;
            // An empty string, unlike nullptr, records that the option was given but had no value
            // after it.
            o.depth = n < argc ? argv[n] : "";
        } else if (std::strcmp(argv[n], "-group") == 0 || std::strcmp(argv[n], "-shutter") == 0
                   || std::strcmp(argv[n], "-window") == 0) {
            // The strcmp tests have already fixed the whole word, so its first letter after the
            // dash is enough to pick the field.
            const char** value = argv[n][1] == 'g' ? &o.group : argv[n][1] == 's' ? &o.shutter : &o.window;
            o.munged = 0;
            n++;
            *value = n < argc ? argv[n] : "";
        }
    }
    return o;
}

// Each text is itself the printf format, so a percent sign added to one must be doubled.
void helpme()
{
    std::printf("This app averages all same size TGA files in a folder to produce a motion blur effect.\n\n");
    std::printf("The syntax of this command is:\n\n");
    std::printf("quilmar [-?] [-bf] [-tf] [-gray]\n\n");
    std::printf("\n");
    // The credit block keeps its four lines.
    std::printf("  -bf -tf  soften the average with the 4- or the 8-neighbour filter; -gray  turn it grey\n");
    std::printf("  -any     also average run-length encoded, grey, colour-mapped, 16- and 32-bit frames\n");
    std::printf("  -linear  average the light of the frames, not their sRGB-encoded bytes\n");
    std::printf("  -png     also average the PNG frames, of every kind, 16-bit ones from all 16 bits\n");
    std::printf("  -o PATH  write the result to PATH, a .tga, .png or .exr file, not to quilmar.tga\n");
    std::printf("  -depth   bits a sample: 8 or 16 for .png, 16 (half) or 32 (float) for .exr\n");
    std::printf("  -group N average each N frames into one output, named by -o PATTERN: -o blur/####.tga\n");
    std::printf("  -shutter DEG of 360 (with -group): average only the middle of each group, 180 half\n");
    std::printf("  -window N each frame's output the mean of the N around it: -window 3 -o blur/####.tga\n");
    std::printf("\n");
    std::printf("QUILMAR by Tervaldo.\n");
    std::printf("Free to use for any rendering work.\n");
    std::printf("\n");
    std::printf("Report problems with the project's issue tracker.\n");
}

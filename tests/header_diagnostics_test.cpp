// End to end: how rejected headers are described, in the probe and in the
// frame run.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture/frame_log.h"
#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"

namespace {

tga_frame_fields good_frame(unsigned w, unsigned h)
{
    tga_frame_fields s;
    s.width = w;
    s.height = h;
    s.pixels.resize(3u * w * h);
    for (std::size_t i = 0; i < s.pixels.size(); i++)
        s.pixels[i] = std::uint8_t(i * 29 + 3);
    return s;
}

bytes header_bytes(std::initializer_list<int> values)
{
    bytes out;
    for (int v : values)
        out.push_back(std::uint8_t(v));
    return out;
}

// The dump of good_frame(2, 2)'s header: what follows its " ERROR file" line.
const std::string reference_dump =
    "  CharacterIdentificationField 0\n"
    "  ColorMapType 0\n"
    "  ImageTypeCode 2\n"
    "  ColorMapOrigin 0\n"
    "  ColorMapLength 0\n"
    "  ColorMapEntrySize 0\n"
    "  XOrigin 0\n"
    "  YOrigin 0\n"
    "  Width 2\n"
    "  Height 2\n"
    "  ImagePixelSize 24\n"
    "  ImageDescriptorByte 32\n"
    "   upper left origin\n";

// The dump is made of blocks: a field's line with the lines indented under
// it (its mark, the origin). A block's field is what comes before its value.
std::string field_of(const std::string& block)
{
    return block.substr(0, block.find_first_of(" :", 2) + 1);
}

// The reference dump with some fields' blocks replaced: each change is a
// field's line with the lines under it, in place of the reference's block of
// that field. A field the reference has no line for (the identification
// text) comes last.
std::string dump_with(const std::vector<std::string>& changes)
{
    std::vector<std::string> blocks;
    for (std::size_t at = 0; at < reference_dump.size();) {
        std::size_t end = reference_dump.find('\n', at) + 1;
        std::string line = reference_dump.substr(at, end - at);
        if (line.compare(0, 3, "   ") == 0)
            blocks.back() += line;
        else
            blocks.push_back(line);
        at = end;
    }
    for (const std::string& change : changes) {
        auto same = std::find_if(blocks.begin(), blocks.end(),
                                 [&](const std::string& b) { return field_of(b) == field_of(change); });
        if (same != blocks.end())
            *same = change;
        else
            blocks.push_back(change);
    }
    std::string out;
    for (const std::string& b : blocks)
        out += b;
    return out;
}

const std::string default_type_mark = "   **must be type 2 - unmapped RGB\n";
const std::string default_size_mark = "   **must be 24 - 24 bit RGB\n";
const std::string bottom_up = "  ImageDescriptorByte 0\n   lower left origin\n";
const std::string other_format = "1 of 2 frames averaged; skipped: 1 of another format.\n";
const std::string cut_short = "1 of 2 frames averaged; skipped: 1 cut short.\n";

// Control bytes, escape sequences and bytes from 0x7F on are shown as \xHH,
// a backslash is doubled; the text ends at its first NUL.
const char hostile[] = "\x1b]0;owned\x07 \x1b[2J\tok\\\x7f\xff\0after";

bytes good_frame_with(void (*change)(tga_frame_fields&))
{
    tga_frame_fields s = good_frame(2, 2);
    change(s);
    return tga_file(s);
}

bytes first_bytes(bytes file, std::size_t n)
{
    file.resize(n);
    return file;
}

struct rejected_case {
    const char* what;
    bytes file;                       // the rejected frame's bytes
    std::vector<std::string> changed; // its dump's blocks that are not the reference's
    std::string closing;              // the lines after the run's last line, with a good frame before it
};

std::vector<rejected_case> rejected_cases()
{
    return {
        {"run-length encoded", good_frame_with([](tga_frame_fields& s) { s.type = 10; }),
         {"  ImageTypeCode 10\n" + default_type_mark},
         "1 frame is run-length encoded: quilmar -any averages it.\n" + other_format},
        {"32 bits per pixel", good_frame_with([](tga_frame_fields& s) {
             s.pixel_size = 32;
             s.descriptor = 40;
         }),
         {"  ImagePixelSize 32\n" + default_size_mark, "  ImageDescriptorByte 40\n   lower left origin\n"},
         "1 frame has alpha: quilmar -any averages it.\n" + other_format},
        // Colour-mapped, both faults; every field distinct, words low byte first.
        {"both faults",
         header_bytes({0, 1, 1, 0x34, 0x12, 0x00, 0x01, 24, 0xFF, 0xFF, 0x10, 0x80, 0x80, 0x07, 0xE0, 0x01, 8, 0}),
         {"  ColorMapType 1\n", "  ImageTypeCode 1\n" + default_type_mark, "  ColorMapOrigin 4660\n",
          "  ColorMapLength 256\n", "  ColorMapEntrySize 24\n", "  XOrigin 65535\n", "  YOrigin 32784\n",
          "  Width 1920\n", "  Height 480\n", "  ImagePixelSize 8\n" + default_size_mark, bottom_up},
         other_format},
        // Shorter than a header: the bytes it lacks read as 0, not as what the
        // frame before left.
        {"10 bytes", header_bytes({0, 0, 2, 1, 0, 2, 0, 16, 5, 0}),
         {"  ColorMapOrigin 1\n", "  ColorMapLength 2\n", "  ColorMapEntrySize 16\n", "  XOrigin 5\n",
          "  Width 0\n", "  Height 0\n", "  ImagePixelSize 0\n" + default_size_mark, bottom_up},
         cut_short},
        // Type and pixel size both right, only the length is wrong: no "**must".
        {"17 bytes", first_bytes(tga_file(good_frame(2, 2)), 17), {bottom_up}, cut_short},
        {"5-byte identification", good_frame_with([](tga_frame_fields& s) {
             s.type = 10;
             s.id = "Hello";
         }),
         {"  CharacterIdentificationField 5\n", "  ImageTypeCode 10\n" + default_type_mark,
          "  CharacterIdentificationField:\n   'Hello'\n"},
         "1 frame is run-length encoded: quilmar -any averages it.\n" + other_format},
        {"escape bytes in the identification", good_frame_with([](tga_frame_fields& s) {
             s.type = 10;
             s.id.assign(hostile, sizeof hostile - 1);
             s.pixel_size = 16;
         }),
         {"  CharacterIdentificationField 27\n", "  ImageTypeCode 10\n" + default_type_mark,
          "  ImagePixelSize 16\n" + default_size_mark,
          "  CharacterIdentificationField:\n   '\\x1B]0;owned\\x07 \\x1B[2J\\x09ok\\\\\\x7F\\xFF'\n"},
         "1 frame is run-length encoded or 16-bit: quilmar -any averages it.\n" + other_format},
    };
}

// The rejected frame comes second, after a good frame that fixes the canvas:
// its dump follows its log prefix on the same line, and its skip line and
// running weight follow the dump.
TEST(HeaderDiagnostics, RejectedFrameIsDescribedInTheFrameRun)
{
    tga_frame_fields good = good_frame(2, 2);
    for (const rejected_case& c : rejected_cases()) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        write_file(dir.file("frame1.tga"), tga_file(good));
        write_file(dir.file("frame2.tga"), c.file);
        run_result r = run_quilmar(dir.path);
        EXPECT_EQ(r.status, 0);
        const std::string dump = " ERROR file frame2.tga\n" + dump_with(c.changed);
        EXPECT_EQ(after_banner(r.out), preamble(2, 2) +
                  frame_log::lines({{"frame1.tga", true}, {"frame2.tga", false, dump}}) + frame_log::created +
                  c.closing);
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(2, 2, good.pixels));
    }
}

// A rejected first file is described by the probe too, and its size is still
// the canvas size: the 3 x 2 frame is averaged, the 2 x 2 one skipped without
// a description.
TEST(HeaderDiagnostics, RejectedFirstFileIsDescribedByTheProbeAndSetsTheSize)
{
    scratch_dir dir;
    tga_frame_fields rle = good_frame(3, 2);
    rle.type = 10;
    rle.id = "v1";
    tga_frame_fields other = good_frame(2, 2), good = good_frame(3, 2);
    write_file(dir.file("a.tga"), tga_file(rle));
    write_file(dir.file("b.tga"), tga_file(other));
    write_file(dir.file("c.tga"), tga_file(good));
    const std::string dump = " ERROR file a.tga\n" +
        dump_with({"  CharacterIdentificationField 2\n", "  ImageTypeCode 10\n" + default_type_mark, "  Width 3\n",
                   "  CharacterIdentificationField:\n   'v1'\n"});
    const std::string probe_line = "++preprocessing - get width/height\n";
    std::string head = preamble(3, 2);
    ASSERT_EQ(head.compare(0, probe_line.size(), probe_line), 0);
    run_result r = run_quilmar(dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), probe_line + dump + head.substr(probe_line.size()) +
              frame_log::lines({{"a.tga", false, dump}, {"b.tga", false}, {"c.tga", true}}) + frame_log::created +
              "1 frame is run-length encoded: quilmar -any averages it.\n"
              "1 of 3 frames averaged; skipped: 1 of another size, 1 of another format.\n");
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(3, 2, good.pixels));
}

// Under -any the marks name what -any reads, field by field: the type, the
// pixel size the type takes, and for colour-mapped types the map's presence
// and entry size. Kinds that -any reads are not described at all.
TEST(HeaderDiagnostics, UnderAnyTheMarksNameWhatAnyReads)
{
    struct any_case {
        const char* what;
        int map_type, type, entry_size, bits;
        std::vector<std::string> marks; // after ColorMapType, ImageTypeCode, ColorMapEntrySize, ImagePixelSize
    };
    const std::string type_mark = "   **must be type 1, 2, 3, 9, 10 or 11 - mapped, RGB or grey, raw or run-length\n";
    const any_case cases[] = {
        {"unknown type, a depth some type takes", 0, 12, 0, 8, {"", type_mark, "", ""}},
        {"unknown type and depth", 0, 33, 0, 7, {"", type_mark, "", "   **must be 1, 8, 15, 16, 24 or 32\n"}},
        {"unknown type, 1 bit", 0, 4, 0, 1, {"", type_mark, "", ""}},
        {"true-colour of 8 bits", 0, 2, 0, 8, {"", "", "", "   **must be 15, 16, 24 or 32 - 16, 24 or 32 bit RGB\n"}},
        {"run-length true-colour of 12 bits", 0, 10, 0, 12,
         {"", "", "", "   **must be 15, 16, 24 or 32 - 16, 24 or 32 bit RGB\n"}},
        {"grey of 12 bits", 0, 3, 0, 12,
         {"", "", "", "   **must be 1, 8 or 16 - 1 or 8 bit grey, 8 bit grey and alpha\n"}},
        {"run-length grey of 1 bit", 0, 11, 0, 1, {"", "", "", "   **must be 8 or 16 - 8 bit grey, 8 bit grey and alpha\n"}},
        {"run-length grey of 32 bits", 0, 11, 0, 32,
         {"", "", "", "   **must be 8 or 16 - 8 bit grey, 8 bit grey and alpha\n"}},
        {"colour-mapped without a map, entries of 8 bits, 16-bit indices", 0, 1, 8, 16,
         {"   **must be 1 - a colour map\n", "", "   **must be 15, 16, 24 or 32 - 16, 24 or 32 bit map entries\n",
          "   **must be 8 - 8 bit colour index\n"}},
        {"run-length colour-mapped with another map type", 2, 9, 24, 8, {"   **must be 1 - a colour map\n", "", "", ""}},
    };
    for (const any_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        write_file(dir.file("frame1.tga"), tga_file(good_frame(2, 2)));
        write_file(dir.file("frame2.tga"),
                   header_bytes({0, c.map_type, c.type, 0, 0, 0, 0, c.entry_size, 0, 0, 0, 0, 2, 0, 2, 0, c.bits, 32}));
        const std::string dump = " ERROR file frame2.tga\n" +
            dump_with({"  ColorMapType " + std::to_string(c.map_type) + "\n" + c.marks[0],
                       "  ImageTypeCode " + std::to_string(c.type) + "\n" + c.marks[1],
                       "  ColorMapEntrySize " + std::to_string(c.entry_size) + "\n" + c.marks[2],
                       "  ImagePixelSize " + std::to_string(c.bits) + "\n" + c.marks[3]});
        run_result r = run_quilmar(dir.path, {"-any"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out), preamble(2, 2) +
                  frame_log::lines({{"frame1.tga", true}, {"frame2.tga", false, dump}}) + frame_log::created +
                  "1 of 2 frames averaged; skipped: 1 of another format.\n");
    }
}

} // namespace

// End to end: the post-filters in a run, after the rounded average.
#include <gtest/gtest.h>

#include "filters/post_filters.h"
#include "fixture/frame_log.h"
#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"
#include "tga/tga.h"

namespace {

// Runs the program on two small frames with different filter options and compares its log and
// output file with the same filter functions applied here, in a chosen order, to a mean computed
// by hand. What it pins down is therefore which filters run and in what order, not their
// arithmetic.
typedef void (*pass_fn)(byte* px, unsigned width, std::uint64_t pixels);

// The passes work in place on this function's own copy of `px`, so one `mean` serves for every
// expected picture.
bytes after_passes(unsigned w, unsigned h, bytes px, const std::vector<pass_fn>& passes)
{
    for (pass_fn pass : passes)
        pass(px.data(), w, std::uint64_t(w) * h);
    return px;
}

TEST(FilterRun, FiltersRunInFixedOrderOnTheRoundedAverage)
{
    const unsigned w = 5, h = 4;
    tga_frame_fields a, b;
    a.width = b.width = w;
    a.height = b.height = h;
    bytes mean;
    for (unsigned i = 0; i < 3 * w * h; i++) {
        a.pixels.push_back(std::uint8_t(i * 53 % 256));
        b.pixels.push_back(std::uint8_t((i * 97 + 40) % 256));
        mean.push_back(std::uint8_t((a.pixels[i] + b.pixels[i] + 1) / 2));
    }
    // If both orders gave the same pixels here, the picture comparisons below could not tell a
    // wrong order from the right one.
    ASSERT_NE(after_passes(w, h, mean, {post_gray, post_trilinearFilter, post_bilinearFilter}),
              after_passes(w, h, mean, {post_bilinearFilter, post_trilinearFilter, post_gray}));

    struct run_case {
        std::vector<std::string> args;
        std::string messages;
        std::vector<pass_fn> passes;
    };
    // Options come in another order than the passes, and a repeated one counts once: -bf -gray -bf
    // expects two passes.
    const run_case cases[] = {
        {{"-gray", "-tf", "-bf"}, " bilinear filter...  trilinear filter...  gray... ",
         {post_bilinearFilter, post_trilinearFilter, post_gray}},
        {{"-tf"}, " trilinear filter... ", {post_trilinearFilter}},
        {{"-bf", "-gray", "-bf"}, " bilinear filter...  gray... ", {post_bilinearFilter, post_gray}},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.messages);
        scratch_dir dir;
        write_file(dir.file("a.tga"), tga_file(a));
        write_file(dir.file("b.tga"), tga_file(b));
        run_result r = run_quilmar(dir.path, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out), preamble(w, h) + frame_log::lines({{"a.tga", true}, {"b.tga", true}}) +
                  c.messages + frame_log::created);
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(w, h, after_passes(w, h, mean, c.passes)));
    }
}

} // namespace

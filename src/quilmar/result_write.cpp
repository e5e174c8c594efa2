/*
 * Finishes the run's average and writes it out, either directly to its path or into a temporary
 * left for the caller to commit. Results of 8 bits go through the canvas: it is finished, filtered
 * in place and then written. Deeper ones are computed from the exact sums while the encoder asks
 * for rows, so the band pool has to stay up until writing ends. Both public entry points share
 * finish_and_write and differ in whether they pass a pending result.
 */
#include "quilmar/result_write.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "filters/post_filters.h"
#include "output/exr_write.h"
#include "output/png_write.h"
#include "platform/band_workers.h"
#include "quilmar/options.h"
#include "quilmar/result_source.h"
#include "sums/average.h"
#include "tga/tga.h"

namespace {

struct file_body {
    const char* path;
    const output_choice* choice;
    result_rows rows;
};

// The callback that puts the encoded result into an open descriptor. Anything but EXR is encoded
// as PNG here, because finish_and_write sends TGA through canvasUnload or canvasUnload_create
// instead.
int write_body(int fd, void* context, const char** message)
{
    const file_body& b = *static_cast<const file_body*>(context);
    if (b.choice->format == RESULT_EXR)
        return exr_writeResult(fd, b.path, b.rows, b.choice->depth, exr_resultZipLevel(), message);
    return png_writeResult(fd, b.rows, b.choice->depth, png_resultCompression(), message);
}

bool filtering()
{
    return arg_bilinear || arg_trilinear || arg_gray;
}

// The result's bytes to `path`: written whole with `pending` nullptr, else
// into the temporary that *pending then holds.
int write_or_create(const char* path, result_body body, void* context, canvas_unload_failure* failure,
                    bool regular_only, result_pending* pending)
{
    if (pending)
        return result_create(path, body, context, pending, failure, regular_only);
    return result_write(path, fsync, body, context, failure, regular_only);
}

int finish_and_write(const char* path, const output_choice& choice, canvas_unload_failure* failure,
                     bool regular_only, bool keep_bands, result_pending* pending)
{
    // Each path calls this once it no longer needs the pool; with keep_bands it does nothing, and
    // the bands stay for the caller.
    const auto stop_bands = [keep_bands] {
        if (!keep_bands)
            bands_stop();
    };
    const bool alpha = average_hasAlpha() != 0;
    if (choice.depth == 8) {
        average_finish();
        // After average_finish the remaining 8-bit work uses the canvas rather than the sums, so
        // the bands can go before filtering and writing.
        stop_bands();
        post_filterStage(canvas, canvas_tgah.Width, canvas_pixels(), arg_bilinear, arg_trilinear, arg_gray);
        if (choice.format == RESULT_TGA && pending)
            return canvasUnload_create(path, alpha ? canvas_alpha() : nullptr, pending, failure, regular_only);
        if (choice.format == RESULT_TGA)
            return canvasUnload(path, alpha ? canvas_alpha() : nullptr, failure, regular_only);
        file_body body = {path, &choice, result_fromCanvas(alpha)};
        return write_or_create(path, write_body, &body, failure, regular_only, pending);
    }
    // The filters' pass in pixel order reads pixels it has rewritten: they
    // take the whole image in 16-bit units, once.
    std::uint16_t* units = nullptr;
    // EXR needs no such buffer, as output_choose refuses filters with it. Without filters units
    // stays nullptr, and result_fromSums then takes the colours from the sums.
    if (choice.format == RESULT_PNG && filtering()) {
        // Six bytes a pixel, 12441600 for 1920 x 1080. The extra byte keeps the request above zero
        // for an empty canvas, where malloc(0) may return nullptr and look like a failure.
        units = static_cast<std::uint16_t*>(std::malloc(3 * sizeof(std::uint16_t) * canvas_pixels() + 1));
        if (units == nullptr) {
            stop_bands();
            *failure = {ENOMEM, false, nullptr};
            return 0;
        }
        result_unitsOfSums(arg_linear != 0, units);
        post_filterStage16(units, canvas_tgah.Width, canvas_pixels(), arg_bilinear, arg_trilinear, arg_gray);
    }
    file_body body = {path, &choice, result_fromSums(alpha, arg_linear != 0, units)};
    const int ok = write_or_create(path, write_body, &body, failure, regular_only, pending);
    // Has to follow the write, whose row callbacks run on the bands; units is freed after it too,
    // as those callbacks read it.
    stop_bands();
    std::free(units);
    return ok;
}

} // namespace

int result_finishAndWrite(const char* path, const output_choice& choice, canvas_unload_failure* failure,
                          bool regular_only, bool keep_bands)
{
    return finish_and_write(path, choice, failure, regular_only, keep_bands, nullptr);
}

int result_finishAndCreate(const char* path, const output_choice& choice, result_pending* pending,
                           canvas_unload_failure* failure, bool regular_only, bool keep_bands)
{
    return finish_and_write(path, choice, failure, regular_only, keep_bands, pending);
}

// Gives the memory that writing needs beyond the canvas and sums, by format. The term added for
// filtered 16-bit PNG mirrors the units buffer in finish_and_write, so the two must change
// together.
std::uint64_t result_writeBytes(const output_choice& choice, bool alpha, bool filtered, int bands)
{
    switch (choice.format) {
    case RESULT_PNG:
        return png_writeBytes(canvas_tgah.Width, alpha, choice.depth)
            + (choice.depth == 16 && filtered ? 3 * sizeof(std::uint16_t) * canvas_pixels() : 0);
    case RESULT_EXR:
        return exr_writeBytes(canvas_tgah.Width, canvas_tgah.Height, alpha, choice.depth, bands);
    default:
        return 0;
    }
}

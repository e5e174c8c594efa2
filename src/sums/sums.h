// Sums of frames, exact, and the average they give.
//
// One `sums` holds, for every canvas pixel, what the frames added to it
// contribute to their average, in planes of fixed bytes per pixel, one after
// another in canvas order. How they are laid out, added to, taken back from,
// carried and finished is its kind's: one row, a sums_kind, in a file of its
// own (sums_NAME.cpp). What is the same for every kind is here: the memory is
// allocated zeroed and untouched; the first frame makes every band fault in
// its part of the planes that frames add into; each band counts the frames it
// has seen and carries its pixels on the kind's schedule, faulting in the
// planes that only carries write at its first carry; the frames are counted
// against the kind's limit; the average is finished on all bands.
//
// Kinds, by the file that holds their row:
//   sums_bytes.cpp   SUMS_BYTES: the 16-bit sums of colour bytes
//   sums_linear.cpp  SUMS_LINEAR: sums of L of colour bytes (linear_light.h)
//   sums_alpha.cpp   SUMS_ALPHA, SUMS_ALPHA_LINEAR: sums of colour x alpha
//                    and of alpha, for frames with alpha, in bytes or in L
//   sums_wide.cpp    SUMS_WIDE, SUMS_WIDE_LINEAR: the same in 16-bit units,
//                    for frames with alpha and frames of 16-bit samples (-png)
// A newcomer adding a kind writes its functions and its row in a file
// sums_NAME.cpp, declares the row below and picks it in sums_kindFor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "frames/canvas_view.h"
#include "frames/frame_rows.h"
#include "platform/band_workers.h"
#include "tga/tga.h"

struct sums;

enum { SUMS_PLANES_MAX = 3 };

// The exact mean of one canvas pixel, as the sums hold it before any
// rounding: colour channel c (blue, green, red) is colour[c] / weight in
// 16-bit units (of L16 in linear light), 0 where weight is 0; its alpha is
// weight / (alpha_unit x frames) of full (exact_scale).
struct exact_pixel {
    std::uint64_t colour[3];
    std::uint64_t weight;
};

// What the weights of a run's exact_pixels count in: frames counted, and the
// weight one opaque frame adds (1 for the sums without alpha, 255 for those
// of bytes with alpha, 65535 for those in 16-bit units).
struct exact_scale {
    std::uint64_t frames;
    std::uint64_t alpha_unit;
};

struct sums_kind {
    // Bytes per canvas pixel of each plane, 0 after the last.
    unsigned plane_bytes[SUMS_PLANES_MAX];
    // Planes [0, early_planes) are faulted in with the first frame; the
    // others only at a band's first carry, which a short run never makes.
    int early_planes;
    // The first frame of the kind also faults in the frame buffers, a band's
    // share each, rather than one page at a time inside the first reads.
    bool faults_in_buffers;
    // The most frames whose sums stay exact.
    int frames_max;
    // A band carries its pixels when the frames it has seen, of any kind,
    // come to first_carry, and every carry_every frames after that; 0: the
    // kind never carries.
    unsigned first_carry, carry_every;
    // frame_rows::rows on these sums: adds stored rows [first, first +
    // count) of a frame laid out as `l`, or takes them back; returns false,
    // having kept none of them, when a row cannot be decoded.
    bool (*rows)(sums& s, const frame_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back);
    // Carries the sums of canvas pixels [at, at + n).
    void (*carry)(sums& s, std::size_t at, std::size_t n);
    // Stores the average of canvas pixels [at, at + n) into the view's
    // result (and, for frames with alpha, its result_alpha()); `opaque` are the run's sums of the
    // frames without alpha, which only the alpha kinds read (nullptr: none).
    void (*finish)(const sums& s, const sums* opaque, std::size_t at, std::size_t n);
    // out[i] = the sum of canvas byte at + i (3 a pixel: blue, green, red)
    // over the frames added, for i < n; nullptr for the kinds with alpha.
    void (*byte_sums)(const sums& s, std::size_t at, std::size_t n, dword* out);
    // out[i] = the exact mean of canvas pixel at + i, for i < n, in the
    // weights of alpha_unit; `opaque` as for finish. The colour sums stay
    // below 2^50, every weight below 2^33.
    void (*exact)(const sums& s, const sums* opaque, std::size_t at, std::size_t n, exact_pixel* out);
    // The weight one opaque frame adds in these sums.
    std::uint64_t alpha_unit;
};

extern const sums_kind SUMS_BYTES, SUMS_LINEAR, SUMS_ALPHA, SUMS_ALPHA_LINEAR, SUMS_WIDE, SUMS_WIDE_LINEAR;

// The kind for frames with alpha or without, in linear light or not; with
// `in_units`, the sums in 16-bit units (with or without alpha alike).
const sums_kind& sums_kindFor(bool with_alpha, bool in_linear_light, bool in_units = false);

// The total of plane_bytes: bytes of sums per canvas pixel.
unsigned sums_pixelBytes(const sums_kind& kind);

struct sums_band {
    alignas(64) unsigned frames; // frames the band has seen, for its carries
};

struct sums {
    const sums_kind* kind = nullptr;
    byte* memory = nullptr;          // the planes, one after another
    std::size_t pixels = 0;          // canvas pixels
    const canvas_view* view = nullptr; // the canvas they are the sums of
    int frames = 0;                  // frames counted (sums_count)
    std::atomic<bool> faulted_in{false};
    sums_band bands[BANDS_MAX] = {};
};

// Allocates zeroed sums of `kind` for the pixels of `view`, touching none of
// their memory, and forgets any frames added before. Returns 0 when the
// memory cannot be had. The sums read `view` whenever they fault in, carry
// or finish: its size must stay, its buffers be there by the first frame.
int sums_allocate(sums& s, const sums_kind& kind, const canvas_view* view);

// Frees them; they can be allocated again.
void sums_release(sums& s);

// Zeroes the sums and forgets the frames counted and seen, on all bands,
// keeping their memory: the sums of a new set of frames. Only what frames
// or carries have written is written again. No band may be adding then.
void sums_reset(sums& s);

// Plane `k`'s first byte.
byte* sums_plane(const sums& s, int k);

// The consumer that adds the rows of frames into `s` (frame_rows, its
// context `s`). Its band_done carries: call it for every frame of the run,
// also for those that went into other sums.
frame_rows sums_rows(sums& s);

// Counts one frame whose rows `s` has received whole. Returns 1, or 0 when
// that makes more than the kind's frames_max: the sums are no longer exact
// and must not be finished.
int sums_count(sums& s);

// Forgets one frame counted, whose rows are being taken back out of `s`.
void sums_uncount(sums& s);

// The frames sums_count has counted into `s`.
int sums_counted(const sums& s);

// Stores the average of `s` into its view's result on all bands (kind.finish); at least
// one frame has been counted. `opaque` as for sums_kind::finish.
void sums_finish(const sums& s, const sums* opaque);

// sums_kind::exact of `s`; at least one frame has been counted.
void sums_exact(const sums& s, const sums* opaque, std::size_t at, std::size_t n, exact_pixel* out);

// out[i] = the sum of canvas byte at + i over the frames added to `s`, of a
// kind without alpha, for i < n.
void sums_byteSums(const sums& s, std::size_t at, std::size_t n, dword* out);

// out[i] = (high[i] x 32768 + low[i]) / count rounded to nearest, halves up,
// for i < n; count > 0 and every sum at most 255 x count. How the 16-bit
// sums are finished.
void sums_averageBytes(byte* out, const word* low, const word* high, std::size_t n, dword count);

// out = (colour_sum + alpha_sum / 2) / alpha_sum, or 0 when alpha_sum is 0:
// one channel of the alpha-weighted average.
inline byte sums_weightedMean(std::uint64_t colour_sum, std::uint64_t alpha_sum)
{
    return alpha_sum == 0 ? 0 : byte((colour_sum + alpha_sum / 2) / alpha_sum);
}

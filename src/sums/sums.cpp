#include "sums/sums.h"

#include <cstdlib>
#include <cstring>

#include "platform/large_pages.h"
#include "sums/fault_in.h"

namespace {

// The canvas pixels [*at, *at + *n) of a band.
void band_pixels(const canvas_view& view, int band, int band_count, std::size_t* at, std::size_t* n)
{
    unsigned y0, y1;
    band_rows(band, band_count, view.height, &y0, &y1);
    *at = std::size_t(y0) * view.width;
    *n = std::size_t(y1 - y0) * view.width;
}

// Faults in the part of planes [from, to) that holds canvas pixels [at, at +
// n), as writable; where the kernel cannot, the zeros that calloc promised
// are written.
void fault_in_planes(const sums& s, int from, int to, std::size_t at, std::size_t n)
{
    for (int k = from; k < to; k++) {
        byte* part = sums_plane(s, k) + at * s.kind->plane_bytes[k];
        const std::size_t bytes = n * s.kind->plane_bytes[k];
        if (!populate_for_writing(part, bytes))
            std::memset(part, 0, bytes);
    }
}

int plane_count(const sums_kind& kind)
{
    int k = 0;
    while (k < SUMS_PLANES_MAX && kind.plane_bytes[k] != 0)
        k++;
    return k;
}

// Each band's thread faults its part of the sums in once, as writable, near
// the core that adds into them; a first read would map the shared zero page
// and the first add then pay for a copy and a TLB shootdown on every core.
// While the reader's bands run, the calling thread does it alone.
void fault_in_band(int band, int band_count, void* self)
{
    const sums& s = *static_cast<const sums*>(self);
    std::size_t at, n;
    band_pixels(*s.view, band, band_count, &at, &n);
    fault_in_planes(s, 0, s.kind->early_planes, at, n);
    if (s.kind->faults_in_buffers)
        canvas_faultInBuffers(*s.view, 3 * at, 3 * n);
}

void begin(void* self, const frame_layout&)
{
    sums& s = *static_cast<sums*>(self);
    if (s.faulted_in.load(std::memory_order_relaxed))
        return;
    prefer_large_pages(s.memory, std::uint64_t(s.pixels) * sums_pixelBytes(*s.kind));
    canvas_faultIn(*s.view, fault_in_band, &s);
    s.faulted_in.store(true, std::memory_order_release);
}

bool rows(void* self, const frame_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back)
{
    sums& s = *static_cast<sums*>(self);
    return s.kind->rows(s, l, first, count, stored, take_back);
}

// Each band carries its own pixels as the frames it has seen come to the
// counts of a carry, counting the frames it took back and those of other
// sums too. Sums that no frame went into yet are all zeros and stay
// untouched.
void band_done(void* self, int band, int band_count)
{
    sums& s = *static_cast<sums*>(self);
    const sums_kind& kind = *s.kind;
    if (kind.first_carry == 0)
        return;
    const unsigned frames = ++s.bands[band].frames;
    if (frames < kind.first_carry || (frames - kind.first_carry) % kind.carry_every != 0
        || !s.faulted_in.load(std::memory_order_acquire))
        return;
    std::size_t at, n;
    band_pixels(*s.view, band, band_count, &at, &n);
    if (frames == kind.first_carry)
        fault_in_planes(s, kind.early_planes, plane_count(kind), at, n);
    kind.carry(s, at, n);
}

struct finishing {
    const sums* s;
    const sums* opaque;
};

void finish_band(int band, int band_count, void* context)
{
    const finishing& f = *static_cast<const finishing*>(context);
    std::size_t at, n;
    band_pixels(*f.s->view, band, band_count, &at, &n);
    f.s->kind->finish(*f.s, f.opaque, at, n);
}

// The planes [0, to) of a band's pixels, zeroed: a reset.
struct resetting {
    const sums* s;
    int to;
};

void reset_band(int band, int band_count, void* context)
{
    const resetting& r = *static_cast<const resetting*>(context);
    std::size_t at, n;
    band_pixels(*r.s->view, band, band_count, &at, &n);
    for (int k = 0; k < r.to; k++)
        std::memset(sums_plane(*r.s, k) + at * r.s->kind->plane_bytes[k], 0, n * r.s->kind->plane_bytes[k]);
}

} // namespace

const sums_kind& sums_kindFor(bool with_alpha, bool in_linear_light, bool in_units)
{
    if (in_units)
        return in_linear_light ? SUMS_WIDE_LINEAR : SUMS_WIDE;
    if (with_alpha)
        return in_linear_light ? SUMS_ALPHA_LINEAR : SUMS_ALPHA;
    return in_linear_light ? SUMS_LINEAR : SUMS_BYTES;
}

unsigned sums_pixelBytes(const sums_kind& kind)
{
    unsigned bytes = 0;
    for (int k = 0; k < plane_count(kind); k++)
        bytes += kind.plane_bytes[k];
    return bytes;
}

int sums_allocate(sums& s, const sums_kind& kind, const canvas_view* view)
{
    sums_release(s);
    const std::uint64_t pixels = view->pixels();
    s.kind = &kind;
    s.view = view;
    s.pixels = std::size_t(pixels);
    s.memory = static_cast<byte*>(std::calloc(pixels == 0 ? 1 : pixels, sums_pixelBytes(kind)));
    return s.memory != nullptr;
}

void sums_release(sums& s)
{
    std::free(s.memory);
    s.memory = nullptr;
    s.pixels = 0;
    s.frames = 0;
    s.faulted_in.store(false, std::memory_order_relaxed);
    for (sums_band& b : s.bands)
        b.frames = 0;
}

void sums_reset(sums& s)
{
    if (!s.memory)
        return;
    const sums_kind& kind = *s.kind;
    // Planes faulted in at a band's first carry were carried into by some
    // band, or are untouched zeros.
    bool carried = false;
    for (const sums_band& b : s.bands)
        carried = carried || (kind.first_carry != 0 && b.frames >= kind.first_carry);
    resetting r = {&s, carried ? plane_count(kind) : kind.early_planes};
    if (s.faulted_in.load(std::memory_order_acquire))
        bands_run(reset_band, &r);
    s.frames = 0;
    for (sums_band& b : s.bands)
        b.frames = 0;
}

byte* sums_plane(const sums& s, int k)
{
    std::size_t offset = 0;
    for (int i = 0; i < k; i++)
        offset += s.kind->plane_bytes[i];
    return s.memory + offset * s.pixels;
}

frame_rows sums_rows(sums& s)
{
    return {begin, rows, band_done, &s};
}

int sums_count(sums& s)
{
    s.frames++;
    return s.frames <= s.kind->frames_max;
}

void sums_uncount(sums& s)
{
    s.frames--;
}

int sums_counted(const sums& s)
{
    return s.frames;
}

void sums_finish(const sums& s, const sums* opaque)
{
    finishing f = {&s, opaque};
    bands_run(finish_band, &f);
}

void sums_exact(const sums& s, const sums* opaque, std::size_t at, std::size_t n, exact_pixel* out)
{
    s.kind->exact(s, opaque, at, n, out);
}

void sums_byteSums(const sums& s, std::size_t at, std::size_t n, dword* out)
{
    s.kind->byte_sums(s, at, n, out);
}

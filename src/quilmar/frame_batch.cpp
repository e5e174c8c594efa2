#include "quilmar/frame_batch.h"

#include <atomic>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/band_workers.h"
#include "platform/read_at.h"
#include "tga/tga_decode.h"
#include "tga/tga_read.h"

namespace {

enum { SLOT_BYTES_PER_PIXEL = 4, FRAME_BUFFERS = 2 };

struct batch_frame {
    int fd;
    std::uint64_t size;
    byte head[TGA_HEADER_SIZE + 255]; // the header and identification field
    std::uint64_t got;                // bytes of head the file held
    tga_header h;
    tga_layout layout;
    tga_colorMap map;
    frame_skip skip;
};

struct batch_state {
    byte* extra[BATCH_SLOTS_MAX]; // slots from FRAME_BUFFERS on
    int slots;                    // 0 until allocated: no batch
    tga_reading reading;          // of the frames taken
    std::size_t taken;
    batch_frame frames[BATCH_SLOTS_MAX];
};

batch_state batch;

byte* slot(std::size_t k)
{
    return k == 0 ? image : k == 1 ? canvas : batch.extra[k];
}

// A reading band is taken by one thread at a time.
struct band_lock {
    alignas(64) std::atomic<bool> held;
};
band_lock locks[BANDS_MAX];

bool try_take(int band)
{
    return !locks[band].held.load(std::memory_order_relaxed)
        && !locks[band].held.exchange(true, std::memory_order_acquire);
}

void give_back(int band)
{
    locks[band].held.store(false, std::memory_order_release);
}

inline void pause_a_moment()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Hands frame k's rows to the consumer, each band when no other thread has
// it, starting at a band of its own; on a refusal takes the bands it added
// back. Returns whether every band kept its rows.
bool add_frame(std::size_t k)
{
    batch_frame& f = batch.frames[k];
    const int bands = frames_bands();
    bool added[BANDS_MAX] = {};
    int left = bands;
    const int start = int(k * std::size_t(bands) / batch.taken);
    bool kept = true;
    while (left > 0 && kept) {
        bool took = false;
        for (int i = 0; i < bands && kept; i++) {
            int band = (start + i) % bands;
            if (added[band] || !try_take(band))
                continue;
            kept = frames_deliverBand(f.layout, slot(k), band, false);
            give_back(band);
            added[band] = kept;
            left -= kept;
            took = true;
        }
        if (!took)
            pause_a_moment();
    }
    if (kept)
        return true;
    for (int band = 0; band < bands; band++)
        if (added[band]) {
            while (!try_take(band))
                pause_a_moment();
            frames_deliverBand(f.layout, slot(k), band, true);
            give_back(band);
        }
    return false;
}

void expand(int thread, int, void*)
{
    std::size_t k = std::size_t(thread);
    if (k >= batch.taken)
        return;
    batch_frame& f = batch.frames[k];
    f.skip = frame_expandPixels(f.fd, f.size, f.h, &f.layout, &f.map, slot(k));
    close(f.fd);
    f.fd = -1;
}

void add(int thread, int, void*)
{
    std::size_t k = std::size_t(thread);
    if (k < batch.taken && batch.frames[k].skip == FRAME_TAKEN && !add_frame(k))
        batch.frames[k].skip = SKIP_COLOUR;
}

// Takes `name` into `f` when it is a frame the batch takes: opened, or
// `fd` when that is not -1, which is closed when the frame is not taken.
bool take_frame(const char* name, int fd, tga_reading reading, batch_frame& f)
{
    struct stat st;
    if (fd < 0) {
        f.fd = tga_openRegularFd(name, &f.size);
    } else if (fstat(fd, &st) == 0) {
        f.fd = fd;
        f.size = std::uint64_t(st.st_size);
    } else {
        close(fd);
        return false;
    }
    if (f.fd < 0)
        return false;
    f.got = read_at(f.fd, f.head, sizeof f.head, 0);
    if (f.got < TGA_HEADER_SIZE) {
        close(f.fd);
        f.fd = -1;
        return false;
    }
    tga_unpackHeader(f.head, &f.h);
    f.layout = tga_layoutOf(&f.h, reading);
    if (f.layout.decoder && f.layout.run_length && f.h.Width == canvas_tgah.Width
        && f.h.Height == canvas_tgah.Height)
        return true;
    close(f.fd);
    f.fd = -1;
    return false;
}

} // namespace

int batch_slots(int threads)
{
    return threads < FRAME_BUFFERS ? FRAME_BUFFERS : threads < BATCH_SLOTS_MAX ? threads : BATCH_SLOTS_MAX;
}

std::uint64_t batch_bytes(std::uint64_t pixels, int slots)
{
    return std::uint64_t(slots - FRAME_BUFFERS) * pixels * SLOT_BYTES_PER_PIXEL;
}

int batch_allocate(std::uint64_t pixels, int slots)
{
    batch_release();
    for (int k = FRAME_BUFFERS; k < slots; k++)
        if (!(batch.extra[k] = static_cast<byte*>(std::malloc(pixels == 0 ? 1 : pixels * SLOT_BYTES_PER_PIXEL)))) {
            batch_release();
            return 0;
        }
    batch.slots = slots;
    return 1;
}

void batch_release()
{
    for (byte*& b : batch.extra) {
        std::free(b);
        b = nullptr;
    }
    batch.slots = 0;
    batch.taken = 0;
}

std::size_t batch_scan(const frame_list& names, std::size_t next, tga_reading reading, int first_fd)
{
    std::size_t room = std::size_t(batch.slots < bands_count() ? batch.slots : bands_count());
    if (room == 0)
        room = 1; // slot 0, image, is there without an allocation
    batch.taken = 0;
    batch.reading = reading;
    for (std::size_t i = next; i < names.size() && batch.taken < room; i++) {
        if (!take_frame(names[i], i == next ? first_fd : -1, reading, batch.frames[batch.taken]))
            break;
        batch.taken++;
    }
    return batch.taken;
}

void batch_add(const frame_rows& into)
{
    bands_run(expand, nullptr);
    for (std::size_t k = 0; k < batch.taken; k++)
        if (batch.frames[k].skip == FRAME_TAKEN)
            into.begin(into.context, batch.frames[k].layout);
    bands_run(add, nullptr);
}

frame_skip batch_take(std::size_t k, tga_layout* layout)
{
    batch_frame& f = batch.frames[k];
    tga_headerFrom(f.head, f.got, batch.reading);
    *layout = f.layout;
    return f.skip;
}

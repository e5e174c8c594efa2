#include "frames/thread_scratch.h"

#include <atomic>
#include <cassert>
#include <cstdlib>

#include "frames/frame_rows.h"
#include "platform/band_workers.h"
#include "tga/tga_decode.h"
#include "tga/tga_runs.h"

namespace {

// Each thread's part starts on a cache line of its own.
enum { PART_ALIGN = 64 };
enum { PNG_ROW_BYTES_PER_PIXEL = 8 };
constexpr std::uint64_t RUNS_INPUT_BYTES = std::uint64_t(TGA_PACKET_BYTES_MAX) + FRAME_CHUNK_BYTES;
constexpr std::uint64_t RUNS_BYTES =
    RUNS_INPUT_BYTES > std::uint64_t(SCRATCH_CHUNK_BYTES) ? RUNS_INPUT_BYTES : std::uint64_t(SCRATCH_CHUNK_BYTES);

struct scratch_state {
    byte* block;
    std::uint64_t part; // bytes of one thread's part
    unsigned width;
};

// The shared region's user: set on the submitting thread while the pool is
// idle, read by pool threads after bands_launch or bands_run, which order it.
std::atomic<scratch_user> lent_to{SCRATCH_FREE};

scratch_state scratch;

std::uint64_t part_bytes(unsigned width)
{
    std::uint64_t n = RUNS_BYTES + std::uint64_t(width) * (TGA_CANVAS_PIXEL_BYTES + 3 + PNG_ROW_BYTES_PER_PIXEL);
    // Rounds up to a multiple of 64, so 65 becomes 128: every part then starts aligned, and their
    // sum is a size aligned_alloc accepts.
    return (n + PART_ALIGN - 1) / PART_ALIGN * PART_ALIGN;
}

} // namespace

std::uint64_t scratch_bytes(unsigned width, int threads)
{
    return part_bytes(width) * std::uint64_t(threads < 1 ? 1 : threads);
}

int scratch_allocate(unsigned width, int threads)
{
    // Frees an earlier call's block and leaves the state zeroed should the allocation fail.
    scratch_release();
    scratch.block = static_cast<byte*>(std::aligned_alloc(PART_ALIGN, scratch_bytes(width, threads)));
    if (!scratch.block)
        return 0;
    scratch.part = part_bytes(width);
    scratch.width = width;
    return 1;
}

void scratch_release()
{
    std::free(scratch.block);
    // With the pointer cleared, a second release frees null, which does nothing.
    scratch = scratch_state{};
}

void scratch_lend(scratch_user user)
{
    [[maybe_unused]] const scratch_user was = lent_to.exchange(user, std::memory_order_relaxed);
    // Two readers of frames on the pool at once would overwrite each other's
    // rows in the shared region.
    assert((user == SCRATCH_FREE || was == SCRATCH_FREE || was == user) && "the scratch's shared region has one user");
}

thread_scratch scratch_mine()
{
    byte* shared = scratch.block + std::uint64_t(bands_self()) * scratch.part;
    byte* decoded = shared + RUNS_BYTES;
    byte* bgr = decoded + std::uint64_t(scratch.width) * TGA_CANVAS_PIXEL_BYTES;
    byte* run_input = shared;
    byte* leased_chunk = shared;
#ifndef NDEBUG
    const scratch_user user = lent_to.load(std::memory_order_relaxed);
    run_input = user == SCRATCH_RUN_INPUT ? shared : nullptr;
    leased_chunk = user == SCRATCH_LEASED_CHUNKS ? shared : nullptr;
#endif
    return {run_input, leased_chunk, decoded, bgr, bgr + std::uint64_t(scratch.width) * 3};
}

// Run-length encoded and PNG frames, decoded several at once.
//
// Their packets or their zlib stream are one stream each and cannot be read
// in bands, so the
// frames are spread across the pool's threads instead: each thread takes
// one frame and hands it to the consumer band by band, taking each reading
// band while no other thread has it, so that frames are added at once into
// different bands. The sums are integers, so the order in which the frames'
// bands come does not change them. The pool must be free meanwhile (the
// reader's bands parked). A frame expanded whole goes into a slot, one of
// the reader's two frame buffers (image and canvas, which receives the
// average only after the last frame), reused batch after batch, so memory
// does not grow with the number of frames. An interlaced PNG frame of 16-bit
// samples takes both
// slots, each holding one half of each of its rows (png_frame.h), which are
// put together again in the thread's scratch as they are handed over, one row
// at a time. A PNG frame that is not interlaced takes no slot: its thread
// decodes it band by band into rows of its own and hands each band over as
// soon as it is decoded, so a batch takes one such frame a thread. A
// run-length frame whose packets fit the batch's packet buffer takes no slot
// either: its thread reads the file's pixel data whole into its part of that
// buffer, checks that the packets reach the last pixel, and then hands the
// frame over band by band, expanding each band's rows from the packets as it
// holds the band, a few rows at a time into its scratch. A refused frame is
// taken back by expanding its bands again from the same bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "frames/frame_file.h"
#include "frames/frame_rows.h"
#include "platform/file_watch.h"
#include "png/png_frame.h"
#include "platform/band_workers.h"
#include "tga/tga_decode.h"
#include "tga/tga_run_cursor.h"

// At most this many frames wait in a batch: one for each pool thread.
enum { BATCH_FRAMES_MAX = BANDS_MAX };

// What the batch has beyond the two frame buffers, allocated with the run's
// buffers: the rows of each pool thread for PNG frames decoded band by band
// and the packet buffer of run-length frames read whole.
struct batch_memory {
    byte* streams; // thread k's rows at streams + k x stream_part; nullptr: none
    std::uint64_t stream_part;
    int stream_threads;
    byte* packets; // the packets of run-length frames read whole; nullptr: none
    std::uint64_t packet_bytes;
    png_memory* png; // what libspng decodes in; nullptr: no PNG frames
};

// The bytes of one thread's rows for PNG frames decoded band by band: the
// rows of the tallest of `bands` bands of a canvas `width` x `height`, 8
// bytes a pixel (16-bit samples).
std::uint64_t batch_streamPart(unsigned width, unsigned height, int bands);

// The bytes of those rows for `threads` pool threads.
std::uint64_t batch_streamBytes(unsigned width, unsigned height, int bands, int threads);

// Allocates them into `m`, touching none of their memory. Returns 0 when the
// memory cannot be had.
int batch_allocateStreams(batch_memory* m, unsigned width, unsigned height, int bands, int threads);

// The bytes of the buffer for the packets of run-length frames read whole,
// shared by the frames of a batch, for a canvas of `pixels` pixels: as many as
// `slots` slots of 4 bytes a pixel take, and at least a chunk for each of
// `threads` pool threads, so that small frames fill a batch whatever the
// canvas size.
std::uint64_t batch_packetBytes(std::uint64_t pixels, int slots, int threads);

// Allocates that buffer of `bytes` bytes into `m`, touching none of its
// memory. Returns 0 when the memory cannot be had.
int batch_allocatePackets(batch_memory* m, std::uint64_t bytes);

// Frees the rows and the packet buffer.
void batch_release(batch_memory* m);

// Why a run-length frame was not read whole: its verdict.
enum batch_verdict {
    BATCH_WHOLE,
    BATCH_SHORT,       // its colour map or packets end early; a PNG frame damaged or cut off
    BATCH_UNDECODABLE, // the consumer refused its rows: a colour outside its map, or a PNG palette index past its palette
    BATCH_CHANGED,     // read to its end, but its file was not the version opened any more
    BATCH_NO_MEMORY,   // libspng could not have the memory to decode it: the run cannot go on
};

struct batch_frame {
    unsigned number; // the reader's frame number
    int fd;
    std::uint64_t size;
    tga_header h;
    tga_layout layout;
    tga_colorMap map;
    batch_verdict verdict;
    int slot; // its first slot; -1 for a frame decoded band by band or read whole
    // A run-length frame read whole: its pixel data, packed_room bytes from
    // the layout's pixel offset on, at `packed`, of which packed_size were
    // read; nullptr for any other frame. marks[band] is where the packets of
    // band `band`'s first stored row start.
    byte* packed;
    std::uint64_t packed_room;
    std::size_t packed_size;
    tga_runCursor marks[BANDS_MAX];
    bool added; // handed over while the batch was read: its kind was begun
    // A PNG frame that is not interlaced is decoded band by band into its
    // thread's rows, each band handed over as soon as its rows are decoded.
    png_rows decoder;
    int delivered;   // its bands handed over, from band 0 on
    bool band_ready; // its thread's rows hold band `delivered`, not handed over yet
    file_version opened; // the file as it was opened
};

struct band_lock {
    alignas(64) std::atomic<bool> held;
};

// The frames waiting to be expanded, and what adding them needs.
struct frame_batch {
    byte* slot[FRAME_BUFFERS]; // slot k's buffer, nullptr where there is none
    std::size_t room;            // frames a batch takes: slots and threads
    // Thread k's rows for a frame decoded band by band; nullptr when the
    // bands do not fit them: every frame is then decoded whole.
    byte* streams;
    std::uint64_t stream_part;
    // The packet buffer, which the run-length frames taken share from its
    // start on; nullptr when there is none: they are expanded into slots.
    byte* packets;
    std::uint64_t packet_bytes;
    std::uint64_t packets_used;
    // Whether the consumer's begin was called for a frame with alpha or not
    // (index 1 or 0) and of 16-bit samples or not (2 or 0): the consumer picks
    // its sums by these alone. A frame decoded band by band hands its rows
    // over only once begin was called for its kind, or, for the first of a
    // kind, once its first band's rows are decoded: a header that lies about
    // the frame's size faults in nothing. A run-length frame read whole hands
    // its rows over while the batch is read only once its packets were found
    // to reach its last pixel, and only when begin was called for its kind.
    bool begun[4];
    // A frame decoded band by band was found damaged after some of its bands
    // were added, and its file no longer gave those rows to take them back:
    // it was written to while it was read. The sums are not exact any more.
    std::atomic<bool> changed;
    // The first frame (its number) that libspng had no memory for; ~0u:
    // none. Set on the thread that runs the batch.
    unsigned starved_from;
    png_memory* png;
    const frame_rows* into;
    const file_watch* watch; // what tells a frame's file changed
    int bands; // the reader's bands, which the rows are handed in
    int slot_count; // the slots there are
    int slots_used; // by the frames taken
    std::size_t taken;
    batch_frame frames[BATCH_FRAMES_MAX];
    band_lock locks[BANDS_MAX]; // a reading band is taken by one thread at a time
};

// Prepares `b` for frames expanded into `buffers` or decoded into the rows
// and packet buffer of `memory`, as many at once as these and the pool
// threads take (nullptr: one frame at a time, into the buffers), handed to
// `into` in `bands` bands. Each frame's file is checked against the version
// it was opened as through `watch` once the frame is read to its end, before
// rows of a frame read whole are handed over and before the verdict of a
// frame decoded band by band is final.
void batch_start(frame_batch* b, byte* const buffers[FRAME_BUFFERS], const batch_memory* memory, const frame_rows& into,
                 int bands, const file_watch* watch);

// Whether the batch has room for `file`, a checked run-length or PNG frame:
// a frame more, and the slots it takes.
bool batch_fits(const frame_batch* b, const frame_file& file);

// Takes frame `number`, a checked run-length or PNG frame that fits, into the
// batch; its file stays open until the batch runs. Returns whether the batch
// is full now.
bool batch_take(frame_batch* b, const frame_file& file, unsigned number);

// Expands the frames taken at once, one per thread of the pool, which must
// be free, and closes their files; then tells the consumer of every frame
// expanded whole (its begin, on the calling thread), so that no memory is
// touched for a frame whose packets turned out not to be there, and hands
// those frames to it, one per thread again. A frame decoded band by band
// hands its bands over while it is decoded, when begin was called for its
// kind; else it stops once its first band is decoded, begin is called for it
// with the others, and it goes on. A run-length frame read whole whose
// packets reach its last pixel is handed over at once when begin was called
// for its kind, else with the frames expanded whole. A frame whose rows the consumer
// refuses has all of its rows taken back. Leaves each frame's verdict in it:
// the caller reads them and then empties the batch (taken = 0).
void batch_run(frame_batch* b);

// Closes the files of the frames taken and not run.
void batch_drop(frame_batch* b);

// The batch of run-length encoded and PNG frames, decoded several at once:
// the frame reader's own, private to src/frames.
//
// Their packets or their zlib stream are one stream each and cannot be read
// in bands, so the frames are spread across the pool's threads instead: each
// pool thread takes one frame and hands it to the consumer band by band,
// taking each band of rows while no other thread has it, so that frames are
// added at once into different bands. The sums are integers, so the order in
// which the frames' bands come does not change them. The pool must be free
// meanwhile (the reader's bands parked).
//
// The batch reads each frame one of three ways (batch_way), chosen when it
// takes the frame:
// - into frame buffers: the frame is expanded or decoded whole into one of
//   the reader's frame buffers (image and canvas, which receives the average
//   only after the last frame), reused batch after batch, so memory does not
//   grow with the number of frames. An interlaced PNG frame of 16-bit samples
//   takes both, each holding one half of each of its rows (png_frame.h),
//   which are put together again in the pool thread's scratch as they are
//   handed over, one row at a time.
// - from its packets: a run-length frame whose pixel data fit the packet
//   buffer is read whole into its part of it, its packets checked to reach
//   the last pixel, and handed over band by band, each band's rows expanded
//   from the packets while the band is held, a few rows at a time into the
//   scratch. A refused frame is taken back by expanding its bands again from
//   the same bytes.
// - from its file: a run-length frame whose pixel data are more than its share
//   of the packet buffer (and fit all of it) is read once through a window of
//   its own there, to check that its packets reach the last pixel and to mark
//   where each band starts, and each band is then read again from the file and expanded while
//   it is held. Its file stays open until its bands are added, and it must
//   still be the version opened once they are: else the rows added may be of
//   two versions, and the run cannot go on (frame_batch::changed).
// - band by band: a PNG frame that is not interlaced is decoded into rows of
//   its pool thread's own, each band handed over as soon as it is decoded.
// The last three take no frame buffer. A batch of frames read band by band
// takes up to BATCH_FRAMES_MAX of them, which the pool threads take in turn,
// each the next frame once its last is read, so that no thread waits while
// frames are left; else one such frame a pool thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "frames/frame_batch.h"
#include "frames/frame_file.h"
#include "frames/frame_rows.h"
#include "platform/band_workers.h"
#include "platform/file_watch.h"
#include "png/png_frame.h"
#include "tga/tga_decode.h"
#include "tga/tga_run_cursor.h"

// At most this many frames wait in a batch.
enum { BATCH_FRAMES_MAX = BANDS_MAX };

// What became of a frame of the batch.
enum batch_verdict {
    BATCH_WHOLE,
    BATCH_SHORT,       // its colour map or packets end early; a PNG frame damaged or cut off
    BATCH_UNDECODABLE, // the consumer refused its rows: a colour outside its map, or a PNG palette index past its palette
    BATCH_CHANGED,     // read to its end, but its file was not the version opened any more
    BATCH_NO_MEMORY,   // libspng could not have the memory to decode it: the run cannot go on
};

// How the batch reads a frame; set once, by batch_take.
enum class batch_way : unsigned char {
    in_buffers,   // expanded or decoded whole into frame buffers from first_buffer on
    from_packets, // a run-length frame read whole into the packet buffer
    band_by_band, // a PNG frame that is not interlaced, decoded into its pool thread's rows
    from_file,    // a run-length frame marked through a window and read again band by band
};

// A frame of the batch. batch_take fills it on the submitting thread; while
// the batch runs, only the pool thread that took it (its owner) changes it,
// and the submitting thread reads it between and after the pool's runs
// (bands_run orders both ways).
struct batch_frame {
    unsigned number; // the reader's frame number
    batch_way way;
    int owner; // the pool thread that took it: a frame read band by band goes on in its rows
    int fd;
    std::uint64_t size;
    tga_header h;
    frame_layout layout;
    tga_colorMap map;
    batch_verdict verdict;
    int first_buffer; // in_buffers: the first of the frame buffers it takes
    // from_packets: its pixel data, packed_room bytes from the layout's pixel
    // offset on, at `packed`, of which packed_size were read. from_file: its
    // window, packed_room bytes at `packed`. marks[band] is where the packets
    // of band `band`'s first stored row start, from the first packet on.
    byte* packed;
    std::uint64_t packed_room;
    std::size_t packed_size;
    tga_runCursor marks[BANDS_MAX];
    bool added; // handed over while the batch was read: its kind was begun
    // band_by_band: its decoder, its bands handed over (from band 0 on), and
    // whether its thread's rows hold band `delivered`, not handed over yet.
    png_rows decoder;
    int delivered;
    bool band_ready;
    file_version opened; // the file as it was opened
};

struct band_lock {
    alignas(64) std::atomic<bool> held;
};

// The frames waiting to be read, and what reading them needs.
struct frame_batch {
    // Set by batch_begin, read-only afterwards, by any thread.
    byte* buffer[FRAME_BUFFERS]; // frame buffer k, nullptr where there is none
    int buffer_count;            // the frame buffers there are
    std::size_t room;            // frames a batch takes: frame buffers, pool threads or BATCH_FRAMES_MAX
    int threads;                 // the pool's threads, which share the packet buffer
    // Pool thread k's rows for a frame decoded band by band; nullptr when the
    // bands do not fit them: every PNG frame is then decoded whole.
    byte* streams;
    std::uint64_t stream_part;
    // The packet buffer, which the run-length frames taken share from its
    // start on; nullptr when there is none: they are expanded into frame
    // buffers.
    byte* packets;
    std::uint64_t packet_bytes;
    png_memory* png;
    const frame_rows* into;
    const file_watch* watch; // what tells a frame's file changed
    int bands;               // the reader's bands, which the rows are handed in

    // The submitting thread's: changed by batch_take, batch_run and
    // batch_clear, read by pool threads only while the batch runs.
    std::size_t taken;
    int buffers_used; // by the frames taken
    std::uint64_t packets_used;
    batch_frame frames[BATCH_FRAMES_MAX]; // see batch_frame for who changes one
    // The frames taken by the pool's runs before this one, whose owners look
    // for what they left waiting for a begin. Set by batch_run between runs.
    std::size_t resumed;
    // Whether the consumer's begin was called for a frame of each kind
    // (frame_kind): the consumer picks its sums by the kind alone. Set by
    // batch_run on the submitting thread between the pool's runs. A frame
    // read band by band hands its rows over only once begin was called for
    // its kind, or, for the first of a kind, once its first band's rows are
    // decoded: a header that lies about the frame's size faults in nothing.
    // A frame read from its packets hands its rows over while the batch is
    // read only once its packets were found to reach its last pixel, and only
    // when begin was called for its kind.
    bool begun[FRAME_KINDS];
    // The first frame (its number) that libspng had no memory for; ~0u:
    // none. Set by batch_run on the submitting thread.
    unsigned starved_from;

    // Any pool thread sets it (relaxed); read once the pool's run is over.
    // A frame decoded band by band was found damaged after some of its bands
    // were added, and its file no longer gave those rows to take them back:
    // it was written to while it was read; or a frame read from its file was
    // not the version opened any more once its bands were added or taken
    // back. The sums are not exact any more.
    std::atomic<bool> changed;
    // The next frame a pool thread takes; at or past `taken`: none is left.
    alignas(64) std::atomic<std::size_t> next;
    // A band of rows is held by one pool thread at a time: taken with
    // acquire, given back with release, so that the rows added by one thread
    // are seen by the next.
    band_lock locks[BANDS_MAX];
};

// Prepares `b` for a run whose frames are expanded into `buffers` or decoded
// into the rows and packet buffer of `memory`, as many at once as these and
// the pool threads take (nullptr: one frame at a time, into the buffers),
// handed to `into` in `bands` bands. Each frame's file is checked against
// the version it was opened as through `watch` once the frame is read to its
// end, before rows of a frame read whole are handed over and before the
// verdict of a frame decoded band by band is final.
void batch_begin(frame_batch* b, byte* const buffers[FRAME_BUFFERS], const batch_memory* memory, const frame_rows& into,
                 int bands, const file_watch* watch);

// Whether the batch has room for `file`, a checked run-length or PNG frame:
// a frame more, and the frame buffers or packet bytes it takes.
bool batch_fits(const frame_batch* b, const frame_file& file);

// Takes frame `number`, a checked run-length or PNG frame that fits, into the
// batch, choosing its way; its file stays open until the batch runs. Returns
// whether the batch is full now.
bool batch_take(frame_batch* b, const frame_file& file, unsigned number);

// The frames taken and not cleared yet.
inline std::size_t batch_taken(const frame_batch* b)
{
    return b->taken;
}

// The reader's number and the verdict of frame k of those taken; the verdict
// is final once the batch has run.
inline unsigned batch_number(const frame_batch* b, std::size_t k)
{
    return b->frames[k].number;
}

inline batch_verdict batch_verdictOf(const frame_batch* b, std::size_t k)
{
    return b->frames[k].verdict;
}

// Reads the frames taken at once on the pool's threads, which must be free,
// each thread taking the next frame left as soon as it is done with one, and
// closes their files; then tells the consumer of every frame read whole (its
// begin, on the calling thread), so that no memory is touched for a frame
// whose packets turned out not to be there, and hands those frames to it,
// each on the thread that read it. A frame read band by band hands its bands
// over while it is decoded, when begin was called for its kind; else it
// stops once its first band is decoded, begin is called for it with the
// others, and it goes on. A frame read from its packets that reach its last
// pixel is handed over at once when begin was called for its kind, else with
// the frames read into buffers. A frame whose rows the consumer refuses has
// all of its rows taken back. Leaves each frame's verdict in it: the caller
// reads them and then empties the batch (batch_clear).
void batch_run(frame_batch* b);

// Empties the batch for the next frames, once their verdicts are read.
void batch_clear(frame_batch* b);

// Whether a frame read band by band had bands added that could not be taken
// back (frame_batch::changed).
bool batch_changed(const frame_batch* b);

// The number of the first frame libspng had no memory for, or ~0u.
unsigned batch_starvedFrom(const frame_batch* b);

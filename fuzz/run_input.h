// The input of frame_run_fuzz: a canvas and a few frames described field by
// field. Every frame is a record of fixed size, so that a mutated byte changes
// one property of one frame and every input still describes whole frames:
//
//   bytes 0-1  canvas width, little-endian, modulo RUN_WIDTH_MAX + 1
//   byte 2     canvas height modulo RUN_HEIGHT_MAX + 1
//   byte 3     frames - RUN_FRAMES_MIN, modulo RUN_FRAMES_MAX - RUN_FRAMES_MIN + 1
//   then RUN_RECORD_BYTES per frame: frame_plan's fields in their order,
//   cut little-endian. Bytes past the input's end read as 0, so an all-zero
//   record is a whole plain 24-bit frame.
//   then the byte `extra` (the frame whose file changes, the leases) and
//   the byte `sequence` (run_sequenceOf: one still or a numbered sequence).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fixture/tga_bytes.h"

enum {
    RUN_WIDTH_MAX = 320,
    RUN_HEIGHT_MAX = 64,
    RUN_FRAMES_MIN = 2,
    RUN_FRAMES_MAX = 12,
    RUN_HEAD_BYTES = 4,
    RUN_RECORD_BYTES = 12,
};

// What a frame is stored as.
struct run_kind {
    std::uint8_t type, pixel_size, map_entry_size;
};

// The kinds a record chooses from, plain 24-bit first.
extern const run_kind RUN_KINDS[];
extern const unsigned RUN_KIND_COUNT;

enum frame_flag {
    // Colour-mapped frames only: every stored index is base_index but that
    // of canvas pixel (0, 0), which is odd_index.
    FLAG_INDICES = 1,
    // One pixel wider than the canvas.
    FLAG_WIDER = 2,
    // With an identification field.
    FLAG_ID = 4,
    // Run-length packets of at most 3 pixels.
    FLAG_SHORT_PACKETS = 8,
    // When not cut: followed by zeros, more than the run-length batch's
    // packet buffer holds on any canvas of the input, so that a run-length
    // frame is expanded into a slot.
    FLAG_TRAILING = 16,
};

// The alpha of the colours of frames with alpha (shape's high nibble, modulo 4).
enum run_alpha { ALPHA_ANY, ALPHA_OPAQUE, ALPHA_CLEAR, ALPHA_EXTREMES };

struct frame_plan {
    std::uint8_t kind = 0;       // RUN_KINDS[kind % RUN_KIND_COUNT]
    std::uint8_t descriptor = 0; // the header's descriptor byte
    std::uint8_t seed = 0;       // of the colours
    std::uint8_t colours = 0;    // distinct colours - 1; a map takes at most 256 - map_origin
    std::uint8_t shape = 0;      // low nibble: longest run of equal pixels - 1; high nibble: run_alpha
    std::uint8_t map_origin = 0; // the first index of the map
    // Low nibble: entries left out at the end of the map (their indices fall
    // outside it); high nibble: added to the origin in the header afterwards
    // (the lowest indices fall below it, the others shift).
    std::uint8_t map_damage = 0;
    std::uint8_t flags = 0; // frame_flag
    std::uint8_t base_index = 0, odd_index = 0;
    std::uint16_t cut = 0; // bytes cut off the file's end, modulo its size + 1
};

struct run_plan {
    unsigned width = 0, height = 0;
    std::vector<frame_plan> frames;
    // Low nibble: the frame whose file reads as changed once read, plus one
    // (0: none); bit 4: the leases of the others report broken.
    std::uint8_t extra = 0;
    std::uint8_t sequence = 0; // run_sequenceOf
};

// What a run makes of its frames: one still, or a numbered sequence.
enum run_way { WAY_STILL, WAY_GROUP, WAY_WINDOW };
struct run_sequence {
    run_way way = WAY_STILL;
    unsigned n = 0;         // -group N or -window N
    unsigned degrees = 360; // -shutter DEG under -group; 360 where none is given
    bool shutter = false;   // -shutter is given
};

// Bits 0-1: 0 one still, 1 -group N, 2 -group N -shutter DEG, 3 -window N;
// bits 2-5: N - 1; bits 6-7: DEG, one of 1, 90, 180 and 359.
run_sequence run_sequenceOf(std::uint8_t byte);

run_plan run_decode(const std::uint8_t* data, std::size_t size);

// The input that decodes to `plan`, whose width, height and frame count are
// within range; without its last two bytes where they are 0.
bytes run_encode(const run_plan& plan);

// The bytes of the file of frame `f` on `plan`'s canvas.
bytes run_frameFile(const run_plan& plan, const frame_plan& f);

// The name of frame i's file; the listing sorts them in the order of the
// frames.
std::string run_frameName(std::size_t i);

// Run-length encoded pixel data (image types 9, 10 and 11).
//
// The pixel data is a sequence of packets, each a header byte and pixels
// stored as the uncompressed kind stores them:
//   bit 7 set:   a repeat packet, one stored pixel that stands for
//                (bits 0-6) + 1 pixels;
//   bit 7 clear: a raw packet, (bits 0-6) + 1 stored pixels that follow.
// The expanded pixels are the uncompressed pixel block: Width x Height
// stored pixels, rows in stored order. A packet may run across row ends. A
// packet that runs past the last pixel is cut at the image end: of a raw
// packet only the pixels up to the end need to be present. A frame whose
// packets end before its last pixel is incomplete.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tga/tga.h"

// The most bytes one packet takes: its header and 128 pixels of 4 bytes.
enum { TGA_PACKET_BYTES_MAX = 1 + 128 * 4 };

// Expands the whole packets at the start of `in` (`in_size` bytes) into
// stored pixels of `pixel_bytes` bytes (1 to 4) at `out`, which has room for
// `room` more pixels: packets are taken while pixels remain to be written and
// the next packet is present in full (up to the image end, see above). Never
// reads past in + in_size nor writes past out + room x pixel_bytes. Returns
// the bytes of `in` used and sets *written to the pixels written. When
// *written < room, the bytes not used (fewer than TGA_PACKET_BYTES_MAX) are
// the start of the next packet: the caller prepends them to the input that
// follows, or, at the end of the data, the frame is incomplete.
std::size_t tga_expandRuns(const byte* in, std::size_t in_size, unsigned pixel_bytes,
                           byte* out, std::uint64_t room, std::uint64_t* written);

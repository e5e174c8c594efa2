// A numbered sequence of results (-group, -shutter, -window): the listed
// frames form consecutive blocks of N, each block's averaged frames giving
// one output, or each listed frame gives one output, the mean of the window
// of N listed frames around it; the outputs are named by a PATTERN with one
// run of '#'. What is pure arithmetic on the
// listing lives here; the run itself is sequence_run.h's.
#pragma once

#include <cstddef>

#include "platform/dir_search.h"
#include "quilmar/options.h"

enum { SEQUENCE_GROUP_MAX = 100000, SEQUENCE_SHUTTER_MAX = 360 };

// What the output names look like: prefix, a number of at least `digits`
// digits, suffix.
struct sequence_pattern {
    const char* text = nullptr; // the PATTERN itself
    std::size_t prefix = 0;     // bytes before the run of '#'
    std::size_t digits = 0;     // the run's length
};

// Blocks of `group` listed frames, of which the frames at block positions
// [lead, lead + open) are averaged: open = max(1, round(group x shutter /
// 360)), halves up, and lead = floor((group - open) / 2). Or, with
// `window`, one output for each listed frame k (from 0): the mean of listed
// frames [k - behind, k + ahead] that exist, behind = floor((window - 1) /
// 2) and ahead = ceil((window - 1) / 2).
struct sequence_plan {
    bool active = false; // -group or -window was given
    unsigned group = 0;  // 0 under -window
    unsigned open = 0;
    unsigned lead = 0;
    unsigned window = 0; // 0 under -group
    unsigned behind = 0, ahead = 0;
    sequence_pattern pattern;
};

// The frames of one block: listed frames [first, end) (0-based), of which
// [open_first, open_end) are inside the shutter (possibly none, in a short
// last block).
struct sequence_block {
    std::size_t first, end;
    std::size_t open_first, open_end;
};

// The plan the command line asks for. Returns 1 with *plan filled (inactive
// without -group and -window), or prints one line saying how to write it and
// returns 0: -group and -window together, -group, -window or -shutter out of
// range or not a whole number, -shutter without -group, -group or -window
// without -o PATTERN or with a PATTERN holding no '#' or more than one run
// of them.
int sequence_choose(const options& o, sequence_plan* plan);

// Whether `text` holds exactly one run of '#', and where.
bool sequence_patternOf(const char* text, sequence_pattern* pattern);

// The number of blocks for `frames` listed frames.
std::size_t sequence_blocks(const sequence_plan& plan, std::size_t frames);

// Block `b` (from 0) of `frames` listed frames.
sequence_block sequence_blockOf(const sequence_plan& plan, std::size_t b, std::size_t frames);

// The listed frames [first, end) (0-based) of the window of output `k`
// (from 0) of `frames` listed frames.
struct sequence_window {
    std::size_t first, end;
};
sequence_window sequence_windowOf(const sequence_plan& plan, std::size_t k, std::size_t frames);

// The bytes sequence_name needs for any number, its NUL among them.
std::size_t sequence_nameBytes(const sequence_pattern& p);

// Writes the name of output `number` (from 1) to `out` (sequence_nameBytes
// of room): the run of '#' replaced by the number, zero-padded to the run's
// length, or longer where the number needs more digits.
void sequence_name(const sequence_pattern& p, std::size_t number, char* out);

// Whether `name`, an entry of the pattern's directory, is one the pattern may
// name: the last component of its prefix, at least `digits` decimal digits,
// then its suffix, the letters in any case (as the listing takes -o's PATH).
// Never for a pattern whose run of '#' lies in a directory's name.
bool sequence_names(const sequence_pattern& p, const char* name);

// The filter that leaves the names sequence_names takes out of the current
// directory's listing and its PNG count, when the pattern's directory is the
// current directory (by device and inode); else one that leaves out none.
// It refers to `p`, which must outlive the listing.
name_filter sequence_leaving(const sequence_pattern& p);

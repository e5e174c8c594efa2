/*
 * Wraps positioned reads as a tga_source whose user pointer is the descriptor's address,
 * dereferenced at each read.
 */
#include "frames/frame_file.h"

#include "platform/read_at.h"
#include "tga/tga_source.h"

static std::uint64_t read_file(void* user, byte* dest, std::uint64_t length, std::uint64_t offset)
{
    return read_at(*static_cast<const int*>(user), dest, length, offset);
}

tga_source frame_source(const int* fd)
{
    return {read_file, const_cast<int*>(fd)};
}

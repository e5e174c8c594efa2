// bench_uncache: drops files from the page cache, so that the next read of
// them goes to the disk.
//
//   bench_uncache FILE...
//
// Writes back any dirty pages of each file, asks the kernel to drop its cached
// pages (posix_fadvise POSIX_FADV_DONTNEED), and prints how much of all the
// files' pages are still cached afterwards, as "resident PERCENT". A file
// system that keeps files in memory (tmpfs) stays at 100. Status 1 when a file
// cannot be opened.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Adds the number of pages of `fd` (of `size` bytes) and how many of them are
// in the page cache to *pages and *resident; false when that cannot be told.
bool count_resident(int fd, std::uint64_t size, std::uint64_t* pages, std::uint64_t* resident)
{
    if (size == 0)
        return true;
    long page = sysconf(_SC_PAGESIZE);
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return false;
    std::vector<unsigned char> in_core((size + std::uint64_t(page) - 1) / std::uint64_t(page));
    bool told = mincore(map, size, in_core.data()) == 0;
    munmap(map, size);
    if (!told)
        return false;
    *pages += in_core.size();
    for (unsigned char c : in_core)
        *resident += c & 1;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::uint64_t pages = 0, resident = 0;
    bool told = true;
    for (int i = 1; i < argc; i++) {
        int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            std::fprintf(stderr, "bench_uncache: cannot open %s: %s\n", argv[i], std::strerror(errno));
            return 1;
        }
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        told = count_resident(fd, std::uint64_t(st.st_size), &pages, &resident) && told;
        close(fd);
    }
    if (told)
        std::printf("resident %.1f\n", pages ? 100.0 * double(resident) / double(pages) : 0.0);
    else
        std::printf("resident unknown\n");
    return 0;
}

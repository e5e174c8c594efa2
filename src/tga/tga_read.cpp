/*
 * Opens a frame file, reads its header into the shared tgaheader, tgah and CIF, and decides
 * whether it is acceptable. The header calls read through the descriptor in tga, so the file must
 * be opened before them and closed after. Parsing is separate from reading, so bytes already in
 * memory take the same path.
 */
#include "tga/tga_read.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/read_at.h"
#include "tga/tga_info.h"

int tga = -1;

int tga_headerFrom(const byte* head, std::uint64_t got, tga_reading reading)
{
    std::memset(tgaheader, 0, sizeof tgaheader);
    std::memcpy(tgaheader, head, got < TGA_HEADER_SIZE ? got : std::uint64_t(TGA_HEADER_SIZE));
    tga_unpackHeader(tgaheader, &tgah);
    std::uint64_t id = 0;
    if (got > TGA_HEADER_SIZE) {
        id = got - TGA_HEADER_SIZE;
        if (id > tgah.CharacterIdentificationField)
            id = tgah.CharacterIdentificationField;
    }
    // The length is the smaller of what was read and what the header announces: 30 bytes with 20
    // announced leave 30 - 18 = 12 to copy.
    std::memcpy(CIF, head + TGA_HEADER_SIZE, id);
    CIF[id] = 0;
    return got >= TGA_HEADER_SIZE && tga_headerAcceptable(&tgah, reading);
}

int tga_readHeader(tga_reading reading)
{
    // The identification length is a single header byte, so one read of this size covers the
    // longest field.
    byte head[TGA_HEADER_SIZE + 255];
    return tga_headerFrom(head, read_at(tga, head, sizeof head, 0), reading);
}

int fread_tgaheader(const char* name, tga_reading reading)
{
    int acceptable = tga_readHeader(reading);
    if (!acceptable)
        info_tgaheader(name, reading);
    return acceptable;
}

// O_NONBLOCK: a name that turned into a FIFO since the listing must not hang
// the run; fstat then refuses it.
int tga_openRegularFd(const char* name, std::uint64_t* size, file_version* version)
{
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    const int cause = fstat(fd, &st) != 0 ? errno : 0;
    if (cause != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // close can change errno, so the saved cause is put back after it.
        errno = cause;
        return -1;
    }
    *size = std::uint64_t(st.st_size);
    if (version)
        *version = {*size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    return fd;
}

int tga_openRegular(const char* name, std::uint64_t* size, file_version* version)
{
    tga = tga_openRegularFd(name, size, version);
    return tga >= 0;
}

void tga_close()
{
    close(tga);
    tga = -1;
}

int canvas_widthHeight(const char* name, tga_reading reading)
{
    std::uint64_t size;
    if (name == nullptr || !tga_openRegular(name, &size))
        return 0;
    fread_tgaheader(name, reading);
    tga_close();
    // The size is stored low byte first: bytes 128 and 2 give 2 x 256 + 128 = 640.
    canvas_tgah.Width = word(tgaheader[13] * 256 + tgaheader[12]);
    canvas_tgah.Height = word(tgaheader[15] * 256 + tgaheader[14]);
    return 1;
}

#include "tga/tga_read.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/read_at.h"
#include "tga/tga_info.h"

int tga = -1;

int tga_headerFrom(const byte* head, std::uint64_t got)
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
    std::memcpy(CIF, head + TGA_HEADER_SIZE, id);
    CIF[id] = 0;
    return got >= TGA_HEADER_SIZE && tga_headerAcceptable(&tgah);
}

int tga_readHeader()
{
    byte head[TGA_HEADER_SIZE + 255];
    return tga_headerFrom(head, read_at(tga, head, sizeof head, 0));
}

int fread_tgaheader(const char* name)
{
    int acceptable = tga_readHeader();
    if (!acceptable)
        info_tgaheader(name);
    return acceptable;
}

// O_NONBLOCK: a name that turned into a FIFO since the listing must not hang
// the run; fstat then refuses it.
int tga_openRegular(const char* name, std::uint64_t* size)
{
    tga = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (tga < 0)
        return 0;
    struct stat st;
    if (fstat(tga, &st) != 0 || !S_ISREG(st.st_mode)) {
        tga_close();
        return 0;
    }
    *size = std::uint64_t(st.st_size);
    return 1;
}

void tga_close()
{
    close(tga);
    tga = -1;
}

int canvas_widthHeight(const char* name)
{
    std::uint64_t size;
    if (name == nullptr || !tga_openRegular(name, &size))
        return 0;
    fread_tgaheader(name);
    tga_close();
    canvas_tgah.Width = word(tgaheader[13] * 256 + tgaheader[12]);
    canvas_tgah.Height = word(tgaheader[15] * 256 + tgaheader[14]);
    return 1;
}

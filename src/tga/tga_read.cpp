#include "tga/tga_read.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/read_at.h"
#include "tga/tga_info.h"

int tga = -1;

int tga_readHeader()
{
    std::memset(tgaheader, 0, sizeof tgaheader);
    int acceptable = read_at(tga, tgaheader, TGA_HEADER_SIZE, 0) == TGA_HEADER_SIZE;
    tga_unpackHeader(tgaheader, &tgah);
    CIF[0] = 0;
    if (tgah.CharacterIdentificationField != 0) {
        std::uint64_t got = read_at(tga, CIF, tgah.CharacterIdentificationField, TGA_HEADER_SIZE);
        CIF[got] = 0;
    }
    return acceptable && tga_headerAcceptable(&tgah);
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

/*
 * Picks the result format from the output path's extension and tells, by the QUILMAR_PNG and
 * QUILMAR_EXR build switches, whether that format can be written.
 */
#include "output/result_format.h"

#include <cstring>
#include <strings.h>

result_format result_formatOf(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    // Searched only after the last slash, so that a dot in a directory's name does not count:
    // "out.png/frame" gives RESULT_UNKNOWN.
    const char* dot = std::strrchr(base, '.');
    if (dot == nullptr || dot == base)
        return RESULT_UNKNOWN;
    if (strcasecmp(dot, ".tga") == 0)
        return RESULT_TGA;
    if (strcasecmp(dot, ".png") == 0)
        return RESULT_PNG;
    if (strcasecmp(dot, ".exr") == 0)
        return RESULT_EXR;
    return RESULT_UNKNOWN;
}

bool result_formatBuilt(result_format format)
{
    switch (format) {
    case RESULT_TGA:
        return true;
    case RESULT_PNG:
#ifdef QUILMAR_PNG
        return true;
#else
        return false;
#endif
    case RESULT_EXR:
#ifdef QUILMAR_EXR
        return true;
#else
        return false;
#endif
    case RESULT_UNKNOWN:
        break;
    }
    return false;
}

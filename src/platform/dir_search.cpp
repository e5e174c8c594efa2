#include "platform/dir_search.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

int has_tga_suffix(const char* name)
{
    std::size_t n = std::strlen(name);
    return n >= 4 && strcasecmp(name + n - 4, ".tga") == 0;
}

std::vector<std::string> frame_files(const char* output)
{
    std::vector<std::string> names;
    DIR* dir = opendir(".");
    if (dir == nullptr)
        return names;
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        struct stat st;
        if (name[0] == '.' || !has_tga_suffix(name) || strcasecmp(name, output) == 0)
            continue;
        if (stat(name, &st) == 0 && S_ISREG(st.st_mode))
            names.emplace_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

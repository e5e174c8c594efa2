#include "platform/dir_search.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include "platform/resource_errors.h"

namespace {

bool has_suffix(const char* name, const char* suffix)
{
    std::size_t n = std::strlen(name);
    return n >= 4 && strcasecmp(name + n - 4, suffix) == 0;
}

// The first blocks, when they fit: a few dozen names.
enum { TEXT_START = 4096, STARTS_START = 256 };

// Gives *block room for at least `needed` units of `unit` bytes: doubles its
// capacity, or takes `first` units at the start, when that fits in
// `available` with everything the list holds (the old block included, as
// realloc may copy), else exactly `needed`. Returns false, changing nothing,
// when not even that fits or the system refuses it.
bool grow(void** block, std::size_t* capacity, std::uint64_t needed, std::size_t unit, std::size_t first,
          const frame_list& l, std::uint64_t available)
{
    std::uint64_t want = *capacity == 0 ? first : 2 * std::uint64_t(*capacity);
    if (want < needed || frame_list_bytes(l) + want * unit > available)
        want = needed;
    if (frame_list_bytes(l) + want * unit > available)
        return false;
    void* larger = std::realloc(*block, std::size_t(want * unit));
    if (larger == nullptr)
        return false;
    *block = larger;
    *capacity = std::size_t(want);
    return true;
}

// Whether the entry `name`, which is the regular file `followed`, is the
// entry `written`.
bool is_written(const char* name, const struct stat& followed, const file_identity& written)
{
    struct stat own;
    const struct stat* st = &followed;
    if (written.link) {
        if (lstat(name, &own) != 0)
            return false;
        st = &own;
    }
    return std::uint64_t(st->st_dev) == written.device && std::uint64_t(st->st_ino) == written.inode;
}

void clear(frame_list& l)
{
    std::free(l.text);
    std::free(l.starts);
    l.text = nullptr;
    l.starts = nullptr;
    l.count = l.text_used = l.text_capacity = l.starts_capacity = 0;
}

} // namespace

std::uint64_t frame_list_bytes(const frame_list& l)
{
    return std::uint64_t(l.text_capacity) + std::uint64_t(l.starts_capacity) * sizeof(std::uint32_t);
}

bool frame_list_append(frame_list* list, const char* name, std::uint64_t available)
{
    frame_list& l = *list;
    const std::size_t length = std::strlen(name) + 1;
    // Offsets are 32 bits: 4 GiB of names is far beyond any directory.
    if (std::uint64_t(l.text_used) + length > UINT32_MAX)
        return false;
    if (l.text_used + length > l.text_capacity) {
        void* block = l.text;
        if (!grow(&block, &l.text_capacity, l.text_used + length, 1, TEXT_START, l, available))
            return false;
        l.text = static_cast<char*>(block);
    }
    if (l.count == l.starts_capacity) {
        void* block = l.starts;
        if (!grow(&block, &l.starts_capacity, l.count + 1, sizeof(std::uint32_t), STARTS_START, l, available))
            return false;
        l.starts = static_cast<std::uint32_t*>(block);
    }
    std::memcpy(l.text + l.text_used, name, length);
    l.starts[l.count++] = std::uint32_t(l.text_used);
    l.text_used += length;
    return true;
}

frame_list::~frame_list()
{
    clear(*this);
}

file_identity file_identify(const char* path)
{
    file_identity id;
    struct stat st;
    if (lstat(path, &st) == 0) {
        id.known = true;
        id.link = S_ISLNK(st.st_mode);
        id.device = std::uint64_t(st.st_dev);
        id.inode = std::uint64_t(st.st_ino);
    }
    return id;
}

frame_listing frame_files(const char* output, std::uint64_t available, frame_list* list, int* error,
                          const file_identity& written, const png_listing& png, const name_filter& leaving)
{
    frame_list& l = *list;
    DIR* dir = opendir(".");
    if (dir == nullptr) {
        *error = errno;
        return FRAMES_UNREADABLE;
    }
    frame_listing outcome = FRAMES_LISTED;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                *error = errno;
                outcome = FRAMES_UNREADABLE;
            }
            break;
        }
        const char* name = entry->d_name;
        const bool png_name = has_suffix(name, ".png");
        if (name[0] == '.' || !(png_name || has_suffix(name, ".tga")) || strcasecmp(name, output) == 0)
            continue;
        if (leaving.leaves_out && leaving.leaves_out(leaving.context, name))
            continue;
        // The entry's type spares a stat per frame where the file system
        // gives it; links and unknown types are followed. Only a stat tells
        // whether an entry is the written file.
        const bool maybe_regular = entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
        if (entry->d_type != DT_REG && !maybe_regular)
            continue;
        // A stat that fails for lack of kernel memory says nothing of the
        // entry: the listing fails rather than leave it out.
        struct stat st;
        const bool stated = maybe_regular || written.known;
        if (stated && stat(name, &st) != 0) {
            if (resources_lacked(errno)) {
                *error = errno;
                outcome = FRAMES_UNREADABLE;
                break;
            }
            continue;
        }
        if (stated && !S_ISREG(st.st_mode))
            continue;
        if (written.known && is_written(name, st, written))
            continue;
        if (png_name && !png.taken) {
            if (png.seen)
                ++*png.seen;
            continue;
        }
        if (!frame_list_append(&l, name, available)) {
            outcome = FRAMES_TOO_MANY;
            break;
        }
    }
    closedir(dir);
    if (outcome != FRAMES_LISTED) {
        clear(l);
        return outcome;
    }
    frame_list_sort(&l, available);
    return FRAMES_LISTED;
}

void frame_list_sort(frame_list* list, std::uint64_t available)
{
    frame_list& l = *list;
    if (l.count < 2)
        return;
    // The names of a sequence share their first bytes ("frame0001.tga"):
    // past those, the next 8 bytes, high byte first and zeros past the name's
    // end, order nearly every pair in one integer comparison, as strcmp
    // would. Only names alike in those 8 bytes are compared further.
    const char* first = l.text + l.starts[0];
    std::size_t shared = std::strlen(first);
    for (std::size_t i = 1; i < l.count && shared > 0; i++) {
        const char* name = l.text + l.starts[i];
        std::size_t n = 0;
        while (n < shared && name[n] == first[n])
            n++;
        shared = n;
    }
    struct keyed {
        std::uint64_t key;
        std::uint32_t start;
    };
    const std::uint64_t extra = std::uint64_t(l.count) * sizeof(keyed);
    keyed* keys = frame_list_bytes(l) + extra <= available ? static_cast<keyed*>(std::malloc(std::size_t(extra))) : nullptr;
    if (keys == nullptr) {
        std::sort(l.starts, l.starts + l.count,
                  [&l](std::uint32_t a, std::uint32_t b) { return std::strcmp(l.text + a, l.text + b) < 0; });
        return;
    }
    for (std::size_t i = 0; i < l.count; i++) {
        const unsigned char* rest = reinterpret_cast<const unsigned char*>(l.text + l.starts[i] + shared);
        std::uint64_t key = 0;
        bool ended = false;
        for (int b = 0; b < 8; b++) {
            ended = ended || rest[b] == 0;
            key = key << 8 | (ended ? 0u : rest[b]);
        }
        keys[i] = {key, l.starts[i]};
    }
    std::sort(keys, keys + l.count, [&l, shared](const keyed& a, const keyed& b) {
        if (a.key != b.key)
            return a.key < b.key;
        // A zero low byte: both names end within the key, and are equal.
        return (a.key & 0xff) != 0 && std::strcmp(l.text + a.start + shared + 8, l.text + b.start + shared + 8) < 0;
    });
    // The run reads the names in this order, one a frame, while the frames'
    // bytes pass through the caches: in a block of their own in that order,
    // a cache line brings the next few names.
    char* text = frame_list_bytes(l) + extra + l.text_used <= available
        ? static_cast<char*>(std::malloc(l.text_used)) : nullptr;
    std::size_t used = 0;
    for (std::size_t i = 0; i < l.count; i++) {
        l.starts[i] = keys[i].start;
        if (text) {
            const std::size_t length = std::strlen(l.text + keys[i].start) + 1;
            std::memcpy(text + used, l.text + keys[i].start, length);
            l.starts[i] = std::uint32_t(used);
            used += length;
        }
    }
    std::free(keys);
    if (text) {
        std::free(l.text);
        l.text = text;
        l.text_capacity = l.text_used;
    }
}

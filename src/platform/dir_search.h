// Finding the frame files of a directory.
#pragma once

#include <cstddef>
#include <cstdint>

// Names held compactly: their bytes, each ended by a NUL, in one block, and
// where each one starts in another, 4 bytes a name.
struct frame_list {
    char* text = nullptr;             // the names
    std::uint32_t* starts = nullptr;  // starts[i]: offset of name i in text
    std::size_t count = 0;
    std::size_t text_used = 0, text_capacity = 0, starts_capacity = 0;

    frame_list() = default;
    frame_list(const frame_list&) = delete;
    frame_list& operator=(const frame_list&) = delete;
    ~frame_list();

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const char* operator[](std::size_t i) const { return text + starts[i]; }

    struct iterator {
        const frame_list* list;
        std::size_t i;
        const char* operator*() const { return (*list)[i]; }
        iterator& operator++() { i++; return *this; }
        bool operator!=(const iterator& other) const { return i != other.i; }
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, count}; }
};

// The bytes the blocks of `l` hold, as the list is weighed.
std::uint64_t frame_list_bytes(const frame_list& l);

// Appends `name` to *list as frame_files does, weighing the list the same
// way: it never holds more than `available` bytes, counting a block twice
// while it is moved to a larger one. Returns false, the names left as they
// were, when the name does not fit or the system refuses the memory.
bool frame_list_append(frame_list* list, const char* name, std::uint64_t available);

// Puts the names of *list in byte-wise order (strcmp's). Takes 16 bytes a
// name beside the list while they fit in `available` with it, and the
// system grants them; else sorts in place, more slowly.
void frame_list_sort(frame_list* list, std::uint64_t available);

// A directory entry by its identity rather than its name: the device and
// inode of the file it is, or of the link when it is a symbolic link.
struct file_identity {
    bool known = false; // the entry exists
    bool link = false;  // it is a symbolic link
    std::uint64_t device = 0, inode = 0;
};

// The identity of the entry `path` itself, not followed when it is a symbolic
// link; unknown when there is none.
file_identity file_identify(const char* path);

// Whether frame_files takes PNG frames too (-png), and where it counts the
// PNG files it leaves out when it does not (nullptr: nowhere).
struct png_listing {
    bool taken = false;
    std::size_t* seen = nullptr;
};

// Names that frame_files treats as absent from the directory, kept out of
// the list and of the PNG count alike: a run's own outputs, say. `leaves_out`
// is called with `context` and each entry's name that could be a frame
// (nullptr: none is left out).
struct name_filter {
    bool (*leaves_out)(const void* context, const char* name) = nullptr;
    const void* context = nullptr;
};

// How frame_files ended.
enum frame_listing {
    FRAMES_LISTED,
    FRAMES_UNREADABLE, // the directory could not be opened or read
    FRAMES_TOO_MANY,   // the list does not fit in the memory it may take
};

// Lists the frame files of the current directory into *list, which must be
// empty, sorted byte-wise by name: entries that are regular files (following
// symbolic links), whose name does not start with '.', ends in ".tga" (or,
// when png.taken, ".png") in any letter case and is not `output` in any
// letter case. The PNG files that would be frames but for png.taken are
// counted into *png.seen. Names `leaving` leaves out are neither listed nor
// counted. Names are as they are
// on disk. When `written` is known, an entry that is that file is left out
// as well: one of the same device and inode, through a symbolic link too; when
// `written` is a symbolic link, only the link itself (what it points to may
// be a frame).
//
// The list is weighed as it grows: it never holds more than `available`
// bytes, counting a block twice while it is moved to a larger one, and an
// allocation refused by the system ends the listing too. A list of B bytes
// (the names with their NULs and 4 bytes each) is never listed when
// B > available, and always when 2 x B <= available and the system grants
// the memory.
//
// Returns FRAMES_LISTED; FRAMES_UNREADABLE with the cause in *error when the
// directory cannot be opened or an entry cannot be read, also when what a
// link or an entry of unknown type names cannot be looked up for lack of
// resources; FRAMES_TOO_MANY when the list cannot be held. After a failure
// *list is empty.
frame_listing frame_files(const char* output, std::uint64_t available, frame_list* list, int* error,
                          const file_identity& written = file_identity{}, const png_listing& png = png_listing{},
                          const name_filter& leaving = name_filter{});

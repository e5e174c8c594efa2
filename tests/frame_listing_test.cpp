// The frame listing over a scratch directory: which entries are frames, their
// order, and the memory the list may take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"
#include "platform/dir_search.h"

namespace {

std::vector<std::string> names_of(const frame_list& list)
{
    std::vector<std::string> out;
    for (const char* name : list)
        out.push_back(name);
    return out;
}

TEST(FrameListing, RegularTgaFilesInByteOrder)
{
    scratch_dir dir;
    for (const char* name : {"b.tga", "B.tga", "a.tga", "c.TGA", "A.Tga", ".hidden.tga", "quilmar.tga",
                             "QUILMAR.TGA", "x.tg", "y.tga.bak", "\xC3\xA9t\xC3\xA9.tga", "_.tga"})
        write_file(dir.file(name), {});
    ASSERT_EQ(mkdir(dir.file("directory.tga").c_str(), 0755), 0);
    ASSERT_EQ(symlink("a.tga", dir.file("link.tga").c_str()), 0);
    ASSERT_EQ(symlink("missing.tga", dir.file("dangling.tga").c_str()), 0);
    working_in here(dir.path);
    frame_list list;
    int cause = -1;
    ASSERT_EQ(frame_files("quilmar.tga", UINT64_MAX, &list, &cause), FRAMES_LISTED);
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"A.Tga", "B.tga", "_.tga", "a.tga", "b.tga", "c.TGA",
                                                        "link.tga", "\xC3\xA9t\xC3\xA9.tga"}));
    EXPECT_EQ(cause, -1);
}

// The written file is left out by what it is, not by its name: every entry
// that leads to it, but no copy of it. A written file that is a symbolic link
// leaves out only the link, and what it points to stays a frame.
TEST(FrameListing, TheWrittenFileIsLeftOutByIdentity)
{
    scratch_dir dir;
    for (const char* name : {"a.tga", "copy.tga", "out.tga", "z.tga"})
        write_file(dir.file(name), {});
    ASSERT_EQ(link(dir.file("out.tga").c_str(), dir.file("hard.tga").c_str()), 0);
    ASSERT_EQ(symlink("out.tga", dir.file("link.tga").c_str()), 0);
    ASSERT_EQ(symlink("z.tga", dir.file("zlink.tga").c_str()), 0);
    working_in here(dir.path);
    struct identity_case {
        const char* written;
        std::vector<std::string> listed;
    };
    const identity_case cases[] = {
        {"out.tga", {"a.tga", "copy.tga", "z.tga", "zlink.tga"}},
        {"hard.tga", {"a.tga", "copy.tga", "z.tga", "zlink.tga"}},
        {"zlink.tga", {"a.tga", "copy.tga", "hard.tga", "link.tga", "out.tga", "z.tga"}},
        {"missing.tga", {"a.tga", "copy.tga", "hard.tga", "link.tga", "out.tga", "z.tga", "zlink.tga"}},
    };
    for (const identity_case& c : cases) {
        SCOPED_TRACE(c.written);
        frame_list list;
        int cause = 0;
        ASSERT_EQ(frame_files("quilmar.tga", UINT64_MAX, &list, &cause, file_identify(c.written)), FRAMES_LISTED);
        EXPECT_EQ(names_of(list), c.listed);
    }
}

// A name filter takes its names out of the directory as the listing sees
// it: neither listed nor counted as PNG files, with -png or without.
TEST(FrameListing, NamesAFilterLeavesOutAreNeitherListedNorCounted)
{
    scratch_dir dir;
    for (const char* name : {"a.tga", "a.png", "out1.tga", "out2.png", "OUT3.PNG", "z.png"})
        write_file(dir.file(name), {});
    working_in here(dir.path);
    const auto outputs = [](const void* prefix, const char* name) {
        return strncasecmp(name, static_cast<const char*>(prefix), 3) == 0;
    };
    struct filter_case {
        bool png, filtered;
        std::vector<std::string> listed;
        std::size_t png_seen;
    };
    const filter_case cases[] = {
        {false, false, {"a.tga", "out1.tga"}, 4},
        {false, true, {"a.tga"}, 2},
        {true, false, {"OUT3.PNG", "a.png", "a.tga", "out1.tga", "out2.png", "z.png"}, 0},
        {true, true, {"a.png", "a.tga", "z.png"}, 0},
    };
    for (const filter_case& c : cases) {
        SCOPED_TRACE(std::string(c.png ? "-png" : "no -png") + (c.filtered ? ", filtered" : ""));
        frame_list list;
        int cause = 0;
        std::size_t seen = 0;
        const name_filter leaving = c.filtered ? name_filter{outputs, "out"} : name_filter{};
        ASSERT_EQ(frame_files("quilmar.tga", UINT64_MAX, &list, &cause, file_identity{}, png_listing{c.png, &seen},
                              leaving),
                  FRAMES_LISTED);
        EXPECT_EQ(names_of(list), c.listed);
        EXPECT_EQ(seen, c.png_seen);
    }
}

// The list never takes more than it may: refused when the names alone do not
// fit, listed whenever twice their size does. 660 names of 201 bytes just pass
// 128 KiB, where doubling the block would not fit in twice their size.
TEST(FrameListing, TheListIsWeighed)
{
    scratch_dir dir;
    std::vector<std::string> expected;
    std::uint64_t list_bytes = 0;
    for (int i = 0; i < 660; i++) {
        std::string name = std::to_string(100000 + i) + std::string(190, 'n') + ".tga";
        write_file(dir.file(name), {});
        expected.push_back(name);
        list_bytes += name.size() + 1 + 4;
    }
    working_in here(dir.path);
    struct weigh_case {
        std::uint64_t available;
        frame_listing outcome;
    };
    for (weigh_case c : {weigh_case{list_bytes - 1, FRAMES_TOO_MANY}, weigh_case{list_bytes / 2, FRAMES_TOO_MANY},
                         weigh_case{0, FRAMES_TOO_MANY}, weigh_case{2 * list_bytes, FRAMES_LISTED},
                         weigh_case{UINT64_MAX, FRAMES_LISTED}}) {
        SCOPED_TRACE(c.available);
        frame_list list;
        int cause = 0;
        ASSERT_EQ(frame_files("quilmar.tga", c.available, &list, &cause), c.outcome);
        if (c.outcome == FRAMES_LISTED) {
            EXPECT_EQ(names_of(list), expected);
            EXPECT_LE(list.text_capacity + 4 * list.starts_capacity, c.available);
        } else {
            EXPECT_TRUE(list.empty());
        }
    }
}

// The sort gives strcmp's order whether the names share a start or not, differ
// within their first 8 bytes past it or only beyond, end inside those bytes
// or are prefixes of one another, with bytes above 127 too; and the same
// order, the list no larger, whatever memory it has beside the list.
TEST(FrameListing, NamesAreSortedAsStrcmpOrdersThem)
{
    std::vector<std::string> sequence;
    for (int i = 0; i < 300; i++)
        sequence.push_back("frame" + std::string(i % 7 == 0 ? "x" : "") + std::to_string(1000 + (i * 7919) % 300)
                           + ".tga");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"only.tga"},
        {"b.tga", "a.tga"},
        sequence,
        {"abc", "ab", "abcd", "a", "abcdefghijkl", "abcdefghijk", "abcdefghijklm", "abcdefgh", "abcdefghi"},
        {"pre_0123456789B.tga", "pre_0123456789A.tga", "pre_01234567.tga", "pre_0123456.tga", "pre_012345678.tga"},
        {"same12345678.tga", "same12345678.tgb", "same12345678", "same1234567"},
        {"z\xff.tga", "z\x80.tga", "z\x7f.tga", "zA.tga", "z\xC3\xA9.tga", "z.tga"},
        {"\xff" "a", "a", "\x01", "\x80\xff\xff\xff\xff\xff\xff\xff\xff", "\x80\xff\xff\xff\xff\xff\xff\xff\xfe"},
        {"x1", "x10", "x100", "x2", "x20", "x", "y"},
    };
    for (const std::vector<std::string>& names : cases) {
        std::vector<std::string> expected = names;
        std::sort(expected.begin(), expected.end(),
                  [](const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()) < 0; });
        // Room for the keys and the names laid out anew, for the keys alone,
        // for nothing beside the list.
        for (int room : {2, 1, 0}) {
            SCOPED_TRACE(testing::Message() << names.size() << " names, room " << room << ", first "
                                            << (names.empty() ? "" : names[0]));
            frame_list list;
            for (const std::string& name : names)
                ASSERT_TRUE(frame_list_append(&list, name.c_str(), UINT64_MAX));
            const std::uint64_t held = frame_list_bytes(list);
            const std::uint64_t keys = 16 * std::uint64_t(names.size());
            frame_list_sort(&list, room == 2 ? UINT64_MAX : room == 1 ? held + keys : held);
            EXPECT_EQ(names_of(list), expected);
            EXPECT_LE(frame_list_bytes(list), held);
        }
    }
}

TEST(FrameListing, AnEmptyDirectoryTakesNoMemory)
{
    scratch_dir dir;
    working_in here(dir.path);
    frame_list list;
    int cause = 0;
    EXPECT_EQ(frame_files("quilmar.tga", 0, &list, &cause), FRAMES_LISTED);
    EXPECT_TRUE(list.empty());
}

} // namespace

// What a memory cgroup still allows, read from a cgroup tree laid out in a
// scratch directory as the kernel lays it out.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture/run_binary.h"
#include "platform/free_memory.h"

namespace {

TEST(FreeMemory, TheTightestCgroupOnThePathLimits)
{
    struct tree_case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::uint64_t headroom;
    };
    // The largest value stands for no limit, so it never wins when the smallest headroom on the
    // path is taken.
    const std::uint64_t none = UINT64_MAX;
    // Headroom is the limit less the usage, and the smallest along the path counts: in the first
    // v1 tree /a leaves 500 - 450 = 50 and /a/b leaves 600, so the answer is 50. Inactive page
    // cache is taken off the usage first: 1000 - (900 - 500) = 600. For v1 the total_ line is
    // read, as the plain one would give 101. Usage above the limit gives 0 instead of wrapping
    // round.
    const tree_case cases[] = {
        {"no cgroup file", {}, none},
        {"v1, the parent is tighter",
         {{"self", "5:cpu,cpuacct:/a/b\n4:memory:/a/b\n0::/\n"},
          {"fs/memory/memory.limit_in_bytes", "9223372036854771712\n"}, {"fs/memory/memory.usage_in_bytes", "2000000\n"},
          {"fs/memory/a/memory.limit_in_bytes", "500\n"}, {"fs/memory/a/memory.usage_in_bytes", "450\n"},
          {"fs/memory/a/b/memory.limit_in_bytes", "1000\n"}, {"fs/memory/a/b/memory.usage_in_bytes", "400\n"}},
         50},
        {"v1, no limit", {{"self", "4:memory:/\n"},
                          {"fs/memory/memory.limit_in_bytes", "9223372036854771712\n"},
                          {"fs/memory/memory.usage_in_bytes", "2000000\n"}},
         9223372036854771712ull - 2000000},
        {"v2, max is no limit", {{"self", "0::/c\n"}, {"fs/c/memory.max", "max\n"}, {"fs/c/memory.current", "100\n"}},
         none},
        {"v2, a limit", {{"self", "0::/c\n"}, {"fs/c/memory.max", "300\n"}, {"fs/c/memory.current", "100\n"}}, 200},
        {"v2 beside v1", {{"self", "4:memory:/\n0::/c\n"}, {"fs/unified/c/memory.max", "300\n"},
                          {"fs/unified/c/memory.current", "280\n"}},
         20},
        {"v2 seen from inside a namespace",
         {{"self", "0::/not/visible/here\n"}, {"fs/memory.max", "1000\n"}, {"fs/memory.current", "250\n"}}, 750},
        {"v2, inactive page cache counts as free",
         {{"self", "0::/\n"}, {"fs/memory.max", "1000\n"}, {"fs/memory.current", "900\n"},
          {"fs/memory.stat", "anon 100\nfile 800\nactive_file 300\ninactive_file 500\n"}},
         600},
        {"v1, inactive page cache counts as free",
         {{"self", "4:memory:/\n"}, {"fs/memory/memory.limit_in_bytes", "1000\n"},
          {"fs/memory/memory.usage_in_bytes", "900\n"},
          {"fs/memory/memory.stat", "cache 800\ninactive_file 1\ntotal_inactive_file 500\n"}},
         600},
        {"usage above the limit", {{"self", "0::/\n"}, {"fs/memory.max", "1000\n"}, {"fs/memory.current", "1200\n"}},
         0},
    };
    for (const tree_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        for (const auto& [name, text] : c.files)
            dir.put(name, text);
        std::uint64_t room = 0;
        int cause = 0;
        // The call succeeds even when no cgroup file exists: having no limit is a known answer,
        // unlike the failed read tested below.
        EXPECT_EQ(cgroup_headroom(dir.file("self").c_str(), dir.file("fs").c_str(), &room, &cause), 1);
        EXPECT_EQ(room, c.headroom);
    }
}

// A limit that cannot be read for want of a file descriptor is no absent
// limit: the headroom is not known, and the cause is given. Run in a child
// whose open-file limit leaves no descriptor free.
TEST(FreeMemory, ACgroupThatCannotBeReadForLackOfDescriptorsIsNoLimit)
{
    scratch_dir dir;
    dir.put("self", "0::/c\n");
    dir.put("fs/c/memory.max", "300\n");
    dir.put("fs/c/memory.current", "100\n");
    // The paths are built before the fork, so the child has only to make the call.
    const std::string self = dir.file("self"), fs = dir.file("fs");
    // The child reports through its exit status, since a failed expectation there would not reach
    // the parent's results. The codes keep clear of 0 and 1, which an ordinary exit could give.
    enum { FAILED_FOR_WANT_OF_DESCRIPTORS = 10, READ_ANYWAY = 11, OTHER = 12 };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close_range(3, ~0u, 0);
        // A limit of 3 permits only descriptors 0 to 2, which the standard streams hold, so the
        // next open fails with EMFILE. The limit is set in the child alone and the test program
        // keeps its own.
        rlimit none = {3, 3};
        setrlimit(RLIMIT_NOFILE, &none);
        std::uint64_t room = 0;
        int cause = 0;
        int read = cgroup_headroom(self.c_str(), fs.c_str(), &room, &cause);
        // _exit leaves without running exit handlers or flushing buffers copied from the parent,
        // which would print its pending output twice.
        _exit(read ? READ_ANYWAY : cause == EMFILE ? FAILED_FOR_WANT_OF_DESCRIPTORS : OTHER);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code means something only after a normal exit, so a child killed by a signal has to
    // fail here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), FAILED_FOR_WANT_OF_DESCRIPTORS);
}

} // namespace

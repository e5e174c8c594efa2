// Descriptors handed over to be closed are all closed, in consecutive runs
// or alone, and no descriptor between them that was not handed over is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "platform/closing_fds.h"

namespace {

// F_GETFD reads the descriptor's flags and fails for a number that is not open. It looks at the
// number alone: a file opened in between that took over the number would make a closed descriptor
// look open.
bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// open gives the lowest free number, so these are consecutive as long as the process has no gap
// among its lower descriptors. The runs in the cases below count on that.
std::vector<int> open_some(int n)
{
    std::vector<int> fds;
    for (int i = 0; i < n; i++)
        fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    return fds;
}

TEST(ClosingFds, HeldDescriptorsCloseTogetherAndOnlyThey)
{
    struct held_case {
        const char* what;
        std::vector<int> held; // indices into the descriptors opened, in the order handed over
    };
    const held_case cases[] = {
        {"consecutive, in order", {0, 1, 2, 3, 4, 5}},
        {"consecutive, in any order", {4, 0, 5, 2, 1, 3}},
        {"runs with gaps kept open", {0, 1, 3, 4, 7}},
        {"one alone", {6}},
        {"every other one", {7, 5, 3, 1}},
    };
    for (const held_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<int> fds = open_some(8);
        fds_to_close held;
        std::vector<bool> handed(fds.size(), false);
        for (int i : c.held) {
            fds_closeLater(&held, fds[i]);
            handed[i] = true;
        }
        // A full group closes at once, so this holds only while FDS_HELD_MAX is above six, the
        // size of the largest case.
        for (int fd : fds)
            EXPECT_TRUE(is_open(fd)) << "closed before the group: " << fd;
        EXPECT_TRUE(fds_closeAll(&held));
        for (std::size_t i = 0; i < fds.size(); i++) {
            EXPECT_EQ(is_open(fds[i]), !handed[i]) << "descriptor " << fds[i];
            if (!handed[i])
                close(fds[i]);
        }
        EXPECT_FALSE(fds_closeAll(&held)) << "the group is empty once closed";
    }
}

TEST(ClosingFds, AFullGroupClosesAtOnceAndMinusOneIsNoDescriptor)
{
    // One more than a group holds: the last is never handed over and has to outlive the group.
    const std::vector<int> fds = open_some(FDS_HELD_MAX + 1);
    fds_to_close held;
    fds_closeLater(&held, -1);
    EXPECT_FALSE(fds_closeAll(&held));
    // This leaves the group one short of full, so that the next descriptor alone sets off the
    // closing.
    for (int i = 0; i < FDS_HELD_MAX - 1; i++)
        fds_closeLater(&held, fds[std::size_t(i)]);
    EXPECT_TRUE(is_open(fds[0]));
    fds_closeLater(&held, fds[FDS_HELD_MAX - 1]);
    for (int i = 0; i < FDS_HELD_MAX; i++)
        EXPECT_FALSE(is_open(fds[std::size_t(i)])) << "descriptor " << fds[std::size_t(i)];
    EXPECT_TRUE(is_open(fds[FDS_HELD_MAX]));
    EXPECT_FALSE(fds_closeAll(&held));
    close(fds[FDS_HELD_MAX]);
}

} // namespace

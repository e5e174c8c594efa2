// Writing the result in process, with the flush to disk replaced so that it
// can fail and its calls can be watched: the file is flushed before it is
// renamed over quilmar.tga, the directory after.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture/canvas_scope.h"
#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"
#include "tga/tga.h"
#include "tga/tga_write.h"

namespace {

// What the stand-in flush saw at each call.
struct flush_call {
    bool directory;  // the descriptor was a directory's
    bytes result;    // quilmar.tga at that moment
};

std::vector<flush_call> calls;
int fail_call = -1; // the call, counted from 0, that fails with EIO

int watched_flush(int fd)
{
    struct stat st;
    fstat(fd, &st);
    calls.push_back({S_ISDIR(st.st_mode), read_file("quilmar.tga")});
    if (int(calls.size()) - 1 == fail_call) {
        errno = EIO;
        return -1;
    }
    return 0;
}

TEST(CanvasUnload, FlushesTheFileBeforeTheRenameAndTheDirectoryAfter)
{
    struct flush_case {
        const char* what;
        int fail_call;
        int result;
        int in_place;
        bool replaced;
    };
    const flush_case cases[] = {
        {"both flushes succeed", -1, 1, 0, true},
        {"the file's flush fails", 0, 0, 0, false},
        {"the directory's flush fails", 1, 0, 1, true},
    };
    const bytes earlier = output_file(1, 1, {7, 8, 9});
    bytes pixels = varied_pixels(3, 2, 1);
    const bytes written = output_file(3, 2, pixels);
    for (const flush_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        write_file(dir.file("quilmar.tga"), earlier);
        working_in here(dir.path);
        calls.clear();
        fail_call = c.fail_call;
        canvas_unload_failure failure{0, !c.in_place};
        int result;
        {
            canvas_scope sized(3, 2, pixels.data());
            result = canvasUnload_with("quilmar.tga", watched_flush, nullptr, &failure);
        }

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(failure.in_place, c.in_place);
        if (c.result == 0) {
            EXPECT_EQ(failure.cause, EIO);
        }
        ASSERT_EQ(calls.size(), c.fail_call == 0 ? 1u : 2u);
        EXPECT_FALSE(calls[0].directory);
        EXPECT_EQ(calls[0].result, earlier) << "the file was renamed before it was flushed";
        if (calls.size() > 1) {
            EXPECT_TRUE(calls[1].directory);
            EXPECT_EQ(calls[1].result, written) << "the directory was flushed before the rename";
        }
        EXPECT_EQ(read_file("quilmar.tga"), c.replaced ? written : earlier);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"quilmar.tga"});
    }
}

// The descriptors the stand-in flush saw, by device and inode.
std::vector<std::pair<dev_t, ino_t>> flushed;

int identifying_flush(int fd)
{
    struct stat st;
    fstat(fd, &st);
    flushed.push_back({st.st_dev, st.st_ino});
    return 0;
}

// A file in another directory is written through a temporary file in that
// directory, and that directory is the one flushed.
TEST(CanvasUnload, WritesAndFlushesInTheDirectoryOfTheFile)
{
    scratch_dir dir;
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("run").c_str(), 0755), 0);
    working_in here(dir.file("run"));
    bytes pixels = varied_pixels(2, 1, 1);
    flushed.clear();
    canvas_unload_failure failure;
    int result;
    {
        canvas_scope sized(2, 1, pixels.data());
        result = canvasUnload_with("../out/blur.tga", identifying_flush, nullptr, &failure);
    }

    EXPECT_EQ(result, 1);
    ASSERT_EQ(flushed.size(), 2u);
    struct stat file, directory;
    ASSERT_EQ(stat(dir.file("out/blur.tga").c_str(), &file), 0);
    ASSERT_EQ(stat(dir.file("out").c_str(), &directory), 0);
    EXPECT_EQ(flushed[0], std::make_pair(file.st_dev, file.st_ino)) << "the file flushed is not the one renamed";
    EXPECT_EQ(flushed[1], std::make_pair(directory.st_dev, directory.st_ino)) << "another directory was flushed";
    EXPECT_EQ(read_file(dir.file("out/blur.tga")), output_file(2, 1, pixels));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"out", "run"}));
    EXPECT_EQ(names_in(dir.file("out")), std::vector<std::string>{"blur.tga"});
    EXPECT_TRUE(names_in(dir.file("run")).empty());
}

// A directory too long to hold a temporary file's path fails the write
// before anything is created.
TEST(CanvasUnload, ADirectoryPastThePathLimitFailsTheWrite)
{
    scratch_dir dir;
    working_in here(dir.path);
    bytes pixels = varied_pixels(1, 1, 1);
    flushed.clear();
    canvas_unload_failure failure{0, true};
    int result;
    {
        canvas_scope sized(1, 1, pixels.data());
        result = canvasUnload_with((std::string(5000, 'd') + "/blur.tga").c_str(), identifying_flush, nullptr, &failure);
    }

    EXPECT_EQ(result, 0);
    EXPECT_EQ(failure.cause, ENAMETOOLONG);
    EXPECT_FALSE(failure.in_place);
    EXPECT_TRUE(flushed.empty());
    EXPECT_TRUE(dir.names().empty());
}

// A thread that takes whatever signal comes to it, as a band thread does
// while the rows of a result are computed for the writer.
void* taking_signals(void*)
{
    for (;;)
        pause();
}

pthread_t other_thread;
int sent_signal;

// Held with the temporary created and the guarded signals blocked on the
// writer: the signal comes to the other thread, and the writer goes on only
// once the signal is pending on it. It is sent again until then: a thread
// sanitizer holds back a signal that comes to a thread outside a blocking
// call, and the other thread, just started, may not have reached its pause;
// the handler passes any number of them on to the writer alike.
void signal_the_other_thread()
{
    sigset_t pending;
    do {
        pthread_kill(other_thread, sent_signal);
        sched_yield();
        sigpending(&pending);
    } while (!sigismember(&pending, sent_signal));
}

int one_byte(int fd, void*, const char**)
{
    return write(fd, "x", 1) == 1;
}

// Runs `writes` in a child process with the signals guarded and another
// thread taking whatever comes to it, and `signo` sent to that thread at
// the seam; returns the child's wait status (-1 when fork failed).
int status_of_guarded(int signo, void (*writes)(const std::string& a, const std::string& b), const std::string& a,
                      const std::string& b)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        canvasUnload_guardSignals();
        sent_signal = signo;
        if (pthread_create(&other_thread, nullptr, taking_signals, nullptr) != 0)
            _exit(3);
        writes(a, b);
        _exit(2);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? status : -1;
}

// A signal that comes to another thread just after the temporary file was
// created, before the writer has told the handler of it, still has the
// temporary removed, and ends the process by that signal.
TEST(CanvasUnload, ASignalToAnotherThreadAsTheTemporaryIsCreatedRemovesIt)
{
    for (int signo : {SIGTERM, SIGINT, SIGRTMIN}) {
        SCOPED_TRACE(strsignal(signo));
        scratch_dir dir;
        const bytes earlier = output_file(1, 1, {7, 8, 9});
        write_file(dir.file("blur.tga"), earlier);
        const std::string name = dir.file("blur.tga");
        const int status = status_of_guarded(
            signo,
            [](const std::string& a, const std::string&) {
                result_holdAfterCreating(signal_the_other_thread);
                canvas_unload_failure failure;
                result_write(a.c_str(), fsync, one_byte, nullptr, &failure);
            },
            name, name);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << "status " << status;
        EXPECT_EQ(dir.names(), std::vector<std::string>{"blur.tga"});
        EXPECT_EQ(read_file(name), earlier);
    }
}

// With one result's temporary live, waiting for its commit, a signal that
// comes to another thread as the next one's is created removes both, and
// ends the process by that signal.
TEST(CanvasUnload, ASignalWithTwoTemporariesLiveRemovesBoth)
{
    for (int signo : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signo));
        scratch_dir dir;
        const bytes earlier = output_file(1, 1, {7, 8, 9});
        write_file(dir.file("1.tga"), earlier);
        const std::string first = dir.file("1.tga");
        const int status = status_of_guarded(
            signo,
            [](const std::string& a, const std::string& b) {
                canvas_unload_failure failure;
                result_pending waiting, created;
                if (!result_create(a.c_str(), one_byte, nullptr, &waiting, &failure))
                    _exit(4);
                result_holdAfterCreating(signal_the_other_thread);
                result_create(b.c_str(), one_byte, nullptr, &created, &failure);
            },
            first, dir.file("2.tga"));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << "status " << status;
        EXPECT_EQ(dir.names(), std::vector<std::string>{"1.tga"});
        EXPECT_EQ(read_file(first), earlier);
    }
}

} // namespace

namespace {

// What the stand-in flush puts at blur.tga while the file is written, as
// another program might: the node the rename would otherwise replace.
enum appearing_node { no_node, fifo_node, directory_node, link_to_fifo_node };
appearing_node appearing = no_node;

int node_making_flush(int fd)
{
    struct stat st;
    fstat(fd, &st);
    if (S_ISDIR(st.st_mode) || appearing == no_node)
        return 0;
    unlink("blur.tga");
    if (appearing == fifo_node) {
        mkfifo("blur.tga", 0644);
    } else if (appearing == directory_node) {
        mkdir("blur.tga", 0755);
    } else {
        mkfifo("pipe", 0644);
        symlink("pipe", "blur.tga");
    }
    return 0;
}

// The file -o names is looked at again just before the rename: a node that
// came to stand there while the result was written is kept, and the write
// fails; quilmar.tga is replaced whatever stands there, as always.
TEST(CanvasUnload, ANodeThatAppearsWhileTheFileIsWrittenIsKeptForTheOption)
{
    struct node_case {
        const char* what;
        appearing_node node;
        bool regular_only;
        int result;
        int cause;
        mode_t kind; // of blur.tga after the write, not following a link
    };
    const node_case cases[] = {
        {"nothing appears", no_node, true, 1, 0, S_IFREG},
        {"a FIFO", fifo_node, true, 0, EEXIST, S_IFIFO},
        {"a directory", directory_node, true, 0, EISDIR, S_IFDIR},
        {"a link to a FIFO", link_to_fifo_node, true, 0, EEXIST, S_IFLNK},
        {"a FIFO, without the option", fifo_node, false, 1, 0, S_IFREG},
    };
    bytes pixels = varied_pixels(3, 2, 1);
    for (const node_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        write_file(dir.file("blur.tga"), output_file(1, 1, {7, 8, 9}));
        working_in here(dir.path);
        appearing = c.node;
        canvas_unload_failure failure;
        int result;
        {
            canvas_scope sized(3, 2, pixels.data());
            result = canvasUnload_with("blur.tga", node_making_flush, nullptr, &failure, c.regular_only);
        }
        appearing = no_node;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(failure.cause, c.cause);
        struct stat st;
        ASSERT_EQ(lstat("blur.tga", &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
        if (c.result == 1) {
            EXPECT_EQ(read_file("blur.tga"), output_file(3, 2, pixels));
        }
        std::vector<std::string> names = {"blur.tga"};
        if (c.node == link_to_fifo_node)
            names.push_back("pipe");
        EXPECT_EQ(dir.names(), names) << "the temporary file is left";
    }
}

} // namespace

// In process: a sequence's commits, the flusher held inside the flush of an
// output while the run goes on printing the lines of the frames after it and
// counting in the next output. Nothing after the held output's frames
// reaches standard output, and no "created" line, until the flush is let go;
// then the text comes out as a run that committed each output at once would
// have printed it, with the directory flushed after the last rename, and a
// flush that fails leaves the outputs before it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fixture/band_seams.h"
#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"
#include "quilmar/output_commits.h"

namespace {

std::atomic<bool> holding{false}, let_go{false};
std::atomic<int> file_flushes{0};
// The outputs out/ held at each flush of it, the hidden temporaries left out.
std::vector<std::vector<std::string>> directory_flushes;
int failing_flush = -1; // the flush of a file, from 0, that fails with EIO

// The flush of the commits: the first file's waits until let go; the
// directories' pass.
int held_flush(int fd)
{
    struct stat st;
    fstat(fd, &st);
    if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> outputs;
        for (const std::string& name : names_in("out"))
            if (name[0] != '.')
                outputs.push_back(name);
        directory_flushes.push_back(outputs);
        return 0;
    }
    const int n = file_flushes++;
    if (n == 0) {
        holding = true;
        EXPECT_TRUE(wait_for(let_go));
    }
    if (n == failing_flush) {
        errno = EIO;
        return -1;
    }
    return 0;
}

int body_of(int fd, void* context, const char**)
{
    const std::string& text = *static_cast<const std::string*>(context);
    return write(fd, text.data(), text.size()) == ssize_t(text.size());
}

// Standard output sent to a file for the test's time.
struct captured_stdout {
    std::string path;
    int saved;
    explicit captured_stdout(const std::string& file) : path(file)
    {
        std::fflush(stdout);
        saved = dup(1);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        close(fd);
    }
    // What has reached the file; `out` is the stream the text goes to.
    std::string text(std::FILE* out) const
    {
        std::fflush(out);
        return read_text(path);
    }
    ~captured_stdout()
    {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
    static std::string read_text(const std::string& path)
    {
        const bytes b = read_file(path);
        return std::string(b.begin(), b.end());
    }
};

output_commits commits;

constexpr std::size_t NAME_BYTES = 16;

// The flush's seams back to nothing held and, from `failing` on, the flush
// of a file, from 0, that fails.
void reset_flushes(int failing)
{
    holding = let_go = false;
    file_flushes = 0;
    directory_flushes.clear();
    failing_flush = failing;
}

// Starts the commits in `names` (COMMITS_NAMES x NAME_BYTES) with the held
// flush, prints the first block's line and counts in out/1.tga: *submitted
// says whether the commits took it, *held whether its flush is held then.
void submit_first_held(std::vector<char>* names, bool* submitted, bool* held)
{
    names->assign(COMMITS_NAMES * NAME_BYTES, 0);
    commits_start(&commits, names->data(), NAME_BYTES, held_flush);
    std::string first = "first";
    result_pending pending;
    canvas_unload_failure failure;
    std::printf("block 1\n");
    *submitted = result_create("out/1.tga", body_of, &first, &pending, &failure, true) == 1
        && commits_submit(&commits, &pending, "out/1.tga", "out/1.tga created\n");
    *held = wait_for(holding);
}

} // namespace

TEST(OutputCommits, TheLogAfterAnOutputWaitsUntilItIsDurable)
{
    struct held_case {
        const char* what;
        int failing_flush;
        std::string printed;                // once every commit is done
        std::vector<std::string> outputs;   // in out/ then
    };
    const held_case cases[] = {
        {"both commits succeed", -1,
         "block 1\nout/1.tga created\nblock 2\nout/2.tga created\nblock 3\n", {"1.tga", "2.tga"}},
        {"the second output's flush fails", 1, "block 1\nout/1.tga created\nblock 2\n", {"1.tga"}},
    };
    for (const held_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        working_in here(dir.path);
        mkdir("out", 0755);
        reset_flushes(c.failing_flush);
        std::vector<char> names;
        bool submitted = false, held_back = false;
        std::string while_held;
        {
            captured_stdout captured(dir.file("log"));
            submit_first_held(&names, &submitted, &held_back);
            std::string second = "second";
            result_pending pending;
            canvas_unload_failure failure;
            // The run goes on with the next block while the first is held.
            std::printf("block 2\n");
            ASSERT_EQ(result_create("out/2.tga", body_of, &second, &pending, &failure, true), 1);
            EXPECT_TRUE(commits_submit(&commits, &pending, "out/2.tga", "out/2.tga created\n"));
            std::printf("block 3\n");
            while_held = captured.text(commits.out);
            EXPECT_EQ(names_in("out").size(), 2u) << "two temporaries, nothing renamed yet";
            let_go = true;
            EXPECT_EQ(commits_settle(&commits), c.failing_flush < 0);
            commits_stop(&commits);
        }
        EXPECT_TRUE(submitted);
        EXPECT_TRUE(held_back);
        EXPECT_EQ(while_held, "block 1\n");
        EXPECT_EQ(captured_stdout::read_text(dir.file("log")), c.printed);
        EXPECT_EQ(names_in("out"), c.outputs);
        EXPECT_EQ(commits.written, c.outputs.size());
        ASSERT_FALSE(directory_flushes.empty());
        EXPECT_EQ(directory_flushes.back(), c.outputs) << "the last rename was not flushed";
        if (c.failing_flush >= 0) {
            const char* name = nullptr;
            canvas_unload_failure failure;
            EXPECT_TRUE(commits_failed(&commits, &name, &failure));
            EXPECT_STREQ(name, "out/2.tga");
            EXPECT_EQ(failure.cause, EIO);
        }
    }
}

// More text than the held ring takes, printed while the first output's
// flush is held: the printing waits for the oldest output, so nothing of it
// is lost, overwritten or let out early, and once the flush is let go the
// text comes out whole and in order, each output's line in its place.
TEST(OutputCommits, TextPastTheHeldRingWaitsForTheOldestOutput)
{
    scratch_dir dir;
    working_in here(dir.path);
    mkdir("out", 0755);
    reset_flushes(-1);
    std::vector<char> names;
    std::string block2;
    for (int line = 0; block2.size() < 3 * COMMITS_HELD_BYTES; line++)
        block2 += "   " + std::to_string(line) + "       a frame of the second block\n";
    // Set once the run has printed nearly as much as the ring holds.
    std::atomic<bool> ring_nearly_full{false};
    std::string while_held;
    {
        captured_stdout captured(dir.file("log"));
        bool submitted = false, held = false;
        submit_first_held(&names, &submitted, &held);
        ASSERT_TRUE(submitted);
        ASSERT_TRUE(held);
        std::string second = "second";
        std::thread run([&] {
            for (std::size_t at = 0; at < block2.size();) {
                const std::size_t end = block2.find('\n', at) + 1;
                std::fwrite(block2.data() + at, 1, end - at, stdout);
                at = end;
                if (at >= COMMITS_HELD_BYTES - 200)
                    ring_nearly_full = true;
            }
            result_pending next;
            canvas_unload_failure why;
            if (result_create("out/2.tga", body_of, &second, &next, &why, true) == 1)
                commits_submit(&commits, &next, "out/2.tga", "out/2.tga created\n");
            std::printf("block 3\n");
        });
        // The ring fills: the run gets this far while the flush is held.
        EXPECT_TRUE(wait_for(ring_nearly_full));
        while_held = captured.text(commits.out);
        let_go = true;
        run.join();
        EXPECT_TRUE(commits_settle(&commits));
        commits_stop(&commits);
    }
    EXPECT_EQ(while_held, "block 1\n");
    EXPECT_EQ(captured_stdout::read_text(dir.file("log")),
              "block 1\nout/1.tga created\n" + block2 + "out/2.tga created\nblock 3\n");
    EXPECT_EQ(names_in("out"), (std::vector<std::string>{"1.tga", "2.tga"}));
}

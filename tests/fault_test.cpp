// End to end: faults while the result is written, runs that meet each other,
// and runs that are interrupted. An earlier quilmar.tga is replaced only by a
// complete new one, and no temporary file is ever left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fixture/frame_log.h"
#include "fixture/run_binary.h"
#include "fixture/sanitizer.h"
#include "fixture/small_filesystem.h"
#include "output/result_format.h"
#include "fixture/tga_bytes.h"

namespace {

using frame_log::entry;

bool is_temporary(const std::string& name)
{
    return name.rfind(".quilmar-", 0) == 0;
}

std::string temporary_in(const std::string& path)
{
    for (const std::string& name : names_in(path))
        if (is_temporary(name))
            return name;
    return "";
}

bool has_temporary(const scratch_dir& dir)
{
    return !temporary_in(dir.path).empty();
}

// A write that fails, whatever the cause, leaves the earlier output as it was
// and no temporary file, says why, and ends with status 1.
TEST(Faults, AFailedWriteKeepsTheEarlierOutput)
{
    enum fault { size_limit, size_limit_default, output_is_directory, full_filesystem };
    struct write_case {
        fault kind;
        const char* what;
        const char* cause;
    };
    // The full file system comes last: it is skipped where no tmpfs can be
    // mounted.
    const write_case cases[] = {
        {size_limit, "file size limit, SIGXFSZ ignored by the caller", "File too large"},
        {size_limit_default, "file size limit, SIGXFSZ at its default", "File too large"},
        {output_is_directory, "quilmar.tga is a directory", "Is a directory"},
        {full_filesystem, "full file system", "No space left on device"},
    };
    const bytes frame_bytes = tga_file(frame(64, 64, varied_pixels(64, 64, 1), 0));
    const bytes earlier = output_file(64, 64, varied_pixels(64, 64, 2));
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        std::string run_dir = dir.path;
        std::unique_ptr<small_filesystem> fs;
        run_options options;
        if (c.kind == size_limit || c.kind == size_limit_default) {
            options.file_size_limit = 4096;
            if (c.kind == size_limit)
                options.ignored_signals = {SIGXFSZ};
        } else if (c.kind == full_filesystem) {
            fs = std::make_unique<small_filesystem>(dir.file("fs"), "128k");
            if (!fs->mounted) {
                fs.reset();
                GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
            }
            run_dir = fs->path;
        }
        write_file(run_dir + "/a.tga", frame_bytes);
        if (c.kind == output_is_directory)
            ASSERT_EQ(mkdir((run_dir + "/quilmar.tga").c_str(), 0755), 0);
        else
            write_file(run_dir + "/quilmar.tga", earlier);
        if (fs)
            fill_up(run_dir + "/zz.bin");

        run_result r = run_quilmar(run_dir, {}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_banner(r.out), preamble(64, 64) + frame_log::lines({{"a.tga", true}}) +
                  "\nquilmar.tga was not written: " + c.cause + ".\n");
        if (c.kind != output_is_directory) {
            EXPECT_EQ(read_file(run_dir + "/quilmar.tga"), earlier);
        }
        std::vector<std::string> expected = {"a.tga", "quilmar.tga"};
        if (fs)
            expected.push_back("zz.bin");
        EXPECT_EQ(names_in(run_dir), expected);
    }
}

TEST(Faults, AnEarlierOutputThatMayNotBeWrittenIsKept)
{
    scratch_dir dir;
    run_options as;
    as.obey_permissions = true;
    const bytes earlier = output_file(2, 2, varied_pixels(2, 2, 2));
    write_file(dir.file("a.tga"), tga_file(frame(2, 2, varied_pixels(2, 2, 1))));
    write_file(dir.file("quilmar.tga"), earlier);
    ASSERT_EQ(chmod(dir.file("quilmar.tga").c_str(), 0444), 0);
    run_result r = run_quilmar(dir.path, {}, as);
    if (r.status == 125 && r.out.empty())
        GTEST_SKIP() << "cannot take the permission override from root here";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_banner(r.out), preamble(2, 2) + frame_log::lines({{"a.tga", true}}) +
              "\nquilmar.tga was not written: Permission denied.\n");
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), earlier);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tga", "quilmar.tga"}));
}


// Band threads that cannot be started leave the work to those that did, down
// to the main thread alone: the log and the result stay as they are.
TEST(Faults, ThreadsThatCannotStartLeaveTheRunAsItIs)
{
    struct thread_case {
        const char* what;
        run_options options;
        bool needs_plain_address_space;
    };
    const unsigned long long huge_stack = 100ull << 40, usual_stack = 8ull << 20;
    std::vector<thread_case> cases(3);
    cases[0].what = "no thread starts: each stack would be larger than the address space";
    cases[0].options.stack_limit = huge_stack;
    cases[1].what = "the same with eight threads asked for";
    cases[1].options.stack_limit = huge_stack;
    cases[1].options.env = {"QUILMAR_THREADS=8"};
    cases[2].what = "some threads start: an address-space limit holds a few stacks";
    cases[2].options.stack_limit = usual_stack;
    cases[2].options.address_space_limit = 40ull << 20;
    cases[2].options.env = {"QUILMAR_THREADS=8"};
    cases[2].needs_plain_address_space = true;

    const unsigned w = 512, h = 256;
    const bytes a = varied_pixels(w, h, 1), b = varied_pixels(w, h, 2);
    for (const thread_case& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef UNDER_ADDRESS_SANITIZER
        if (c.needs_plain_address_space)
            continue; // the sanitizer's shadow memory does not fit under an address-space limit
#endif
        scratch_dir dir;
        write_file(dir.file("a.tga"), tga_file(frame(w, h, a, 0)));
        write_file(dir.file("b.tga"), tga_file(frame(w, h, b, 32)));
        write_file(dir.file("quilmar.tga"), output_file(1, 1, {7, 8, 9}));
        run_options options = c.options;
        options.alarm_seconds = 20; // a pool that waits for a band nobody runs never ends
        run_result r = run_quilmar(dir.path, {}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out), preamble(w, h) + frame_log::lines({{"a.tga", true}, {"b.tga", true}}) +
                  frame_log::created);
        EXPECT_TRUE(read_file(dir.file("quilmar.tga")) == output_file(w, h, rounded_mean({a, b})))
            << "the result is not the average";
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tga", "b.tga", "quilmar.tga"}));
    }
}

// A listing that cannot be held in the memory the process may use ends the
// run with a message, never with an abort or an out-of-memory kill.
TEST(Faults, AFrameListBeyondTheMemoryLimitIsRefused)
{
#ifdef UNDER_ADDRESS_SANITIZER
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
    // 50,000 names of 250 bytes: 12.8 MB of names against 12 MiB of address
    // space, of which the program itself takes a few.
    scratch_dir dir;
    for (int i = 0; i < 50000; i++)
        close(open(dir.file(std::to_string(100000 + i) + std::string(240, 'n') + ".tga").c_str(),
                   O_WRONLY | O_CREAT, 0644));
    const bytes earlier = output_file(1, 1, {7, 8, 9});
    write_file(dir.file("quilmar.tga"), earlier);
    run_options limited;
    limited.address_space_limit = 12ull << 20;
    run_result r = run_quilmar(dir.path, {}, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_banner(r.out), "++preprocessing - get width/height\n frame list allocation failed (" +
              std::to_string(12ull << 20) + " bytes remaining)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), earlier);
    EXPECT_FALSE(has_temporary(dir));
}

// A current directory that cannot be listed, or not even searched, is a
// failure that names its cause, not an empty directory.
TEST(Faults, AnUnreadableDirectoryIsAFailure)
{
    for (mode_t mode : {mode_t(0311), mode_t(0600), mode_t(0)}) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", unsigned(mode));
        SCOPED_TRACE(std::string("directory mode ") + octal);
        scratch_dir dir;
        write_file(dir.file("a.tga"), tga_file(frame(2, 2, varied_pixels(2, 2, 1))));
        const bytes earlier = output_file(1, 1, {7, 8, 9});
        write_file(dir.file("quilmar.tga"), earlier);
        ASSERT_EQ(chmod(dir.path.c_str(), mode), 0);
        run_options as;
        as.obey_permissions = true;
        run_result r = run_quilmar(dir.path, {}, as);
        chmod(dir.path.c_str(), 0700);
        if (r.status == 125 && r.out.empty())
            GTEST_SKIP() << "cannot take the permission override from root here";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_banner(r.out),
                  "++preprocessing - get width/height\nThe current directory cannot be read: Permission denied.\n");
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), earlier);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tga", "quilmar.tga"}));
    }
}

std::vector<entry> write_frames(const scratch_dir& dir, int count, unsigned w, unsigned h, std::vector<bytes>* pixels)
{
    std::vector<entry> entries;
    for (int i = 0; i < count; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.tga", i);
        pixels->push_back(varied_pixels(w, h, unsigned(i)));
        write_file(dir.file(name), tga_file(frame(w, h, pixels->back(), i % 2 ? 0 : 32)));
        entries.push_back({name, true});
    }
    return entries;
}

// Two runs in one directory at once: each writes its own temporary file and
// renames it into place, so the result is one whole run's output.
TEST(Faults, TwoRunsAtOnceLeaveOneCompleteResult)
{
    scratch_dir dir;
    std::vector<bytes> pixels;
    std::vector<entry> entries = write_frames(dir, 6, 640, 480, &pixels);
    const bytes expected = output_file(640, 480, rounded_mean(pixels));
    write_file(dir.file("quilmar.tga"), output_file(2, 2, varied_pixels(2, 2, 9)));
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        running_program first = start_quilmar(dir.path);
        running_program second = start_quilmar(dir.path);
        run_result a = finish_program(first), b = finish_program(second);
        for (const run_result* r : {&a, &b}) {
            EXPECT_EQ(r->status, 0);
            EXPECT_EQ(after_banner(r->out), preamble(640, 480) + frame_log::lines(entries) + frame_log::created);
        }
        EXPECT_TRUE(read_file(dir.file("quilmar.tga")) == expected) << "the result is not the complete average";
        EXPECT_FALSE(has_temporary(dir));
    }
}

// Enough frames that the log fills the output pipe long before the last.
std::vector<entry> many_tiny_frames(const scratch_dir& dir)
{
    std::vector<entry> entries;
    for (int i = 0; i < 3000; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.tga", i);
        write_file(dir.file(name), tga_file(frame(1, 1, {1, 2, 3})));
        entries.push_back({name, true});
    }
    return entries;
}

// Returns once the program is held by its full output pipe, in the middle of
// reading the frames.
void wait_for_full_output(const running_program& p)
{
    const int capacity = fcntl(p.out_fd, F_GETPIPE_SZ);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (output_pending(p) < capacity && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(output_pending(p), capacity) << "the program never filled its output pipe";
}

// Where a run writes its result: given `args`, to `name` in `subdirectory`
// of the run's directory ("" for that directory itself), and the line that
// closes its log then.
struct output_place {
    std::vector<std::string> args;
    std::string subdirectory;
    std::string name;
    std::string created;
};

const output_place default_output = {{}, "", "quilmar.tga", frame_log::created};

// A signal while the result is being written ends the run by that signal;
// the earlier result stays and the temporary file beside it is removed.
void expect_a_signal_while_writing_keeps_the_earlier_output(int signo, const output_place& place)
{
    const unsigned w = 4096, h = 2048;
    scratch_dir dir;
    write_file(dir.file("big.tga"), tga_file(frame(w, h, varied_pixels(w, h, 1))));
    const std::string beside = place.subdirectory.empty() ? dir.path : dir.file(place.subdirectory);
    if (!place.subdirectory.empty()) {
        ASSERT_EQ(mkdir(beside.c_str(), 0755), 0);
    }
    const std::string output = beside + "/" + place.name;
    const bytes earlier = output_file(1, 1, {7, 8, 9});
    bool caught = false;
    // The write takes a moment; the run is stopped as soon as its temporary
    // file appears, and the signal sent only when the file is still there, so
    // it arrives before the rename.
    for (int attempt = 0; attempt < 5 && !caught; attempt++) {
        write_file(output, earlier);
        running_program p = start_quilmar(dir.path, place.args);
        std::string temporary;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool ended = false;
        while (temporary.empty() && !ended && std::chrono::steady_clock::now() < deadline) {
            temporary = temporary_in(beside);
            siginfo_t info = {};
            ended = waitid(P_PID, id_t(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
        }
        if (!temporary.empty()) {
            kill(p.pid, SIGSTOP);
            int status;
            waitpid(p.pid, &status, WUNTRACED);
            caught = file_exists(beside + "/" + temporary);
        }
        if (caught)
            kill(p.pid, signo);
        kill(p.pid, SIGCONT);
        run_result r = finish_program(p);
        if (!caught)
            continue;
        EXPECT_EQ(r.status, 128 + signo);
        // Output to a pipe is buffered; the log may not have left the program
        // when the signal ended it.
        if (!r.out.empty()) {
            std::string log = after_banner(r.out);
            std::string whole = preamble(w, h) + frame_log::lines({{"big.tga", true}}) + place.created;
            EXPECT_LT(log.size(), whole.size());
            EXPECT_EQ(log, whole.substr(0, log.size()));
        }
        EXPECT_EQ(read_file(output), earlier);
        if (place.subdirectory.empty()) {
            EXPECT_EQ(dir.names(), (std::vector<std::string>{"big.tga", place.name}));
        } else {
            EXPECT_EQ(dir.names(), (std::vector<std::string>{"big.tga", place.subdirectory}));
            EXPECT_EQ(names_in(beside), std::vector<std::string>{place.name});
        }
    }
    EXPECT_TRUE(caught) << "the run was never stopped while writing its result";
}

// A signal while the frames are read, or while the result is being written,
// ends the run by that signal; the earlier result stays and the temporary
// file is removed. What was logged is a beginning of the whole log.
void expect_interrupted_runs_keep_the_earlier_output(const std::vector<int>& signals)
{
    for (int signo : signals) {
        SCOPED_TRACE(strsignal(signo));
        {
            SCOPED_TRACE("while reading frames");
            scratch_dir dir;
            std::vector<entry> entries = many_tiny_frames(dir);
            const bytes earlier = output_file(1, 1, {7, 8, 9});
            write_file(dir.file("quilmar.tga"), earlier);
            running_program p = start_quilmar(dir.path);
            wait_for_full_output(p);
            kill(p.pid, signo);
            run_result r = finish_program(p);
            EXPECT_EQ(r.status, 128 + signo);
            std::string whole = preamble(1, 1) + frame_log::lines(entries) + frame_log::created;
            std::string log = after_banner(r.out);
            EXPECT_LT(log.size(), whole.size());
            EXPECT_EQ(log, whole.substr(0, log.size()));
            EXPECT_EQ(read_file(dir.file("quilmar.tga")), earlier);
            EXPECT_FALSE(has_temporary(dir));
        }
        {
            SCOPED_TRACE("while writing the result");
            expect_a_signal_while_writing_keeps_the_earlier_output(signo, default_output);
        }
    }
}

TEST(Faults, AnInterruptedRunKeepsTheEarlierOutput)
{
    expect_interrupted_runs_keep_the_earlier_output({SIGINT, SIGTERM, SIGHUP, SIGQUIT});
}

// Every other signal whose default action ends a process, but those that
// cannot be caught and SIGPIPE and SIGXFSZ, which quilmar ignores, ends the run
// in the same way.
TEST(Faults, EverySignalThatEndsTheRunRemovesTheTemporary)
{
    std::vector<int> signals = {SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGILL, SIGTRAP,
                                SIGABRT, SIGSYS, SIGSTKFLT, SIGIO, SIGPWR, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX};
#ifndef UNDER_ADDRESS_SANITIZER
    // The address sanitizer handles these itself, to report faults.
    signals.insert(signals.end(), {SIGSEGV, SIGBUS, SIGFPE});
#endif
    expect_interrupted_runs_keep_the_earlier_output(signals);
}

// The file -o names is written through a temporary file beside it, in its
// own directory, which a signal removes as well.
TEST(Faults, AnInterruptedRunKeepsTheEarlierOutputThatMinusONames)
{
    const output_place elsewhere = {{"-o", "out/blur.tga"}, "out", "blur.tga", "\nout/blur.tga created.\n"};
    for (int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signo));
        expect_a_signal_while_writing_keeps_the_earlier_output(signo, elsewhere);
    }
}

// A signal while libspng or OpenEXR writes the result through quilmar's
// temporary removes the temporary in the same way.
TEST(Faults, AnInterruptedPngOrExrWriteKeepsTheEarlierFile)
{
    const output_place places[] = {
        {{"-o", "out/blur.png"}, "out", "blur.png", "\nout/blur.png created.\n"},
        {{"-o", "out/blur.png", "-depth", "16"}, "out", "blur.png", "\nout/blur.png created.\n"},
        {{"-o", "out/blur.exr"}, "out", "blur.exr", "\nout/blur.exr created.\n"},
    };
    for (const output_place& place : places) {
        SCOPED_TRACE(place.args.size() > 2 ? "out/blur.png -depth 16" : place.args[1]);
        if (!result_formatBuilt(result_formatOf(place.name.c_str())))
            continue;
        expect_a_signal_while_writing_keeps_the_earlier_output(SIGTERM, place);
    }
}

// Started with a signal ignored, as nohup or a shell's background job does,
// the program leaves it ignored and completes its run.
TEST(Faults, SignalsIgnoredAtStartStayIgnored)
{
    for (int signo : {SIGINT, SIGHUP, SIGUSR1, SIGRTMIN}) {
        SCOPED_TRACE(strsignal(signo));
        scratch_dir dir;
        std::vector<entry> entries = many_tiny_frames(dir);
        run_options options;
        options.ignored_signals = {signo};
        running_program p = start_quilmar(dir.path, {}, options);
        wait_for_full_output(p);
        kill(p.pid, signo);
        run_result r = finish_program(p);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out), preamble(1, 1) + frame_log::lines(entries) + frame_log::created);
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(1, 1, {1, 2, 3}));
        EXPECT_FALSE(has_temporary(dir));
    }
}

// A log reader that goes away, or a SIGPIPE sent from outside, does not end
// the run: the result is written, and a log that could not be written
// whole fails the run.
TEST(Faults, ABrokenLogPipeDoesNotStopTheRun)
{
    scratch_dir dir;
    std::vector<entry> entries;
    std::vector<bytes> pixels;
    for (int i = 0; i < 300; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.tga", i);
        pixels.push_back(varied_pixels(2, 2, unsigned(i)));
        write_file(dir.file(name), tga_file(frame(2, 2, pixels.back())));
        entries.push_back({name, true});
    }
    const bytes expected = output_file(2, 2, rounded_mean(pixels));
    {
        SCOPED_TRACE("the reader is gone");
        write_file(dir.file("quilmar.tga"), output_file(1, 1, {7, 8, 9}));
        run_options gone;
        gone.output_reader_gone = true;
        run_result r = run_quilmar(dir.path, {}, gone);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(dir.file("quilmar.tga")) == expected) << "the result was not written";
        EXPECT_FALSE(has_temporary(dir));
    }
    {
        SCOPED_TRACE("SIGPIPE sent while the frames are read");
        scratch_dir other;
        std::vector<entry> many = many_tiny_frames(other);
        running_program p = start_quilmar(other.path);
        wait_for_full_output(p);
        kill(p.pid, SIGPIPE);
        run_result r = finish_program(p);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(after_banner(r.out) == preamble(1, 1) + frame_log::lines(many) + frame_log::created)
            << "the log is not the whole log";
        EXPECT_EQ(read_file(other.file("quilmar.tga")), output_file(1, 1, {1, 2, 3}));
        EXPECT_FALSE(has_temporary(other));
    }
}

// A replaced quilmar.tga keeps its permission bits, but not the set-user-ID,
// set-group-ID and sticky bits; a new one gets 0666 less the umask. A
// symbolic link named quilmar.tga is replaced by the new file whatever it
// points to, and what it points to is left as it was.
TEST(Faults, AReplacementKeepsThePermissionsAndLeavesLinkTargetsAlone)
{
    enum earlier_kind { none, regular, link_to_file, dangling_link, link_to_directory };
    struct replace_case {
        const char* what;
        earlier_kind kind;
        mode_t earlier_mode; // of quilmar.tga, or of the link's target
        int umask;
        mode_t expected_mode;
        bool obey_permissions;
    };
    const replace_case cases[] = {
        {"no earlier result, umask 022", none, 0, 022, 0644, false},
        {"no earlier result, umask 077", none, 0, 077, 0600, false},
        {"no earlier result, umask 002", none, 0, 002, 0664, false},
        {"earlier result of mode 0600", regular, 0600, 022, 0600, false},
        {"earlier result of mode 0640, umask 077", regular, 0640, 077, 0640, false},
        {"earlier result of mode 0755", regular, 0755, 022, 0755, false},
        {"earlier result of mode 0777, umask 022", regular, 0777, 022, 0777, false},
        {"earlier result of mode 04755: set-user-ID dropped", regular, 04755, 022, 0755, false},
        {"earlier result of mode 02775: set-group-ID dropped", regular, 02775, 022, 0775, false},
        {"earlier result of mode 01666: sticky bit dropped", regular, 01666, 022, 0666, false},
        {"earlier result of mode 0444, written by root", regular, 0444, 022, 0444, false},
        {"link to a writable file of mode 0600", link_to_file, 0600, 022, 0644, false},
        {"link to a file that may not be written", link_to_file, 0444, 022, 0644, true},
        {"dangling link", dangling_link, 0, 022, 0644, false},
        {"link to a directory", link_to_directory, 0755, 022, 0644, false},
    };
    const bytes pixels = varied_pixels(3, 2, 1);
    const bytes earlier = output_file(1, 1, {7, 8, 9});
    for (const replace_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        write_file(dir.file("a.tga"), tga_file(frame(3, 2, pixels)));
        std::vector<std::string> names = {"a.tga", "quilmar.tga"};
        const std::string target = dir.file("target.bin");
        if (c.kind == regular) {
            write_file(dir.file("quilmar.tga"), earlier);
            ASSERT_EQ(chmod(dir.file("quilmar.tga").c_str(), c.earlier_mode), 0);
        } else if (c.kind == link_to_file) {
            write_file(target, earlier);
            ASSERT_EQ(chmod(target.c_str(), c.earlier_mode), 0);
        } else if (c.kind == link_to_directory) {
            ASSERT_EQ(mkdir(target.c_str(), c.earlier_mode), 0);
        }
        if (c.kind == link_to_file || c.kind == dangling_link || c.kind == link_to_directory) {
            ASSERT_EQ(symlink("target.bin", dir.file("quilmar.tga").c_str()), 0);
            if (c.kind != dangling_link)
                names.push_back("target.bin");
        }
        run_options options;
        options.umask = c.umask;
        options.obey_permissions = c.obey_permissions;
        run_result r = run_quilmar(dir.path, {}, options);
        if (c.obey_permissions && r.status == 125 && r.out.empty())
            GTEST_SKIP() << "cannot take the permission override from root here";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out), preamble(3, 2) + frame_log::lines({{"a.tga", true}}) + frame_log::created);
        struct stat st;
        ASSERT_EQ(lstat(dir.file("quilmar.tga").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "quilmar.tga is no regular file";
        EXPECT_EQ(st.st_mode & 07777, c.expected_mode);
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(3, 2, pixels));
        if (c.kind == link_to_file || c.kind == link_to_directory) {
            ASSERT_EQ(lstat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.earlier_mode);
            if (c.kind == link_to_file)
                EXPECT_EQ(read_file(target), earlier);
            else
                EXPECT_TRUE(S_ISDIR(st.st_mode));
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(dir.names(), names);
    }
}

} // namespace

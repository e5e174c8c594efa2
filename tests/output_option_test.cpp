// End to end: "-o PATH" writes the result to PATH with the guarantees of
// quilmar.tga, and PATH is no frame of its own run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "fixture/frame_log.h"
#include "fixture/refused_run.h"
#include "fixture/run_binary.h"
#include "fixture/small_filesystem.h"
#include "fixture/tga_bytes.h"

namespace {

std::string created(const std::string& shown)
{
    return "\n" + shown + " created.\n";
}

// The command line as a shell would take it, for the trace of a case.
std::string command_line(const std::vector<std::string>& args)
{
    std::string line = "quilmar";
    for (const std::string& a : args)
        line += " '" + a + "'";
    return line;
}

// Two frames, f0.tga and f1.tga of 3 x 2 (the second stored bottom-left),
// in the directory frames/ of a scratch directory, with out/ beside it.
struct two_frames {
    scratch_dir top;
    std::string frames = top.file("frames"), out = top.file("out");
    bytes a = varied_pixels(3, 2, 1), b = varied_pixels(3, 2, 2);
    bytes result = output_file(3, 2, rounded_mean({a, b}));

    two_frames()
    {
        mkdir(frames.c_str(), 0755);
        write_file(frames + "/f0.tga", tga_file(frame(3, 2, a)));
        write_file(frames + "/f1.tga", tga_file(frame(3, 2, b, 0)));
    }
    // The log after the start-up report of a run with "-o arg" that averages both.
    std::string log(const std::string& arg) const
    {
        return preamble(3, 2) + frame_log::lines({{"f0.tga", true}, {"f1.tga", true}}) + created(arg);
    }
};

const std::string missing_name = "-o needs a file name: quilmar -o PATH writes the result to PATH.\n";

// A command line whose last "-o" has no file name ends the run after the
// start-up report, before the help screen and before any file is looked at.
TEST(OutputOption, AMissingFileNameEndsTheRunAtOnce)
{
    const std::vector<std::vector<std::string>> lines = {
        {"-o"}, {"-o", ""}, {"-bf", "-o"}, {"-o", "blur.tga", "-o"}, {"-?", "-o"}, {"x", "-o"}, {"-o", "", "-any"},
    };
    for (const std::vector<std::string>& args : lines) {
        SCOPED_TRACE(command_line(args));
        expect_refused_untouched(args, missing_name);
    }
}

// "-o" is an option like "-any": it brings up no help screen, and its file
// name is no stray argument, whatever it looks like.
TEST(OutputOption, TheFileNameIsNoStrayArgumentAndNoOption)
{
    struct line_case {
        std::vector<std::string> args;
        bool help_shown;
        bool runs;
        const char* written; // the file the run writes
    };
    const line_case cases[] = {
        {{"-o", "out.tga"}, false, true, "out.tga"},
        {{"x", "-o", "out.tga"}, false, true, "out.tga"},
        {{"-o", "x.TGA"}, false, true, "x.TGA"},
        {{"-o", "-?.tga"}, false, true, "-?.tga"},
        {{"-o", "-bf.tga"}, false, true, "-bf.tga"},
        {{"-o", "a.out", "-o", "b.tga"}, false, true, "b.tga"},
        {{"-?", "-o", "out.tga"}, false, false, ""},
        {{"-O", "out.tga"}, true, true, "quilmar.tga"},
    };
    scratch_dir plain;
    const std::string help = after_banner(run_quilmar(plain.path, {"-?"}).out);
    const bytes pixel = {10, 20, 30};
    for (const line_case& c : cases) {
        SCOPED_TRACE(command_line(c.args));
        scratch_dir dir;
        write_file(dir.file("a.tga"), tga_file(frame(1, 1, pixel)));
        run_result r = run_quilmar(dir.path, c.args);
        EXPECT_EQ(r.status, 0);
        std::string expected = c.help_shown ? help : "";
        if (c.runs) {
            const bool named = std::string(c.written) != "quilmar.tga";
            expected += preamble(1, 1) + frame_log::lines({{"a.tga", true}}) +
                (named ? created(c.written) : frame_log::created);
            EXPECT_EQ(read_file(dir.file(c.written)), output_file(1, 1, pixel));
            std::vector<std::string> names = {"a.tga", c.written};
            std::sort(names.begin(), names.end());
            EXPECT_EQ(dir.names(), names);
        } else {
            EXPECT_EQ(dir.names(), std::vector<std::string>{"a.tga"});
        }
        EXPECT_EQ(after_banner(r.out), expected);
    }
}

// The result goes to PATH wherever it lies, through a temporary file in
// PATH's own directory: a rename from the current directory could not reach
// another file system. The current directory gets no quilmar.tga.
TEST(OutputOption, TheResultGoesToAFileInAnotherDirectory)
{
    enum place { subdirectory, absolute, parent, other_filesystem };
    struct place_case {
        place where;
        const char* what;
    };
    const place_case cases[] = {
        {subdirectory, "a subdirectory"},
        {absolute, "an absolute path"},
        {parent, "a path through .."},
        {other_filesystem, "another file system"},
    };
    for (const place_case& c : cases) {
        SCOPED_TRACE(c.what);
        two_frames run;
        std::string out_dir = run.frames + "/out", arg = "out/blur.tga";
        std::unique_ptr<small_filesystem> fs;
        if (c.where == absolute) {
            out_dir = run.out;
            arg = out_dir + "/blur.tga";
        } else if (c.where == parent) {
            out_dir = run.out;
            arg = "../out/blur.tga";
        } else if (c.where == other_filesystem) {
            fs = std::make_unique<small_filesystem>(run.out, "1m");
            if (!fs->mounted) {
                fs.reset();
                GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
            }
            out_dir = fs->path;
            arg = "../out/blur.tga";
        }
        mkdir(out_dir.c_str(), 0755);
        write_file(out_dir + "/blur.tga", output_file(1, 1, {7, 8, 9}));
        run_result r = run_quilmar(run.frames, {"-o", arg});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out), run.log(arg));
        EXPECT_EQ(read_file(out_dir + "/blur.tga"), run.result);
        EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"blur.tga"});
        std::vector<std::string> left = {"f0.tga", "f1.tga"};
        if (c.where == subdirectory)
            left.push_back("out");
        EXPECT_EQ(names_in(run.frames), left);
    }
}

// The file a run writes is no frame of the next run, by any name that leads
// to it, so the first listed frame, which fixes the canvas size, is a real
// frame. A copy of it is a frame like any other.
TEST(OutputOption, TheWrittenFileIsNoFrameOfTheNextRun)
{
    enum also { nothing, hard_link, symbolic_link, copy };
    struct rerun_case {
        const char* what;
        const char* arg;     // PATH, relative to the frames
        also beside;         // another entry of the frames made after the first run
    };
    const rerun_case cases[] = {
        {"by the same name", "blur.tga", nothing},
        {"through ./", "./blur.tga", nothing},
        {"by an absolute path", "", nothing},
        {"a hard link to it among the frames", "blur.tga", hard_link},
        {"a symbolic link to it among the frames", "blur.tga", symbolic_link},
        {"PATH elsewhere and a symbolic link to it among the frames", "../blur.tga", symbolic_link},
        {"a copy of it among the frames", "blur.tga", copy},
    };
    for (const rerun_case& c : cases) {
        SCOPED_TRACE(c.what);
        two_frames run;
        const std::string& frames = run.frames;
        const std::string arg = *c.arg ? c.arg : frames + "/blur.tga";
        const std::string written = c.arg == std::string("../blur.tga") ? run.top.file("blur.tga") : frames + "/blur.tga";
        // An earlier result of another size, sorting before the frames.
        write_file(written, output_file(5, 5, varied_pixels(5, 5, 3)));
        const std::string log = run.log(arg);

        run_result first = run_quilmar(frames, {"-o", arg});
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(after_banner(first.out), log);
        ASSERT_EQ(read_file(written), run.result);
        if (c.beside == hard_link) {
            ASSERT_EQ(link(written.c_str(), (frames + "/a_hard.tga").c_str()), 0);
        } else if (c.beside == symbolic_link) {
            ASSERT_EQ(symlink(written.c_str(), (frames + "/a_link.tga").c_str()), 0);
        } else if (c.beside == copy) {
            write_file(frames + "/a_copy.tga", run.result);
        }

        run_result second = run_quilmar(frames, {"-o", arg});
        EXPECT_EQ(second.status, 0);
        if (c.beside == copy) {
            EXPECT_EQ(after_banner(second.out),
                      preamble(3, 2) + frame_log::lines({{"a_copy.tga", true}, {"f0.tga", true}, {"f1.tga", true}}) +
                          created(arg));
        } else {
            EXPECT_EQ(after_banner(second.out), log);
            EXPECT_EQ(read_file(written), run.result);
        }
    }
}

// A link named PATH is replaced by the new file, wherever it points but to
// a node that is no regular file (below), and what it points to is left as
// it was.
TEST(OutputOption, ALinkNamedByTheOptionIsReplacedAndItsTargetLeftAlone)
{
    enum target_kind { frame_file, other_file, nothing };
    struct link_case {
        const char* what;
        const char* link;   // PATH, relative to the frames
        const char* target; // the link's contents, relative to the link
        target_kind kind;
    };
    const link_case cases[] = {
        {"a link to one of the frames", "blur.tga", "f0.tga", frame_file},
        {"a link to a file elsewhere", "blur.tga", "../kept.bin", other_file},
        {"a link in another directory to a file there", "../out/blur.tga", "kept.bin", other_file},
        {"a dangling link", "blur.tga", "missing.tga", nothing},
    };
    const bytes kept = output_file(1, 1, {7, 8, 9});
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.what);
        two_frames run;
        const std::string& frames = run.frames;
        ASSERT_EQ(mkdir(run.out.c_str(), 0755), 0);
        const std::string link_path = frames + "/" + c.link;
        const std::string link_dir = link_path.substr(0, link_path.rfind('/'));
        const std::string target = link_dir + "/" + c.target;
        if (c.kind == other_file) {
            write_file(target, kept);
            ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        }
        ASSERT_EQ(symlink(c.target, link_path.c_str()), 0);
        run_options options;
        options.umask = 022;
        run_result r = run_quilmar(frames, {"-o", c.link}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out), run.log(c.link));
        struct stat st;
        ASSERT_EQ(lstat(link_path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is still there";
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(read_file(link_path), run.result);
        if (c.kind == frame_file) {
            EXPECT_EQ(read_file(target), tga_file(frame(3, 2, run.a)));
        } else if (c.kind == other_file) {
            EXPECT_EQ(read_file(target), kept);
            ASSERT_EQ(stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
    }
}

// A PATH that leads to a directory, FIFO, socket or device, itself or
// through a symbolic link, would be replaced by the result, as a run as root
// would replace /dev/null: the run ends at once with one line and status 1,
// before any frame is read and with nothing written. A FIFO is not opened,
// so nothing blocks.
TEST(OutputOption, APathThatLeadsToNoRegularFileIsRefusedAtOnce)
{
    enum node { fifo, directory, socket_node, link_to_fifo, link_to_directory };
    struct node_case {
        const char* what;
        node kind;
        const char* arg; // PATH, relative to the frames
        const char* told;
        mode_t after;    // blur.tga's kind after the run, not following a link
    };
    const node_case cases[] = {
        {"a FIFO", fifo, "blur.tga", "blur.tga is a FIFO", S_IFIFO},
        {"a directory", directory, "blur.tga", "blur.tga is a directory", S_IFDIR},
        {"a directory, through ./", directory, "./blur.tga", "./blur.tga is a directory", S_IFDIR},
        {"a socket", socket_node, "blur.tga", "blur.tga is a socket", S_IFSOCK},
        {"a link to a FIFO", link_to_fifo, "blur.tga", "blur.tga is a link to a FIFO", S_IFLNK},
        {"a link to a directory", link_to_directory, "blur.tga", "blur.tga is a link to a directory", S_IFLNK},
        {"a FIFO by an escaped name", fifo, "blur\x1b.tga", "blur\\x1B.tga is a FIFO", S_IFIFO},
    };
    for (const node_case& c : cases) {
        SCOPED_TRACE(c.what);
        two_frames run;
        const std::string& frames = run.frames;
        const std::string arg = c.arg;
        std::string node_path = frames + "/" + (c.kind == link_to_fifo || c.kind == link_to_directory ? "target" : arg);
        if (c.kind == fifo || c.kind == link_to_fifo) {
            ASSERT_EQ(mkfifo(node_path.c_str(), 0644), 0);
        } else if (c.kind == directory || c.kind == link_to_directory) {
            ASSERT_EQ(mkdir(node_path.c_str(), 0755), 0);
        } else {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(fd, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            ASSERT_LT(node_path.size(), sizeof address.sun_path);
            std::memcpy(address.sun_path, node_path.c_str(), node_path.size() + 1);
            ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            close(fd);
        }
        if (c.kind == link_to_fifo || c.kind == link_to_directory) {
            ASSERT_EQ(symlink("target", (frames + "/" + arg).c_str()), 0);
        }
        const std::vector<std::string> before = names_in(frames);
        run_options limited;
        limited.alarm_seconds = 20; // a FIFO opened would block
        run_result r = run_quilmar(frames, {"-o", arg}, limited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_banner(r.out), std::string("-o needs a regular file or a new name: ") + c.told + ".\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(names_in(frames), before) << "a temporary file is left";
        struct stat st;
        ASSERT_EQ(lstat((frames + "/" + arg).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.after);
    }
}

// Without -o the name is quilmar.tga in the current directory, and a FIFO or
// a link to a directory of that name is replaced by the result as ever.
TEST(OutputOption, WithoutItQuilmarTgaIsReplacedWhateverNodeItIs)
{
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to a directory" : "a FIFO");
        two_frames run;
        const std::string& frames = run.frames;
        if (link) {
            ASSERT_EQ(mkdir((frames + "/target").c_str(), 0755), 0);
            ASSERT_EQ(symlink("target", (frames + "/quilmar.tga").c_str()), 0);
        } else {
            ASSERT_EQ(mkfifo((frames + "/quilmar.tga").c_str(), 0644), 0);
        }
        run_result r = run_quilmar(frames);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out),
                  preamble(3, 2) + frame_log::lines({{"f0.tga", true}, {"f1.tga", true}}) + frame_log::created);
        struct stat st;
        ASSERT_EQ(lstat((frames + "/quilmar.tga").c_str(), &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode)) << "the node is still there";
        EXPECT_EQ(read_file(frames + "/quilmar.tga"), run.result);
    }
}

// A PATH that cannot be written leaves the earlier file as it was and no
// temporary file, names itself and its cause, and ends with status 1.
TEST(OutputOption, AFileThatCannotBeWrittenKeepsTheEarlierOne)
{
    enum fault { no_directory, size_limit, full_filesystem, not_permitted };
    struct write_case {
        fault kind;
        const char* what;
        const char* arg;
        const char* cause;
    };
    // The last two are skipped where no tmpfs can be mounted or root cannot
    // give up its permission override.
    const write_case cases[] = {
        {no_directory, "its directory does not exist", "missing/blur.tga", "No such file or directory"},
        {size_limit, "a file size limit", "out/blur.tga", "File too large"},
        {full_filesystem, "a full file system", "out/blur.tga", "No space left on device"},
        {not_permitted, "its directory may not be written", "out/blur.tga", "Permission denied"},
    };
    const bytes frame_bytes = tga_file(frame(64, 64, varied_pixels(64, 64, 1), 0));
    const bytes earlier = output_file(64, 64, varied_pixels(64, 64, 2));
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        write_file(dir.file("a.tga"), frame_bytes);
        const std::string out = dir.file("out");
        std::unique_ptr<small_filesystem> fs;
        run_options options;
        if (c.kind == full_filesystem) {
            fs = std::make_unique<small_filesystem>(out, "128k");
            if (!fs->mounted) {
                fs.reset();
                GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
            }
        } else {
            ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        }
        std::vector<std::string> left = {"blur.tga"};
        write_file(out + "/blur.tga", earlier);
        if (c.kind == size_limit) {
            options.file_size_limit = 4096;
        } else if (c.kind == full_filesystem) {
            fill_up(out + "/zz.bin");
            left.push_back("zz.bin");
        } else if (c.kind == not_permitted) {
            ASSERT_EQ(chmod(out.c_str(), 0555), 0);
            options.obey_permissions = true;
        }
        run_result r = run_quilmar(dir.path, {"-o", c.arg}, options);
        if (c.kind == not_permitted && r.status == 125 && r.out.empty())
            GTEST_SKIP() << "cannot take the permission override from root here";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_banner(r.out), preamble(64, 64) + frame_log::lines({{"a.tga", true}}) + "\n" + c.arg +
                  " was not written: " + c.cause + ".\n");
        EXPECT_EQ(read_file(out + "/blur.tga"), earlier);
        EXPECT_EQ(names_in(out), left);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tga", "out"}));
        chmod(out.c_str(), 0755);
    }
}

// The closing lines of a run that writes nothing name PATH too, escaped as
// the log escapes file names.
TEST(OutputOption, TheClosingLinesNameTheFileAsTheLogShowsNames)
{
    {
        SCOPED_TRACE("no frame averaged");
        scratch_dir dir;
        bytes short_frame = tga_file(frame(2, 2, {}));
        short_frame.resize(short_frame.size() - 3);
        write_file(dir.file("a.tga"), short_frame);
        write_file(dir.file("b.tga"), tga_file(frame(3, 3, {})));
        run_result r = run_quilmar(dir.path, {"-o", "out/blur.tga"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_banner(r.out), preamble(2, 2) + frame_log::lines({{"a.tga", false}, {"b.tga", false}}) +
                  "No frame was averaged: out/blur.tga was not written.\n"
                  "0 of 2 frames averaged; skipped: 1 of another size, 1 cut short.\n");
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tga", "b.tga"}));
    }
    {
        SCOPED_TRACE("a name with control bytes and a backslash");
        scratch_dir dir;
        const bytes pixel = {1, 2, 3};
        write_file(dir.file("a.tga"), tga_file(frame(1, 1, pixel)));
        const std::string name = "new\nline\\tab\t\x7f.tga";
        run_result r = run_quilmar(dir.path, {"-o", name});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out), preamble(1, 1) + frame_log::lines({{"a.tga", true}}) +
                  created("new\\x0Aline\\\\tab\\x09\\x7F.tga"));
        EXPECT_EQ(read_file(dir.file(name)), output_file(1, 1, pixel));
    }
}

} // namespace

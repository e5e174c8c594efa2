// libFuzzer target: one input describes a whole run of a few frames of mixed
// kinds on one canvas (run_input.h). The frames are written as files into a
// scratch directory and run through the program's own steps in this process:
// the listing, the canvas probe, the buffer allocation and the frame run
// (process), by default, under -any and under -any -linear, each also with
// -png (where the frames with alpha go into the sums in 16-bit units, which
// must give what -any gives), each with 1, 2, 3 and 8 bands. The frame reader of this build reads chunks of a few rows, so
// that bands hold several chunks on these small canvases and frames given up
// are taken back while other frames are in flight. Besides the sanitizers'
// checks, every run's log, exit status and quilmar.tga are compared with a
// model written from the file format alone: which frames are averaged and why
// the others are skipped (their reasons counted as the summary line gives
// them), and the mean of the frames the reference decoder of the tests
// accepts (tests/fixture/tga_kinds.h), in linear light by the formula
// (tests/fixture/linear_reference.h). A byte past the last frame's record
// chooses a frame whose file reads as changed once it is read (its version
// moved: it is skipped as changed while read, where it would be averaged) and
// whether the leases granted to the others report broken, which must change
// nothing: the runs see the files through a file_watch of this target's,
// which grants leases without taking any.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fixture/linear_reference.h"
#include "fixture/tga_kinds.h"
#include "platform/dir_search.h"
#include "quilmar/buffers.h"
#include "quilmar/frame_run.h"
#include "quilmar/image_load.h"
#include "quilmar/options.h"
#include "run_input.h"
#include "tga/tga_read.h"

namespace {

std::string scratch;
int home = -1; // the directory the fuzzer started in
// reference_encode of every mean met so far, -1 where none was: the search
// over every byte is slow for all 65536 means at once.
std::int16_t encoded[65536];

// The file_watch of the runs: the file of inode `changed_inode` gets no lease
// and reads one byte longer once read; the others get leases that report
// broken with `leases_broken`.
ino_t changed_inode = 0;
bool leases_broken = false;

ino_t inode_of(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

bool fake_take(int fd)
{
    return inode_of(fd) != changed_inode;
}

bool fake_unbroken(int)
{
    return !leases_broken;
}

file_version fake_version(int fd)
{
    file_version v = file_versionOf(fd);
    if (inode_of(fd) == changed_inode)
        v.size++;
    return v;
}

const file_watch fuzz_watch = {fake_take, fake_unbroken, fake_version};

struct run_config {
    const char* name;
    tga_reading reading;
    bool linear;
    bool png;
};

const run_config configs[] = {
    {"default", TGA_READ_DEFAULT, false, false},
    {"-any", TGA_READ_ANY, false, false},
    {"-any -linear", TGA_READ_ANY, true, false},
    {"-any -png", TGA_READ_ANY, false, true},
    {"-any -png -linear", TGA_READ_ANY, true, true},
};

const int band_counts[] = {1, 2, 3, 8};

// What a run left behind.
struct run_outcome {
    int status;
    std::string log;
    bool written;
    bytes result;
};

// What is being checked, for the message of a failure.
const run_config* checking;
int checking_bands;
const run_outcome* checking_run;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "frame_run_fuzz: %s", what.c_str());
    if (checking)
        std::fprintf(stderr, " (%s, QUILMAR_THREADS=%d)", checking->name, checking_bands);
    std::fprintf(stderr, "\n");
    if (checking_run)
        std::fprintf(stderr, "the run's log:\n%s\n", checking_run->log.c_str());
    std::abort();
}

std::uint8_t encode_linear(std::uint64_t mean)
{
    if (encoded[mean] < 0)
        encoded[mean] = reference_encode(mean);
    return std::uint8_t(encoded[mean]);
}

bytes read_whole(int fd)
{
    bytes out;
    std::uint8_t buffer[65536];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n <= 0)
            return out;
        out.insert(out.end(), buffer, buffer + n);
        at += n;
    }
}

// One run of the program over the frame files of the current directory, the
// way main runs it.
run_outcome run_program(const run_config& c, int bands)
{
    setenv("QUILMAR_THREADS", std::to_string(bands).c_str(), 1);
    unlink("quilmar.tga");
    std::fflush(stdout);
    if (ftruncate(STDOUT_FILENO, 0) != 0 || std::fseek(stdout, 0, SEEK_SET) != 0)
        fail("cannot empty the log");
    frame_list names;
    int error = 0;
    if (frame_files("quilmar.tga", 1ull << 30, &names, &error, file_identity{}, png_listing{c.png, nullptr})
            != FRAMES_LISTED
        || names.empty())
        fail("the frame files could not be listed");
    arg_any = c.reading == TGA_READ_ANY;
    arg_linear = c.linear;
    arg_png = c.png;
    canvas_tgah = tga_header{};
    canvas_widthHeight(names[0], c.reading);
    if (!buffers_allocate(1ull << 30, c.reading, c.linear, c.png))
        fail("the buffers could not be allocated");
    run_outcome r;
    r.status = process(names, nullptr, 0, output_choice{RESULT_TGA, 8}, fuzz_watch);
    buffers_release();
    arg_any = arg_linear = arg_png = 0;
    canvas_tgah = tga_header{};
    std::fflush(stdout);
    bytes log = read_whole(STDOUT_FILENO);
    r.log.assign(log.begin(), log.end());
    int out = open("quilmar.tga", O_RDONLY | O_CLOEXEC);
    r.written = out >= 0;
    if (r.written) {
        r.result = read_whole(out);
        close(out);
    }
    return r;
}

// The model's verdict on one frame file.
struct verdict {
    frame_skip why;
    bool alpha;
    bytes pixels; // FRAME_TAKEN: canvas order, 4 bytes each
};

verdict judge(const bytes& file, bool cut, unsigned width, unsigned height, tga_reading reading)
{
    verdict v = {FRAME_TAKEN, false, {}};
    if (file.size() < 18) {
        v.why = SKIP_SHORT;
        return v;
    }
    unsigned type = file[2], bits = file[16];
    // Every kind of the input is one -any reads; by default only
    // uncompressed 24-bit frames are.
    if (reading == TGA_READ_DEFAULT && !(type == 2 && bits == 24))
        v.why = SKIP_FORMAT;
    else if ((file[12] | file[13] << 8) != int(width) || (file[14] | file[15] << 8) != int(height))
        v.why = SKIP_SIZE;
    else if (cut)
        v.why = SKIP_SHORT;
    else if (!reference_decode(file, &v.pixels))
        v.why = SKIP_COLOUR;
    v.alpha = bits == 32 || ((type == 1 || type == 9) && file[7] == 32);
    if (cut && reference_decode(file, &v.pixels))
        fail("the reference decoder took a frame cut short");
    return v;
}

// The summary line of the skipped frames, in the order and words of the log.
std::string skipped_line(const std::vector<verdict>& verdicts)
{
    int counts[SKIP_CHANGED + 1] = {};
    for (const verdict& v : verdicts)
        counts[v.why]++;
    if (counts[FRAME_TAKEN] == int(verdicts.size()))
        return "";
    std::string line = std::to_string(counts[FRAME_TAKEN]) + " of " + std::to_string(verdicts.size())
        + " frames averaged; skipped:";
    const std::pair<frame_skip, const char*> reasons[] = {
        {SKIP_SIZE, "of another size"}, {SKIP_FORMAT, "of another format"}, {SKIP_SHORT, "cut short"},
        {SKIP_COLOUR, "with colours outside their map"}, {SKIP_CHANGED, "changed while read"},
        {SKIP_UNREADABLE, "unreadable"},
    };
    const char* separator = " ";
    for (auto [why, words] : reasons)
        if (counts[why] > 0) {
            line += separator + std::to_string(counts[why]) + " " + words;
            separator = ", ";
        }
    return line + ".\n";
}

// Checks a run's log line of every frame, its summary, its exit status and
// what it wrote.
void check_run(const run_outcome& r, const std::vector<verdict>& verdicts, const bytes* expected,
               int any_would)
{
    std::size_t from = 0;
    for (std::size_t i = 0; i < verdicts.size(); i++) {
        char start[64];
        std::snprintf(start, sizeof start, "%4zu %12s ", i + 1, run_frameName(i).c_str());
        std::size_t at = r.log.find(start, from);
        if (at == std::string::npos)
            fail("frame " + std::to_string(i + 1) + " has no log line");
        std::size_t loaded = r.log.find("loaded... ", at), skipped = r.log.find("Skip! (", at);
        bool taken = loaded < skipped;
        if (taken != (verdicts[i].why == FRAME_TAKEN))
            fail("frame " + std::to_string(i + 1) + (taken ? " was averaged, but the model skips it"
                                                            : " was skipped, but the model averages it"));
        from = at + 1;
    }
    if (r.log.find("\n" + std::to_string(verdicts.size()) + " files.\n") == std::string::npos)
        fail("the log does not count the listed files");
    std::string line = skipped_line(verdicts);
    if (line.empty() ? r.log.find("averaged; skipped:") != std::string::npos : r.log.find(line) == std::string::npos)
        fail("the summary of the skipped frames is not \"" + line + "\"");
    std::string any_line = std::to_string(any_would) + (any_would == 1 ? " frame " : " frames ");
    std::size_t any_at = r.log.find(": quilmar -any averages ");
    if (any_would == 0 ? any_at != std::string::npos
                       : any_at == std::string::npos || r.log.find("\n" + any_line) == std::string::npos)
        fail("the log does not say that " + std::to_string(any_would) + " frames are for -any");
    if (r.status != (expected ? 0 : 1))
        fail("the exit status is " + std::to_string(r.status));
    if (r.written != (expected != nullptr))
        fail(r.written ? "quilmar.tga was written without a frame averaged" : "quilmar.tga was not written");
    if (expected && r.result != *expected)
        fail("quilmar.tga is not the mean of the frames the model averages");
}

void clear_scratch()
{
    for (std::size_t i = 0; i < RUN_FRAMES_MAX; i++)
        unlink(run_frameName(i).c_str());
    unlink("quilmar.tga");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string base = std::filesystem::temp_directory_path().string() + "/frame-run-fuzz-XXXXXX";
    std::vector<char> name(base.begin(), base.end());
    name.push_back(0);
    if (!mkdtemp(name.data()))
        fail("cannot make a scratch directory");
    scratch = name.data();
    home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0)
        fail("cannot hold the working directory");
    std::atexit([] { std::filesystem::remove_all(scratch); });
    // The runs' logs go to a file of their own, read back after each run.
    int log = memfd_create("log", 0);
    if (log < 0 || dup2(log, STDOUT_FILENO) < 0)
        fail("cannot catch standard output");
    close(log);
    std::fill(std::begin(encoded), std::end(encoded), -1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const run_plan plan = run_decode(data, size);
    std::vector<bytes> files;
    std::vector<bool> cut;
    for (const frame_plan& f : plan.frames) {
        files.push_back(run_frameFile(plan, f));
        frame_plan whole = f;
        whole.cut = 0;
        cut.push_back(files.back().size() < run_frameFile(plan, whole).size());
    }
    if (chdir(scratch.c_str()) != 0)
        fail("cannot enter the scratch directory");
    clear_scratch();
    for (std::size_t i = 0; i < files.size(); i++)
        write_file(run_frameName(i), files[i]);
    // The byte after the records: its low nibble less one the frame that
    // changes (none past the last), bit 4 the leases reported broken.
    const std::size_t extra_at = RUN_HEAD_BYTES + plan.frames.size() * RUN_RECORD_BYTES;
    const std::uint8_t extra = extra_at < size ? data[extra_at] : 0;
    const std::size_t changed = (extra & 15) == 0 ? files.size() : std::size_t((extra & 15) - 1);
    leases_broken = extra & 16;
    changed_inode = 0;
    if (changed < files.size()) {
        struct stat st;
        if (stat(run_frameName(changed).c_str(), &st) != 0)
            fail("cannot stat a frame");
        changed_inode = st.st_ino;
    }

    // The canvas is the size in the first file's header, as far as it holds one.
    bytes head = files[0];
    head.resize(head.size() < 18 ? 18 : head.size());
    const unsigned width = head[12] | head[13] << 8, height = head[14] | head[15] << 8;

    for (const run_config& c : configs) {
        checking = &c;
        checking_bands = 0;
        checking_run = nullptr;
        std::vector<verdict> verdicts;
        std::vector<bytes> averaged;
        bool alpha = false;
        int any_would = 0;
        for (std::size_t i = 0; i < files.size(); i++) {
            verdicts.push_back(judge(files[i], cut[i], width, height, c.reading));
            verdict& v = verdicts.back();
            // A frame read to its end is found changed before it is added;
            // a run-length frame's colours are checked only as it is added.
            const bool run_length = files[i].size() > 2 && files[i][2] >= 9;
            if (i == changed && (v.why == FRAME_TAKEN || (v.why == SKIP_COLOUR && run_length)))
                v.why = SKIP_CHANGED;
            if (v.why == FRAME_TAKEN) {
                averaged.push_back(v.pixels);
                alpha |= v.alpha;
            }
            any_would += v.why == SKIP_FORMAT && (files[i][12] | files[i][13] << 8) == int(width)
                && (files[i][14] | files[i][15] << 8) == int(height);
        }
        bytes expected;
        if (!averaged.empty())
            expected = c.linear ? expected_mean(width, height, averaged, alpha, reference_linear, encode_linear)
                                : expected_mean(width, height, averaged, alpha);
        run_outcome first;
        for (int bands : band_counts) {
            checking_bands = bands;
            run_outcome r = run_program(c, bands);
            checking_run = &r;
            if (bands != band_counts[0] && (r.status != first.status || r.result != first.result))
                fail("the run differs from the one with " + std::to_string(band_counts[0]) + " band");
            check_run(r, verdicts, averaged.empty() ? nullptr : &expected, any_would);
            if (bands == band_counts[0])
                first = r;
            checking_run = nullptr;
        }
    }
    checking = nullptr;
    clear_scratch();
    if (fchdir(home) != 0)
        fail("cannot return to the working directory");
    return 0;
}

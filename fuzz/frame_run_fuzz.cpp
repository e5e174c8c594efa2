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
// which grants leases without taking any. The byte after it chooses the
// run's way (run_sequenceOf): the one still, or -group N (with or without
// -shutter DEG) or -window N writing o01.tga, o02.tga, ..., each output
// checked the same way against a model of its own of the blocks, the
// shutter and the windows: which frames each output averages, which are not
// read, the line it prints after its last frame, and its bytes.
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
#include "quilmar/sequence.h"
#include "quilmar/sequence_run.h"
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

// What a run left behind: quilmar.tga, or the outputs o01.tga ... of a
// sequence, as far as the input's frames could give them.
struct run_outcome {
    int status;
    std::string log;
    std::vector<bool> written;
    std::vector<bytes> results;
};

// The pattern of a sequence's outputs, in the frames' directory.
const char OUTPUT_PATTERN[] = "o##.tga";

std::string output_name(const run_sequence& s, std::size_t number)
{
    if (s.way == WAY_STILL)
        return "quilmar.tga";
    char name[16];
    std::snprintf(name, sizeof name, "o%02zu.tga", number);
    return name;
}

// The outputs a run may leave.
std::size_t outputs_possible(const run_sequence& s)
{
    return s.way == WAY_STILL ? 1 : RUN_FRAMES_MAX;
}

void clear_outputs(const run_sequence& s)
{
    for (std::size_t k = 1; k <= outputs_possible(s); k++)
        unlink(output_name(s, k).c_str());
}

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
run_outcome run_program(const run_config& c, int bands, const run_sequence& s)
{
    setenv("QUILMAR_THREADS", std::to_string(bands).c_str(), 1);
    clear_outputs(s);
    std::fflush(stdout);
    if (ftruncate(STDOUT_FILENO, 0) != 0 || std::fseek(stdout, 0, SEEK_SET) != 0)
        fail("cannot empty the log");
    sequence_plan plan;
    if (s.way != WAY_STILL) {
        const std::string n = std::to_string(s.n), degrees = std::to_string(s.degrees);
        std::vector<const char*> argv = {"quilmar", s.way == WAY_GROUP ? "-group" : "-window", n.c_str(), "-o",
                                         OUTPUT_PATTERN};
        if (s.shutter)
            argv.insert(argv.end(), {"-shutter", degrees.c_str()});
        if (!sequence_choose(read_options(int(argv.size()), argv.data()), &plan) || !plan.active)
            fail("the sequence's arguments were refused");
    }
    frame_list names;
    int error = 0;
    if (frame_files("quilmar.tga", 1ull << 30, &names, &error, file_identity{}, png_listing{c.png, nullptr},
                    plan.active ? sequence_leaving(plan.pattern) : name_filter{})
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
    const output_choice choice = {RESULT_TGA, 8};
    r.status = plan.active ? sequence_process(names, plan, 0, choice, fuzz_watch)
                           : process(names, nullptr, 0, choice, fuzz_watch);
    buffers_release();
    arg_any = arg_linear = arg_png = 0;
    canvas_tgah = tga_header{};
    std::fflush(stdout);
    bytes log = read_whole(STDOUT_FILENO);
    r.log.assign(log.begin(), log.end());
    for (std::size_t k = 1; k <= outputs_possible(s); k++) {
        int out = open(output_name(s, k).c_str(), O_RDONLY | O_CLOEXEC);
        r.written.push_back(out >= 0);
        r.results.push_back(out >= 0 ? read_whole(out) : bytes{});
        if (out >= 0)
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

// The summary line of the skipped frames, in the order and words of the log;
// the frames outside the shutter are neither averaged nor skipped.
std::string skipped_line(const std::vector<verdict>& verdicts, const std::vector<bool>& shut)
{
    int counts[SKIP_CHANGED + 1] = {}, outside = 0;
    for (std::size_t i = 0; i < verdicts.size(); i++)
        if (shut[i])
            outside++;
        else
            counts[verdicts[i].why]++;
    if (counts[FRAME_TAKEN] + outside == int(verdicts.size()))
        return "";
    std::string line = std::to_string(counts[FRAME_TAKEN]) + " of " + std::to_string(verdicts.size())
        + " frames averaged" + (outside ? ", " + std::to_string(outside) + " outside the shutter" : "")
        + "; skipped:";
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

// One output of the model: the listed frames it spans (a block, or a
// window) and those whose averaged frames it is the mean of (the block's
// frames inside the shutter, or the window), 0-based and half-open.
struct model_output {
    std::size_t first, end;
    std::size_t from, to;
    std::string line;  // printed after the line of frame end - 1; none for the still
    bool written;
    bytes result;
};

// The outputs of `m` listed frames, their lines and bytes still to come.
std::vector<model_output> model_spans(const run_sequence& s, std::size_t m)
{
    std::vector<model_output> out;
    if (s.way == WAY_STILL)
        out.push_back({0, m, 0, m, "", false, {}});
    if (s.way == WAY_GROUP) {
        // The middle K of each block of N, K rounded half up, the odd one
        // left out at the block's end.
        const std::size_t open = std::max<std::size_t>(1, (s.n * s.degrees + 180) / 360), lead = (s.n - open) / 2;
        for (std::size_t first = 0; first < m; first += s.n) {
            const std::size_t end = std::min<std::size_t>(first + s.n, m), from = std::min(first + lead, end);
            out.push_back({first, end, from, std::min(from + open, end), "", false, {}});
        }
    }
    if (s.way == WAY_WINDOW)
        for (std::size_t k = 0; k < m; k++) {
            const std::size_t behind = (s.n - 1) / 2, ahead = s.n / 2;
            const std::size_t first = k < behind ? 0 : k - behind, end = std::min<std::size_t>(k + ahead + 1, m);
            out.push_back({first, end, first, end, "", false, {}});
        }
    return out;
}

// "frames A-B" (1-based) of listed frames [from, to), or "frame A".
std::string range_words(std::size_t from, std::size_t to)
{
    return to - from == 1 ? "frame " + std::to_string(from + 1)
                          : "frames " + std::to_string(from + 1) + "-" + std::to_string(to);
}

// The line of output `o` numbered `number` that averages `averaged` frames.
std::string output_line(const run_sequence& s, std::size_t number, const model_output& o, std::size_t averaged)
{
    const std::string name = output_name(s, number);
    if (o.from == o.to)
        return name + " not written: the shutter opens on none of " + range_words(o.first, o.end) + ".\n";
    if (averaged == 0)
        return name + " not written: "
            + (o.to - o.from == 1 ? "frame " + std::to_string(o.from + 1) + " not averaged.\n"
                                  : "no frame of " + std::to_string(o.from + 1) + "-" + std::to_string(o.to)
                       + " averaged.\n");
    return name + " created: " + range_words(o.from, o.to) + ", " + std::to_string(averaged) + " averaged.\n";
}

// Checks a run's log line of every frame and of every output of a sequence
// after it, its summary, its exit status and what it wrote.
void check_run(const run_outcome& r, const run_sequence& s, const std::vector<verdict>& verdicts,
               const std::vector<bool>& shut, const std::vector<model_output>& outputs, int any_would)
{
    std::size_t from = 0, next = 0;
    for (std::size_t i = 0; i < verdicts.size(); i++) {
        char start[64];
        std::snprintf(start, sizeof start, "%4zu %12s ", i + 1, run_frameName(i).c_str());
        std::size_t at = r.log.find(start, from);
        if (at == std::string::npos)
            fail("frame " + std::to_string(i + 1) + " has no log line where it belongs");
        const std::size_t loaded = r.log.find("loaded... ", at), skipped = r.log.find("Skip! (", at),
                          outside = r.log.find("outside the shutter: not read. ", at);
        if ((outside < std::min(loaded, skipped)) != shut[i])
            fail("frame " + std::to_string(i + 1) + (shut[i] ? " was read, but the model's shutter leaves it out"
                                                            : " was left out, but the model's shutter reads it"));
        bool taken = loaded < skipped;
        if (!shut[i] && taken != (verdicts[i].why == FRAME_TAKEN))
            fail("frame " + std::to_string(i + 1) + (taken ? " was averaged, but the model skips it"
                                                            : " was skipped, but the model averages it"));
        from = at + 1;
        for (; s.way != WAY_STILL && next < outputs.size() && outputs[next].end == i + 1; next++) {
            at = r.log.find("\n" + outputs[next].line, from);
            if (at == std::string::npos)
                fail("no \"" + outputs[next].line.substr(0, outputs[next].line.size() - 1) + "\" after frame "
                     + std::to_string(i + 1));
            from = at + 1;
        }
    }
    if (r.log.find("\n" + std::to_string(verdicts.size()) + " files.\n", from) == std::string::npos)
        fail("the log does not count the listed files");
    std::size_t written = 0;
    for (const model_output& o : outputs)
        written += o.written;
    if (s.way != WAY_STILL) {
        const std::string tally = std::to_string(written) + (written == 1 ? " output" : " outputs") + " written, "
            + std::to_string(outputs.size() - written) + " not written.\n";
        if (r.log.find("\n" + tally, from) == std::string::npos)
            fail("the log does not close with \"" + tally.substr(0, tally.size() - 1) + "\"");
    }
    std::string line = skipped_line(verdicts, shut);
    if (line.empty() ? r.log.find("averaged; skipped:") != std::string::npos
                       || r.log.find("outside the shutter; skipped:") != std::string::npos
                     : r.log.find(line) == std::string::npos)
        fail("the summary of the skipped frames is not \"" + line + "\"");
    std::string any_line = std::to_string(any_would) + (any_would == 1 ? " frame " : " frames ");
    std::size_t any_at = r.log.find(": quilmar -any averages ");
    if (any_would == 0 ? any_at != std::string::npos
                       : any_at == std::string::npos || r.log.find("\n" + any_line) == std::string::npos)
        fail("the log does not say that " + std::to_string(any_would) + " frames are for -any");
    if (r.status != (written > 0 ? 0 : 1))
        fail("the exit status is " + std::to_string(r.status));
    for (std::size_t k = 0; k < r.written.size(); k++) {
        const bool expected = k < outputs.size() && outputs[k].written;
        const std::string name = output_name(s, k + 1);
        if (r.written[k] != expected)
            fail(r.written[k] ? name + " was written without a frame averaged" : name + " was not written");
        if (expected && r.results[k] != outputs[k].result)
            fail(name + " is not the mean of the frames the model averages");
    }
}

void clear_scratch(const run_sequence& s)
{
    for (std::size_t i = 0; i < RUN_FRAMES_MAX; i++)
        unlink(run_frameName(i).c_str());
    clear_outputs(s);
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
    const run_sequence sequence = run_sequenceOf(plan.sequence);
    clear_scratch(sequence);
    for (std::size_t i = 0; i < files.size(); i++)
        write_file(run_frameName(i), files[i]);
    const std::size_t changed = (plan.extra & 15) == 0 ? files.size() : std::size_t((plan.extra & 15) - 1);
    leases_broken = plan.extra & 16;
    changed_inode = 0;
    if (changed < files.size()) {
        struct stat st;
        if (stat(run_frameName(changed).c_str(), &st) != 0)
            fail("cannot stat a frame");
        changed_inode = st.st_ino;
    }

    // The canvas is the size in the first file's header, as far as it holds
    // one, even where the shutter leaves the first frame out.
    bytes head = files[0];
    head.resize(head.size() < 18 ? 18 : head.size());
    const unsigned width = head[12] | head[13] << 8, height = head[14] | head[15] << 8;

    std::vector<model_output> outputs = model_spans(sequence, files.size());
    std::vector<bool> shut(files.size(), sequence.way == WAY_GROUP);
    for (const model_output& o : outputs)
        for (std::size_t i = o.from; i < o.to; i++)
            shut[i] = false;

    for (const run_config& c : configs) {
        checking = &c;
        checking_bands = 0;
        checking_run = nullptr;
        std::vector<verdict> verdicts;
        int any_would = 0;
        for (std::size_t i = 0; i < files.size(); i++) {
            verdicts.push_back(judge(files[i], cut[i], width, height, c.reading));
            verdict& v = verdicts.back();
            if (shut[i])
                continue;
            // A frame read to its end is found changed before it is added;
            // a run-length frame's colours are checked only as it is added.
            const bool run_length = files[i].size() > 2 && files[i][2] >= 9;
            if (i == changed && (v.why == FRAME_TAKEN || (v.why == SKIP_COLOUR && run_length)))
                v.why = SKIP_CHANGED;
            any_would += v.why == SKIP_FORMAT && (files[i][12] | files[i][13] << 8) == int(width)
                && (files[i][14] | files[i][15] << 8) == int(height);
        }
        for (std::size_t k = 0; k < outputs.size(); k++) {
            model_output& o = outputs[k];
            std::vector<bytes> averaged;
            bool alpha = false;
            for (std::size_t i = o.from; i < o.to; i++)
                if (verdicts[i].why == FRAME_TAKEN) {
                    averaged.push_back(verdicts[i].pixels);
                    alpha |= verdicts[i].alpha;
                }
            o.written = !averaged.empty();
            o.line = sequence.way == WAY_STILL ? "" : output_line(sequence, k + 1, o, averaged.size());
            o.result.clear();
            if (o.written)
                o.result = c.linear
                    ? expected_mean(width, height, averaged, alpha, reference_linear, encode_linear)
                    : expected_mean(width, height, averaged, alpha);
        }
        run_outcome first;
        for (int bands : band_counts) {
            checking_bands = bands;
            run_outcome r = run_program(c, bands, sequence);
            checking_run = &r;
            if (bands != band_counts[0] && (r.status != first.status || r.results != first.results))
                fail("the run differs from the one with " + std::to_string(band_counts[0]) + " band");
            check_run(r, sequence, verdicts, shut, outputs, any_would);
            if (bands == band_counts[0])
                first = r;
            checking_run = nullptr;
        }
    }
    checking = nullptr;
    clear_scratch(sequence);
    if (fchdir(home) != 0)
        fail("cannot return to the working directory");
    return 0;
}

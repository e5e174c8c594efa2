// End to end: directories holding broken, strange and changing files, and
// canvases at the edges of the format. Every bad frame is listed and
// skipped, the run never hangs, and an earlier result survives a run that
// averages nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "fixture/frame_log.h"
#include "fixture/run_binary.h"
#include "fixture/sanitizer.h"
#include "fixture/tga_bytes.h"
#include "platform/free_memory.h"

namespace {

using frame_log::entry;

// 3 x 2, bottom row first, with an identification field and a colour map:
// every part of the file can be cut.
tga_frame_fields full_featured(const bytes& pixels)
{
    tga_frame_fields s = frame(3, 2, pixels, 0);
    s.id = "ab";
    s.color_map_type = 1;
    s.color_map_length = 2;
    s.color_map_entry_size = 24;
    return s;
}

std::string log_of(const run_result& r)
{
    return without_header_dumps(after_banner(r.out));
}

// A frame cut at any offset, header, identification field, colour map or
// pixels, is skipped among whole frames, which average as if it were absent.
TEST(HostileInput, AFrameCutAtEveryOffsetIsSkipped)
{
    scratch_dir dir;
    const bytes good = varied_pixels(3, 2, 1);
    const bytes whole = tga_file(full_featured(varied_pixels(3, 2, 2)));
    ASSERT_EQ(whole.size(), 18u + 2 + 6 + 18);
    write_file(dir.file("a.tga"), tga_file(frame(3, 2, good)));
    std::vector<entry> entries = {{"a.tga", true}};
    for (std::size_t cut = 0; cut < whole.size(); cut++) {
        char name[32];
        std::snprintf(name, sizeof name, "cut%02zu.tga", cut);
        write_file(dir.file(name), bytes(whole.begin(), whole.begin() + std::ptrdiff_t(cut)));
        entries.push_back({name, false});
    }
    run_result r = run_quilmar(dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(log_of(r), preamble(3, 2) + frame_log::lines(entries) + frame_log::created +
              "1 of 45 frames averaged; skipped: 44 cut short.\n");
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(3, 2, good));
    EXPECT_EQ(r.err, "");
}

// The same cuts as the only frame: the probe takes whatever header bytes there
// are, nothing is averaged, and the earlier result stays.
TEST(HostileInput, AFrameCutAtEveryOffsetAloneWritesNothing)
{
    const bytes whole = tga_file(full_featured(varied_pixels(3, 2, 2)));
    const bytes earlier = output_file(2, 2, varied_pixels(2, 2, 3));
    for (std::size_t cut = 0; cut < whole.size(); cut++) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        scratch_dir dir;
        write_file(dir.file("quilmar.tga"), earlier);
        write_file(dir.file("cut.tga"), bytes(whole.begin(), whole.begin() + std::ptrdiff_t(cut)));
        auto held = [&](std::size_t i) -> unsigned { return i < cut ? whole[i] : 0; };
        unsigned w = held(12) | held(13) << 8, h = held(14) | held(15) << 8;
        run_result r = run_quilmar(dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(log_of(r), preamble(w, h) + frame_log::lines({{"cut.tga", false}}) + frame_log::nothing_written +
                  "0 of 1 frame averaged; skipped: 1 cut short.\n");
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), earlier);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"cut.tga", "quilmar.tga"}));
    }
}

// Names ending in .tga that are no regular file are not frames; opening a FIFO
// or a device would block or never end. A zero-byte file is a frame and is
// skipped.
TEST(HostileInput, EntriesThatAreNoRegularFilesAreNotFrames)
{
    scratch_dir dir;
    const bytes good = varied_pixels(2, 2, 4);
    ASSERT_EQ(mkfifo(dir.file("0fifo.tga").c_str(), 0644), 0);
    ASSERT_EQ(symlink("0fifo.tga", dir.file("1fifolink.tga").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.file("2zero.tga").c_str()), 0);
    ASSERT_EQ(symlink("3loop.tga", dir.file("3loop.tga").c_str()), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string sock_path = dir.file("4socket.tga");
    if (sock_path.size() < sizeof address.sun_path) {
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", sock_path.c_str());
        EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    write_file(dir.file("5empty.tga"), {});
    write_file(dir.file("6good.tga"), tga_file(frame(2, 2, good, 0)));
    run_options watched;
    watched.alarm_seconds = 20;
    run_result r = run_quilmar(dir.path, {}, watched);
    close(sock);
    EXPECT_EQ(r.status, 1);
    // The empty file comes first, so the canvas is 0 x 0 and the good frame
    // of another size.
    EXPECT_EQ(log_of(r), preamble(0, 0) + frame_log::lines({{"5empty.tga", false}, {"6good.tga", false}}) +
              frame_log::nothing_written + "0 of 2 frames averaged; skipped: 1 of another size, 1 cut short.\n");
    unlink(dir.file("5empty.tga").c_str());
    r = run_quilmar(dir.path, {}, watched);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(log_of(r), preamble(2, 2) + frame_log::lines({{"6good.tga", true}}) + frame_log::created);
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(2, 2, good));
}

TEST(HostileInput, AnUnreadableFrameIsSkipped)
{
    scratch_dir dir;
    run_options as;
    as.obey_permissions = true;
    const bytes a = varied_pixels(2, 3, 1), c = varied_pixels(2, 3, 3);
    write_file(dir.file("a.tga"), tga_file(frame(2, 3, a)));
    write_file(dir.file("b.tga"), tga_file(frame(2, 3, varied_pixels(2, 3, 2))));
    write_file(dir.file("c.tga"), tga_file(frame(2, 3, c)));
    ASSERT_EQ(chmod(dir.file("b.tga").c_str(), 0), 0);
    run_result r = run_quilmar(dir.path, {}, as);
    if (r.status == 125 && r.out.empty())
        GTEST_SKIP() << "cannot take the permission override from root here";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(log_of(r), preamble(2, 3) + frame_log::lines({{"a.tga", true}, {"b.tga", false}, {"c.tga", true}}) +
              frame_log::created + "2 of 3 frames averaged; skipped: 1 unreadable.\n");
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(2, 3, rounded_mean({a, c})));
}

// Frames removed, cut short or replaced after the listing are skipped and the
// run goes on. The program is held at a known point of its log by not reading
// its output: it cannot get past the first ~70 KiB of log, far before the
// frames that are changed.
TEST(HostileInput, FramesChangedBetweenListingAndReadingAreSkipped)
{
    scratch_dir dir;
    const int count = 3000;
    const bytes kept = tga_file(frame(1, 1, {200, 100, 50}));
    const bytes changed = tga_file(frame(1, 1, {0, 0, 0}));
    std::vector<entry> entries;
    for (int i = 1; i <= count; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.tga", i);
        write_file(dir.file(name), i <= count - 4 ? kept : changed);
        entries.push_back({name, i <= count - 4});
    }
    const bytes earlier = output_file(1, 1, {9, 9, 9});
    write_file(dir.file("quilmar.tga"), earlier);

    running_program p = start_quilmar(dir.path);
    const int capacity = fcntl(p.out_fd, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (output_pending(p) < capacity && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(output_pending(p), capacity) << "the program never filled its output pipe";

    ASSERT_EQ(unlink(dir.file("f2997.tga").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("f2997.tga").c_str(), 0755), 0);
    ASSERT_EQ(unlink(dir.file("f2998.tga").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("f2998.tga").c_str(), 0644), 0);
    ASSERT_EQ(truncate(dir.file("f2999.tga").c_str(), 20), 0);
    ASSERT_EQ(unlink(dir.file("f3000.tga").c_str()), 0);

    run_result r = finish_program(p);
    EXPECT_EQ(r.status, 0);
    std::string log = after_banner(r.out);
    EXPECT_EQ(log, preamble(1, 1) + frame_log::lines(entries) + frame_log::created +
              "2996 of 3000 frames averaged; skipped: 1 cut short, 3 unreadable.\n");
    EXPECT_GT(log.find("2997    f2997.tga"), std::size_t(capacity) + 16384) << "the pause was not early enough";
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(1, 1, {200, 100, 50}));
}

// Names are taken in byte order, upper case before lower case: B.tga comes
// first and fixes the canvas, and a.tga, of another size, is skipped. Taken
// without regard to letter case, a.tga would fix a 3 x 3 canvas.
TEST(HostileInput, NamesAreTakenInByteOrder)
{
    scratch_dir dir;
    const bytes b = varied_pixels(2, 2, 1);
    write_file(dir.file("B.tga"), tga_file(frame(2, 2, b)));
    write_file(dir.file("a.tga"), tga_file(frame(3, 3, varied_pixels(3, 3, 2))));
    run_result r = run_quilmar(dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), preamble(2, 2) + frame_log::lines({{"B.tga", true}, {"a.tga", false}}) +
              frame_log::created + "1 of 2 frames averaged; skipped: 1 of another size.\n");
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(2, 2, b));
}

// Control bytes in file names, C1 bytes outside UTF-8 among them, reach the
// log as "\xHH", never raw: an escape sequence cannot work on the terminal
// and a newline cannot forge a log line. A backslash is doubled; every other
// byte, UTF-8 text among them, is kept.
TEST(HostileInput, FileNamesReachTheLogEscaped)
{
    struct name_case {
        std::string on_disk, shown;
        bool averaged;
    };
    // In byte order, the order of the run. The first is refused, and its
    // header is described in the probe and again in the run.
    const name_case names[] = {
        {"\x01\x1b]0;owned\x07.tga", "\\x01\\x1B]0;owned\\x07.tga", false},
        {"\x1b[2J\x1b[H.tga", "\\x1B[2J\\x1B[H.tga", true},
        {"back\\slash.tga", "back\\\\slash.tga", true},
        {"caf\xC3\xA9.tga", "caf\xC3\xA9.tga", true},
        {"caf\xC4\x80.tga", "caf\xC4\x80.tga", true},
        {"csi\x9B" "2J.tga", "csi\\x9B2J.tga", true},
        {"del\x7f.tga", "del\\x7F.tga", true},
        {"forged\n   9    fake.tga loaded... average... (1.000000)\nx.tga",
         "forged\\x0A   9    fake.tga loaded... average... (1.000000)\\x0Ax.tga", true},
        {"plain.tga", "plain.tga", true},
    };
    scratch_dir dir;
    tga_frame_fields refused = frame(2, 2, {});
    refused.type = 10;
    std::vector<entry> entries;
    std::vector<bytes> averaged;
    std::string dump;
    for (const name_case& n : names) {
        if (n.averaged) {
            averaged.push_back(varied_pixels(2, 2, unsigned(averaged.size())));
            write_file(dir.file(n.on_disk), tga_file(frame(2, 2, averaged.back())));
        } else {
            write_file(dir.file(n.on_disk), tga_file(refused));
            dump = " ERROR file " + n.shown + "\n"
                   "  CharacterIdentificationField 0\n  ColorMapType 0\n  ImageTypeCode 10\n"
                   "   **must be type 2 - unmapped RGB\n"
                   "  ColorMapOrigin 0\n  ColorMapLength 0\n  ColorMapEntrySize 0\n  XOrigin 0\n  YOrigin 0\n"
                   "  Width 2\n  Height 2\n  ImagePixelSize 24\n  ImageDescriptorByte 32\n   upper left origin\n";
        }
        entries.push_back({n.shown, n.averaged, n.averaged ? "" : dump});
    }
    run_result r = run_quilmar(dir.path);
    EXPECT_EQ(r.status, 0);
    const std::string head = preamble(2, 2), probe_line = "++preprocessing - get width/height\n";
    EXPECT_EQ(after_banner(r.out), probe_line + dump + head.substr(probe_line.size()) + frame_log::lines(entries) +
              frame_log::created + "1 frame is run-length encoded: quilmar -any averages it.\n"
              "8 of 9 frames averaged; skipped: 1 of another format.\n");
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(2, 2, rounded_mean(averaged)));
}

TEST(HostileInput, ThreeHundredFramesOfFullValueStayFull)
{
    scratch_dir dir;
    std::vector<entry> entries;
    for (int i = 0; i < 300; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "full%03d.tga", i);
        write_file(dir.file(name), tga_file(frame(2, 2, bytes(12, 255), i % 2 ? 0 : 32)));
        entries.push_back({name, true});
    }
    run_result r = run_quilmar(dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), preamble(2, 2) + frame_log::lines(entries) + frame_log::created);
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(2, 2, bytes(12, 255)));
}

// The smallest canvas and the widest and tallest the header can state, with
// frames of opposite row orders, split into as many bands as there are rows.
TEST(HostileInput, CanvasesAtTheEdgesOfTheFormat)
{
    struct edge_case {
        unsigned w, h;
    };
    for (edge_case c : {edge_case{1, 1}, edge_case{65535, 1}, edge_case{1, 65535}}) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        scratch_dir dir;
        const bytes a = varied_pixels(c.w, c.h, 1), b = varied_pixels(c.w, c.h, 2);
        write_file(dir.file("a.tga"), tga_file(frame(c.w, c.h, a, 0)));
        write_file(dir.file("b.tga"), tga_file(frame(c.w, c.h, b, 48)));
        run_options banded;
        banded.env = {"QUILMAR_THREADS=8"};
        run_result r = run_quilmar(dir.path, {}, banded);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out), preamble(c.w, c.h) + frame_log::lines({{"a.tga", true}, {"b.tga", true}}) +
                  frame_log::created);
        bytes out = read_file(dir.file("quilmar.tga"));
        EXPECT_TRUE(out == output_file(c.w, c.h, rounded_mean({a, b}))) << "output differs";
    }
}

// A first frame of no rows or no columns makes a canvas without pixels; the
// filters have nothing to do on it and must touch nothing around it.
TEST(HostileInput, FiltersOnCanvasesWithoutPixels)
{
    struct shape {
        unsigned w, h;
    };
    for (shape c : {shape{8, 0}, shape{9, 0}, shape{65535, 0}, shape{0, 1}, shape{0, 65535}}) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        scratch_dir dir;
        write_file(dir.file("a.tga"), tga_file(frame(c.w, c.h, {})));
        run_result r = run_quilmar(dir.path, {"-bf", "-tf", "-gray"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out), preamble(c.w, c.h) + frame_log::lines({{"a.tga", true}}) +
                  " bilinear filter...  trilinear filter...  gray... " + frame_log::created);
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(c.w, c.h, {}));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tga", "quilmar.tga"}));
    }
}

std::string allocation_failure(unsigned w, unsigned h, const std::string& failed)
{
    std::string log = "++preprocessing - get width/height\n canvas.tga is " + std::to_string(w) + " x " +
        std::to_string(h) + ". size of pixels structs 4 bytes\n\n++allocations\n";
    if (failed == "image")
        log += " canvas buffer allocated (@ADDR).\n";
    return log + " " + failed + " allocation failed (";
}

// 65535 x 65535 needs 4 + 12 + 4 bytes per pixel, about 86 GB: far more than
// a test machine has. The header alone on an 18-byte file must be refused
// before any memory is touched, never end in an out-of-memory kill.
TEST(HostileInput, TheLargestCanvasOnATinyFileFailsItsAllocation)
{
    const std::uint64_t needed = 65535ull * 65535 * 16;
    if (unalloced() >= needed)
        GTEST_SKIP() << "this machine could allocate a 65535 x 65535 canvas";
    scratch_dir dir;
    bytes header = tga_file(frame(0, 0, {}));
    header[12] = header[13] = header[14] = header[15] = 0xFF;
    write_file(dir.file("huge.tga"), header);
    const bytes earlier = output_file(1, 1, {1, 2, 3});
    write_file(dir.file("quilmar.tga"), earlier);
    run_result r = run_quilmar(dir.path);
    EXPECT_EQ(r.status, 1);
    std::string log = log_of(r);
    std::string head = allocation_failure(65535, 65535, "canvas");
    EXPECT_EQ(log.substr(0, head.size()), head);
    EXPECT_TRUE(std::regex_match(log.substr(std::min(head.size(), log.size())), std::regex("\\d+ bytes remaining\\)\n")))
        << log;
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), earlier);
}

// A file that claims 10000 x 10000 pixels gets its buffers, gigabytes of
// them, but none of their memory is touched: no frame is ever accepted.
// Uncompressed, 18 bytes cannot hold the pixels; run-length encoded, 20
// bytes cannot hold a packet for every 128 pixels, and 3.2 MB of packets
// that can, and are expanded, still end before the last pixel, so the sums
// are never faulted in for them.
TEST(HostileInput, AHeaderThatLiesTouchesNoBufferMemory)
{
    if (unalloced() < 10000ull * 10000 * 60 + (1ull << 30))
        GTEST_SKIP() << "this machine cannot allocate a 10000 x 10000 canvas under -any";
#ifdef UNDER_ADDRESS_SANITIZER
    // The sanitizer's own records of the gigabytes allocated under -any take
    // some 300 MB; the buffers faulted in would take 2.7 GB.
    const unsigned long long touched_at_most_kib = 600 * 1024;
#else
    const unsigned long long touched_at_most_kib = 200 * 1024;
#endif
    struct liar_case {
        std::uint8_t type;
        std::size_t packet_bytes;
        std::vector<std::string> args;
    };
    for (const liar_case& c : {liar_case{2, 0, {}}, liar_case{10, 2, {"-any"}}, liar_case{10, 3200000, {"-any"}}}) {
        SCOPED_TRACE("type " + std::to_string(c.type) + ", " + std::to_string(c.packet_bytes) + " bytes of packets");
        scratch_dir dir;
        bytes file = tga_file(frame(0, 0, {}));
        file[2] = c.type;
        file[12] = 0x10, file[13] = 0x27, file[14] = 0x10, file[15] = 0x27;
        file.resize(file.size() + c.packet_bytes); // raw packets of one black pixel
        write_file(dir.file("liar.tga"), file);
        run_result r = run_quilmar(dir.path, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(without_header_dumps(after_banner(r.out)),
                  preamble(10000, 10000) + frame_log::lines({{"liar.tga", false}}) + frame_log::nothing_written +
                  "0 of 1 frame averaged; skipped: 1 cut short.\n");
        EXPECT_LT(r.peak_rss_kib, touched_at_most_kib) << "the buffers were touched";
    }
}

// Under an address-space or a data-size limit the buffers are weighed
// against the lower of the two, which is the figure reported as remaining.
TEST(HostileInput, BuffersBeyondTheAddressSpaceLimitFailTheirAllocation)
{
#ifdef UNDER_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under an address-space or a data-size limit";
#endif
    struct limit_case {
        const char* failed;
        unsigned long long address_space, data, remaining;
    };
    // 4096 x 4096: canvas and sums 256 MiB together, the image another 64 MiB.
    const limit_case cases[] = {
        {"canvas", 200ull << 20, 0, 200ull << 20},
        {"image", 300ull << 20, 0, 300ull << 20},
        {"canvas", 0, 200ull << 20, 200ull << 20},
        {"image", 1ull << 30, 300ull << 20, 300ull << 20},
        {"image", 300ull << 20, 1ull << 30, 300ull << 20},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(std::string(c.failed) + ", address space " + std::to_string(c.address_space) + ", data " +
                     std::to_string(c.data));
        scratch_dir dir;
        bytes header = tga_file(frame(0, 0, {}));
        header[12] = 0x00;
        header[13] = 0x10;
        header[14] = 0x00;
        header[15] = 0x10;
        write_file(dir.file("big.tga"), header);
        run_options limited;
        limited.address_space_limit = c.address_space;
        limited.data_limit = c.data;
        run_result r = run_quilmar(dir.path, {}, limited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(log_of(r), allocation_failure(4096, 4096, c.failed) + std::to_string(c.remaining) + " bytes remaining)\n");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"big.tga"});
    }
}

} // namespace

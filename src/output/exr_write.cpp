#include "output/exr_write.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/band_workers.h"
#include "platform/fd_write.h"

#ifdef QUILMAR_EXR
#include <openexr.h>
#endif

namespace {

// zlib's deflate state for one chunk at a time, a band each, with room.
constexpr std::uint64_t LIBRARY_BYTES_A_BAND = 512u << 10;

std::uint64_t chunk_bytes(unsigned width, bool alpha, int depth)
{
    return std::uint64_t(EXR_CHUNK_ROWS) * width * (alpha ? 4 : 3) * (depth / 8);
}

} // namespace

std::uint64_t exr_writeBytes(unsigned width, unsigned height, bool alpha, int depth, int bands)
{
    // Each pipeline's rows, and the library's packed, compressed and scratch
    // buffers, each at most a chunk and a little; the offset table and the
    // table of chunks compressed and not yet written.
    const std::uint64_t a_pipeline = 4 * (chunk_bytes(width, alpha, depth) + 4096) + LIBRARY_BYTES_A_BAND;
    return std::uint64_t(bands) * EXR_BAND_PIPELINES * a_pipeline + 16ull * (height / EXR_CHUNK_ROWS + 1) + (64u << 10);
}

#ifdef QUILMAR_EXR

int exr_resultZipLevel()
{
    return 1;
}

namespace {

struct exr_stream {
    int fd;
    std::atomic<int> cause{0}; // the errno of the first write that failed
    // The first message the library gave, which names the failing step.
    std::atomic<bool> told{false};
    char message[256] = {};
};

int64_t write_stream(exr_const_context_t, void* user, const void* data, uint64_t size, uint64_t offset,
                     exr_stream_error_func_ptr_t)
{
    exr_stream& s = *static_cast<exr_stream*>(user);
    if (fd_writeAllAt(s.fd, data, size, offset))
        return int64_t(size);
    int expected = 0;
    s.cause.compare_exchange_strong(expected, errno);
    return -1;
}

void keep_message(exr_const_context_t ctxt, exr_result_t, const char* message)
{
    void* user = nullptr;
    if (exr_get_user_data(ctxt, &user) != EXR_ERR_SUCCESS || user == nullptr)
        return;
    exr_stream& s = *static_cast<exr_stream*>(user);
    if (s.told.exchange(true))
        return;
    std::strncpy(s.message, message, sizeof s.message - 1);
}

// A pipeline, for one chunk after another: written later, in order, by the
// library's own write step, kept aside.
struct band_chunk {
    exr_encode_pipeline_t pipe;
    bool ready; // initialized for a first chunk
    exr_result_t (*write)(exr_encode_pipeline_t*);
    exr_chunk_info_t info;
    unsigned char* rows;
    bool taken;          // holds a chunk not yet written
    exr_result_t result; // of its encoding
};

exr_result_t hold_back(exr_encode_pipeline_t*)
{
    return EXR_ERR_SUCCESS;
}

// The chunks shared by the bands: each band takes the next chunk not taken
// into a free pipeline of its own, fills and compresses it, and then writes
// every chunk that is due, its own or others', as long as the next one in
// order is compressed. With EXR_BAND_PIPELINES pipelines a band that has a
// chunk waiting for an earlier one goes on with another; a band held up
// holds back the others only once they have filled all of theirs.
struct chunk_group {
    exr_context_t ctxt;
    const result_rows* rows;
    result_layout layout;
    int depth;
    band_chunk* chunks; // EXR_BAND_PIPELINES a band, band by band
    band_chunk** done;  // a chunk's pipeline once compressed, until written
    int total;          // chunks in the image
    std::mutex lock;    // guards the fields below, `taken`, `done`, and every call into ctxt but encoding
    std::condition_variable written;
    int next_taken, next_written;
    exr_result_t result; // the first error, else EXR_ERR_SUCCESS
};

const char* const CHANNELS[4] = {"R", "G", "B", "A"};

exr_result_t encode_chunk(const chunk_group& g, band_chunk& c)
{
    const result_rows& rows = *g.rows;
    const unsigned first = unsigned(c.info.start_y), count = unsigned(c.info.height);
    rows.fill(rows.context, g.layout, first, count, c.rows, FILL_HERE);
    exr_result_t r = c.ready ? exr_encoding_update(g.ctxt, 0, &c.info, &c.pipe)
                             : exr_encoding_initialize(g.ctxt, 0, &c.info, &c.pipe);
    if (r != EXR_ERR_SUCCESS)
        return r;
    const int channels = rows.alpha ? 4 : 3;
    const int sample = g.depth / 8;
    for (int k = 0; k < c.pipe.channel_count; k++) {
        exr_coding_channel_info_t& ch = c.pipe.channels[k];
        int which = 0;
        while (which < channels && std::strcmp(ch.channel_name, CHANNELS[which]) != 0)
            which++;
        ch.user_bytes_per_element = int16_t(sample);
        ch.user_data_type = uint16_t(g.depth == 16 ? EXR_PIXEL_HALF : EXR_PIXEL_FLOAT);
        ch.user_pixel_stride = channels * sample;
        ch.user_line_stride = int32_t(rows.width) * channels * sample;
        ch.encode_from_ptr = c.rows + which * sample;
    }
    if (!c.ready) {
        r = exr_encoding_choose_default_routines(g.ctxt, 0, &c.pipe);
        if (r != EXR_ERR_SUCCESS)
            return r;
        c.write = c.pipe.write_fn;
        c.pipe.write_fn = hold_back;
        // Nor does it wait its turn: the chunks are written in order later.
        c.pipe.yield_until_ready_fn = hold_back;
        c.ready = true;
    }
    return exr_encoding_run(g.ctxt, 0, &c.pipe);
}

// Writes the chunks due, in order, while the next is compressed; under the
// group's lock.
void write_due(chunk_group& g)
{
    while (g.result == EXR_ERR_SUCCESS && g.next_written < g.total && g.done[g.next_written] != nullptr) {
        band_chunk& c = *g.done[g.next_written];
        exr_result_t r = c.result;
        if (r == EXR_ERR_SUCCESS)
            r = c.write(&c.pipe);
        if (r != EXR_ERR_SUCCESS) {
            g.result = r;
            break;
        }
        g.done[g.next_written++] = nullptr;
        c.taken = false;
    }
    g.written.notify_all();
}

band_chunk* free_pipeline(chunk_group& g, int band)
{
    for (int k = 0; k < EXR_BAND_PIPELINES; k++)
        if (!g.chunks[band * EXR_BAND_PIPELINES + k].taken)
            return &g.chunks[band * EXR_BAND_PIPELINES + k];
    return nullptr;
}

void encode_band(int band, int, void* context)
{
    chunk_group& g = *static_cast<chunk_group*>(context);
    std::unique_lock<std::mutex> hold(g.lock);
    while (g.result == EXR_ERR_SUCCESS && g.next_taken < g.total) {
        band_chunk* c = free_pipeline(g, band);
        if (c == nullptr) {
            g.written.wait(hold, [&] { return g.result != EXR_ERR_SUCCESS || free_pipeline(g, band) != nullptr; });
            continue;
        }
        const int k = g.next_taken++;
        exr_result_t r = exr_write_scanline_chunk_info(g.ctxt, 0, k * EXR_CHUNK_ROWS, &c->info);
        if (r == EXR_ERR_SUCCESS) {
            c->taken = true;
            hold.unlock();
            r = encode_chunk(g, *c);
            hold.lock();
        }
        c->result = r;
        c->taken = true;
        g.done[k] = c;
        write_due(g);
    }
}

exr_result_t define_part(exr_context_t ctxt, const result_rows& rows, int depth)
{
    int part = 0;
    exr_result_t r = exr_add_part(ctxt, "", EXR_STORAGE_SCANLINE, &part);
    if (r == EXR_ERR_SUCCESS)
        r = exr_initialize_required_attr_simple(ctxt, part, int32_t(rows.width), int32_t(rows.height),
                                                EXR_COMPRESSION_ZIP);
    const exr_pixel_type_t type = depth == 16 ? EXR_PIXEL_HALF : EXR_PIXEL_FLOAT;
    for (int k = 0; k < (rows.alpha ? 4 : 3) && r == EXR_ERR_SUCCESS; k++)
        r = exr_add_channel(ctxt, part, CHANNELS[k], type, EXR_PERCEPTUALLY_LINEAR, 1, 1);
    if (r == EXR_ERR_SUCCESS)
        r = exr_write_header(ctxt);
    return r;
}

exr_result_t write_chunks(exr_context_t ctxt, const result_rows& rows, int depth, band_chunk* chunks,
                          band_chunk** done)
{
    chunk_group g;
    g.ctxt = ctxt;
    g.rows = &rows;
    g.layout = depth == 16 ? LAYOUT_HALF : LAYOUT_FLOAT;
    g.depth = depth;
    g.chunks = chunks;
    g.done = done;
    g.total = int((rows.height + EXR_CHUNK_ROWS - 1) / EXR_CHUNK_ROWS);
    g.next_taken = g.next_written = 0;
    g.result = EXR_ERR_SUCCESS;
    bands_run(encode_band, &g);
    return g.result;
}

// Ends the write on the library's error `r`: a failed write by its errno.
int failed(exr_result_t r, const exr_stream& stream, const char** message)
{
    if (stream.cause.load() != 0) {
        errno = stream.cause.load();
        return 0;
    }
    if (r == EXR_ERR_OUT_OF_MEMORY) {
        errno = ENOMEM;
        return 0;
    }
    *message = stream.told.load() ? stream.message : exr_get_default_error_message(r);
    return 0;
}

} // namespace

int exr_writeResult(int fd, const char* stream_name, const result_rows& rows, int depth, int zip_level,
                    const char** message)
{
    static exr_stream stream;
    stream.fd = fd;
    stream.cause = 0;
    stream.told = false;
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.error_handler_fn = keep_message;
    init.user_data = &stream;
    init.write_fn = write_stream;
    init.zip_level = zip_level;
    exr_context_t ctxt = nullptr;
    exr_result_t r = exr_start_write(&ctxt, stream_name, EXR_WRITE_FILE_DIRECTLY, &init);
    if (r != EXR_ERR_SUCCESS)
        return failed(r, stream, message);
    const int pipelines = bands_count() * EXR_BAND_PIPELINES;
    const std::size_t bytes = chunk_bytes(rows.width, rows.alpha, depth);
    const std::size_t total = (rows.height + EXR_CHUNK_ROWS - 1) / EXR_CHUNK_ROWS;
    band_chunk* chunks = static_cast<band_chunk*>(std::calloc(std::size_t(pipelines), sizeof(band_chunk)));
    band_chunk** done = static_cast<band_chunk**>(std::calloc(total + 1, sizeof(band_chunk*)));
    unsigned char* buffers = static_cast<unsigned char*>(std::malloc(std::size_t(pipelines) * bytes + 1));
    r = chunks && done && buffers ? define_part(ctxt, rows, depth) : EXR_ERR_OUT_OF_MEMORY;
    if (r == EXR_ERR_SUCCESS) {
        for (int b = 0; b < pipelines; b++)
            chunks[b].rows = buffers + std::size_t(b) * bytes;
        r = write_chunks(ctxt, rows, depth, chunks, done);
    }
    for (int b = 0; chunks && b < pipelines; b++)
        if (chunks[b].ready)
            exr_encoding_destroy(ctxt, &chunks[b].pipe);
    std::free(buffers);
    std::free(done);
    std::free(chunks);
    // Finishing writes the chunk offset table; on an error it only frees.
    const exr_result_t finished = exr_finish(&ctxt);
    if (r == EXR_ERR_SUCCESS)
        r = finished;
    return r == EXR_ERR_SUCCESS ? 1 : failed(r, stream, message);
}

#else

int exr_resultZipLevel()
{
    return 0;
}

int exr_writeResult(int, const char*, const result_rows&, int, int, const char** message)
{
    *message = "this build writes no EXR files";
    return 0;
}

#endif

/*
 * Compresses and inflates zlib-format streams. Inflation pulls compressed input through a
 * callback, pushes output in 256 KiB pieces to a sink, enforces a ceiling on the inflated size,
 * and rejects input that ends early or carries bytes past the stream's end; the string-based
 * helpers wrap it. ZlibWriter pushes compressed bytes to a callback as they are produced. With one
 * thread it drives a single deflate stream. With several, it cuts input into 1 MiB blocks that
 * worker threads deflate raw, while the calling thread emits them in submission order between a
 * two-byte header and the combined Adler-32. Write may be called any number of times before
 * Finish; a Write after Finish throws.
 */
#include "cloud/codec/zlib.hpp"

#include "cloud/codec/zlib_internal.hpp"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/bounded_queue.hpp"

namespace kqz::codec {
namespace {

// Output buffer for inflation and for single-thread compression (256 KiB); the pieces these pass
// to a sink or callback are never longer than this.
constexpr std::size_t kOutChunk = std::size_t{256} << 10;
// zlib counts in uInt: feed it at most this much at a time.
constexpr std::size_t kMaxFeed = std::size_t{1} << 30;

// Accepts only levels 0 through 9, so zlib's default-level value -1 is rejected as well.
void CheckLevel(int level) {
    if (level < 0 || level > 9) {
        throw CodecError("nível de compressão zlib inválido: " + std::to_string(level) + " (use 0 a 9)");
    }
}

// Turns an inflate return code into the text for CodecError. It translates two of zlib's own
// messages and falls back to the numeric code when zlib left no message.
std::string InflateMessage(int rc, const z_stream& zs) {
    std::string what;
    switch (rc) {
        case Z_DATA_ERROR:
            what = zs.msg != nullptr ? zs.msg : "dados corrompidos";
            if (what == "incorrect data check") {
                what = "soma Adler-32 não confere";
            } else if (what == "incorrect header check") {
                what = "cabeçalho zlib inválido";
            }
            break;
        case Z_MEM_ERROR:
            what = "memória insuficiente";
            break;
        case Z_NEED_DICT:
            what = "o fluxo pede um dicionário predefinido";
            break;
        default:
            what = zs.msg != nullptr ? zs.msg : "erro " + std::to_string(rc);
    }
    return what;
}

}  // namespace

namespace detail {

// Pulls input pieces until `input` returns an empty view, which marks the end of the data. Each
// pass refills zlib only once it has used up the previous feed, inflates into the 256 KiB buffer
// and forwards whatever came out. `total` never exceeds `limit`, so `limit - total` cannot wrap.
// Returns the number of inflated bytes.
std::uint64_t InflateFrom(const std::function<std::string_view()>& input,
                          const std::function<void(std::string_view)>& sink, std::uint64_t limit) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        throw CodecError("zlib: não consegui iniciar a descompressão");
    }
    // inflateEnd runs on every exit, including each throw below.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    std::vector<unsigned char> buf(kOutChunk);
    std::string_view piece;      // input not yet given to zlib
    std::uint64_t consumed = 0;  // input bytes given to zlib so far
    std::uint64_t total = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (zs.avail_in == 0) {
            if (piece.empty()) {
                // A leftover part of an oversized piece is fed before the next piece is asked for.
                piece = input();
            }
            if (piece.empty()) {
                throw CodecError("zlib: fluxo truncado (fim dos dados depois de " + std::to_string(consumed) +
                                 " bytes, " + std::to_string(total) + " bytes descomprimidos)");
            }
            // A piece longer than 1 GiB goes in over several passes; e.g. a 2.5 GiB piece is fed
            // as 1, 1 and 0.5 GiB.
            const std::size_t feed = std::min(piece.size(), kMaxFeed);
            // zlib does not write through next_in.
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
            zs.avail_in = static_cast<uInt>(feed);
            piece.remove_prefix(feed);
            consumed += feed;
        }
        zs.next_out = buf.data();
        zs.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        // Z_BUF_ERROR only means this call could make no progress; it is judged below, together
        // with the output.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            // consumed - avail_in is the offset of the first compressed byte zlib had not yet
            // read.
            throw CodecError("zlib: " + InflateMessage(rc, zs) + " (byte " +
                             std::to_string(consumed - zs.avail_in) + " dos dados comprimidos)");
        }
        const std::size_t produced = buf.size() - zs.avail_out;
        // The check runs before adding, so it cannot overflow. E.g. with limit 1000 and total 900,
        // a 200-byte piece throws and none of it reaches the sink.
        if (produced > limit - total) {
            throw CodecError("zlib: os dados descomprimidos passam do limite de " + std::to_string(limit) +
                             " bytes");
        }
        total += produced;
        if (produced != 0) {
            sink(std::string_view(reinterpret_cast<const char*>(buf.data()), produced));
        }
        // Input was available, space was given and nothing came out: the data cannot advance, and
        // looping on would never end.
        if (rc == Z_BUF_ERROR && produced == 0 && zs.avail_in != 0) {
            throw CodecError("zlib: fluxo corrompido (sem progresso)");
        }
    }
    // Bytes zlib had not read, the rest of the current piece and every later piece all count; the
    // whole input is drained so the exact excess is reported.
    std::uint64_t extra = zs.avail_in + piece.size();
    for (std::string_view more = input(); !more.empty(); more = input()) {
        extra += more.size();
    }
    if (extra != 0) {
        throw CodecError("zlib: " + std::to_string(extra) + " bytes a mais depois do fim do fluxo");
    }
    return total;
}

}  // namespace detail

// Wraps one buffer as a source that yields it once and then the empty view that marks the end; an
// empty `data` therefore ends at once and throws as truncated.
std::uint64_t ZlibInflateTo(std::string_view data, const std::function<void(std::string_view)>& sink,
                            std::uint64_t limit) {
    bool given = false;
    return detail::InflateFrom(
        [&]() -> std::string_view {
            if (given)
                return {};
            given = true;
            return data;
        },
        sink, limit);
}

std::string ZlibDecompress(std::string_view data, std::uint64_t limit) {
    std::string out;
    // A first guess; the loop below grows it as needed (never past `limit`).
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::uint64_t{data.size()} * 4)));
    ZlibInflateTo(
        data, [&out](std::string_view piece) { out.append(piece); }, limit);
    return out;
}

// Compresses one buffer through ZlibWriter with the constructor's default thread argument; the
// result is the complete stream, header and trailer included.
std::string ZlibCompress(std::string_view data, int level) {
    std::string out;
    out.reserve(data.size() / 2 + 64);
    ZlibWriter w(level, [&out](std::string_view piece) { out.append(piece); });
    w.Write(data);
    w.Finish();
    return out;
}

// ---------------------------------------------------------------------------
// ZlibWriter. One thread: a plain deflate stream. Several threads: the input
// is cut into blocks; each block is deflated raw on its own (primed with the
// last 32 KiB of the block before it) and ends with a sync flush, the last
// with the final block; their concatenation between a zlib header and the
// combined Adler-32 is one valid zlib stream.

namespace {

// Input size of each block in multi-thread mode (1 MiB). kWindow is deflate's 32 KiB window, the
// most history a block's dictionary can use.
constexpr std::size_t kBlock = std::size_t{1} << 20;
constexpr std::size_t kWindow = std::size_t{32} << 10;

// One block's work, shared between the submitting thread and a worker. The worker fills
// outputSize, adler and error and then sets done under the mutex; the submitting thread reads them
// only after seeing done under that same mutex.
struct Job {
    std::string input;
    std::string dictionary;
    bool last = false;
    std::string output;  // a recycled buffer: only its first outputSize bytes are the block's
    std::size_t outputSize = 0;
    uLong adler = 0;
    bool done = false;
    std::string error;
};

// Level 1 blocks go through ISA-L's igzip, which deflates the month's stream
// 1.4 to 1.7 times as fast as zlib at the same ratio (docs/compression.md);
// other levels through zlib. Both write raw deflate data that joins into one stream.
// Adler-32 of one block, to be combined into the stream's: ISA-L's
// vectorised sum is several times zlib's, which took a tenth of the server's
// CPU on a busy month's answer.
std::uint32_t BlockAdler(const std::string& block) {
    // Starts from 1, the Adler-32 of no data, so each block's sum stands alone and adler32_combine
    // can join it to the running sum using the block's length.
    return isal_adler32(1, reinterpret_cast<const unsigned char*>(block.data()), block.size());
}

// Deflates one block with igzip at level 1 into job.output as raw deflate data, with no header or
// trailer. A non-last block ends with a sync flush so the next block's data can follow directly;
// the last sets end_of_stream. Failures go to job.error instead of throwing, because this runs on
// a worker thread.
void DeflateRawIsal(Job& job) {
    auto zs = std::make_unique<isal_zstream>();
    isal_deflate_init(zs.get());
    // Level 1 needs a working buffer supplied by the caller; it lives until the function returns,
    // as long as the stream uses it.
    std::vector<std::uint8_t> levelBuf(ISAL_DEF_LVL1_DEFAULT);
    zs->level = 1;
    zs->level_buf = levelBuf.data();
    zs->level_buf_size = static_cast<std::uint32_t>(levelBuf.size());
    zs->gzip_flag = IGZIP_DEFLATE;
    if (!job.dictionary.empty() &&
        isal_deflate_set_dict(zs.get(), reinterpret_cast<std::uint8_t*>(job.dictionary.data()),
                              static_cast<std::uint32_t>(job.dictionary.size())) != COMP_OK) {
        job.error = "igzip: não consegui usar o dicionário de um bloco";
        return;
    }
    zs->end_of_stream = job.last ? 1 : 0;
    zs->flush = job.last ? NO_FLUSH : SYNC_FLUSH;
    // Grown, never shrunk: a recycled buffer is not cleared again for each block.
    const std::size_t room = job.input.size() + job.input.size() / 16 + 4096;
    if (job.output.size() < room)
        job.output.resize(room);
    zs->next_in = reinterpret_cast<std::uint8_t*>(job.input.data());
    zs->avail_in = static_cast<std::uint32_t>(job.input.size());
    std::size_t produced = 0;
    // Calls isal_deflate until all input is taken and the stream has reached the state the flush
    // mode asks for: the end state for the last block, otherwise the start of a new block header.
    // next_out is recomputed from `produced` on each pass because a resize may move the buffer.
    // After 1000 calls it gives up rather than loop forever.
    for (int calls = 0;; ++calls) {
        zs->next_out = reinterpret_cast<std::uint8_t*>(job.output.data() + produced);
        zs->avail_out = static_cast<std::uint32_t>(job.output.size() - produced);
        if (calls == 1000 || isal_deflate(zs.get()) != COMP_OK) {
            job.error = "igzip: falha na compressão de um bloco";
            return;
        }
        produced = job.output.size() - zs->avail_out;
        const auto state = zs->internal_state.state;
        const bool flushed =
            job.last ? state == ZSTATE_END : state == ZSTATE_NEW_HDR || state == ZSTATE_TMP_NEW_HDR;
        if (zs->avail_in == 0 && flushed)
            break;
        if (zs->avail_out == 0)
            job.output.resize(job.output.size() * 2);
    }
    job.outputSize = produced;
    job.adler = BlockAdler(job.input);
}

// Raw deflate (negative window bits: no header, no Adler-32) of one block at `level`, with level 1
// sent to igzip instead. The previous block's tail primes the window, so matches can reach back
// across the block boundary.
void DeflateRaw(Job& job, int level) {
    if (level == 1) {
        DeflateRawIsal(job);
        return;
    }
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        job.error = "zlib: não consegui iniciar a compressão";
        return;
    }
    if (!job.dictionary.empty()) {
        deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(job.dictionary.data()),
                             static_cast<uInt>(job.dictionary.size()));
    }
    // The buffer is sized for one deflate call to finish the block; the check below treats input
    // left unconsumed as a failure.
    const std::size_t room = deflateBound(&zs, static_cast<uLong>(job.input.size())) + 64;
    if (job.output.size() < room)
        job.output.resize(room);
    zs.next_in = reinterpret_cast<Bytef*>(job.input.data());
    zs.avail_in = static_cast<uInt>(job.input.size());
    zs.next_out = reinterpret_cast<Bytef*>(job.output.data());
    zs.avail_out = static_cast<uInt>(job.output.size());
    const int rc = deflate(&zs, job.last ? Z_FINISH : Z_SYNC_FLUSH);
    // The last block must reach Z_STREAM_END; any other block must return Z_OK with all of its
    // input consumed.
    if ((job.last && rc != Z_STREAM_END) || (!job.last && (rc != Z_OK || zs.avail_in != 0))) {
        job.error = "zlib: falha na compressão de um bloco";
    }
    job.outputSize = job.output.size() - zs.avail_out;
    deflateEnd(&zs);
    job.adler = BlockAdler(job.input);
}

}  // namespace

// State of one writer. The one-thread fields are used only when threads is 1, the rest only
// otherwise. queue, block, lastWindow, the spare buffers and adler are touched only by the calling
// thread; done and the job results cross threads through mutex and jobDone.
struct ZlibWriter::Impl {
    int level;
    std::function<void(std::string_view)> out;
    unsigned threads;
    bool finished = false;

    // One thread.
    z_stream zs{};
    bool zsReady = false;
    std::vector<unsigned char> buf;

    // Several threads.
    std::string block;                       // input of the block being filled
    std::string lastWindow;                  // last 32 KiB of the block before it
    std::deque<std::shared_ptr<Job>> queue;  // submitted, in order
    // Waiting for a worker; Submit keeps at most two blocks per thread in flight.
    BoundedQueue<std::shared_ptr<Job>> pending{std::numeric_limits<std::size_t>::max()};
    // Buffers of finished blocks, used again for the next ones: a megabyte
    // allocated and cleared per block cost the server more than copying it.
    std::vector<std::string> spareInputs, spareOutputs;
    std::mutex mutex;
    std::condition_variable jobDone;
    std::vector<std::thread> workers;
    // Running Adler-32 of all input. It starts at 1 (empty data) and is extended block by block in
    // output order.
    uLong adler = 1;
    std::uint64_t totalIn = 0;
    bool headerWritten = false;

    // Runs on each worker until the pending queue is closed and empty. notify_all is needed
    // because Drain waits for one particular job, and any waiter may be the one that needs it.
    void Worker() {
        while (const std::optional<std::shared_ptr<Job>> next = pending.Pop()) {
            const std::shared_ptr<Job>& job = *next;
            DeflateRaw(*job, level);
            {
                std::lock_guard lock(mutex);
                job->done = true;
            }
            jobDone.notify_all();
        }
    }

    // Writes the two-byte zlib header once, ahead of the first block's bytes. 0x78 means deflate
    // with a 32 KiB window. FLEVEL maps levels 0-1, 2-5, 6 and 7-9 to 0-3, and the check bits make
    // the 16-bit value a multiple of 31. E.g. level 6: flg starts at 128, 30720 + 128 = 30848
    // leaves 3 modulo 31, so 28 is added and the header is 78 9C.
    void Header() {
        if (headerWritten) {
            return;
        }
        const unsigned flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
        unsigned cmf = 0x78;
        unsigned flg = flevel << 6;
        flg += 31 - (cmf * 256 + flg) % 31;
        const char header[2] = {static_cast<char>(cmf), static_cast<char>(flg)};
        out(std::string_view(header, 2));
        headerWritten = true;
    }

    // Hands finished jobs to `out` in order; with `wait`, waits for the oldest.
    void Drain(bool wait) {
        while (!queue.empty()) {
            std::shared_ptr<Job> job = queue.front();
            {
                std::unique_lock lock(mutex);
                if (!job->done) {
                    if (!wait) {
                        return;
                    }
                    jobDone.wait(lock, [&job] { return job->done; });
                }
            }
            // A job's output is emitted only after every earlier job's, which keeps the stream in
            // submission order.
            queue.pop_front();
            if (!job->error.empty()) {
                throw CodecError(job->error);
            }
            Header();
            out(std::string_view(job->output.data(), job->outputSize));
            // The combine takes the length of the input block, not of its compressed output.
            adler = adler32_combine(adler, job->adler, static_cast<z_off_t>(job->input.size()));
            Recycle(*job);
            // Only the oldest job is waited for; later ones are taken only if they are already
            // done.
            wait = false;
        }
    }

    // Keeps at most 2 × threads + 1 buffers of each kind (9 with four threads); any beyond that
    // are freed along with the job.
    void Recycle(Job& job) {
        const std::size_t most = std::size_t{2} * threads + 1;
        if (spareInputs.size() < most)
            spareInputs.push_back(std::move(job.input));
        if (spareOutputs.size() < most)
            spareOutputs.push_back(std::move(job.output));
    }

    // Turns the filled block into a job and starts it. The swap leaves `block` holding the job's
    // empty string, which a spare input buffer replaces when one exists. The dictionary is a copy
    // of the previous block's tail, taken before lastWindow is updated from this block.
    void Submit(bool last) {
        auto job = std::make_shared<Job>();
        job->input.swap(block);
        if (!spareOutputs.empty()) {
            job->output = std::move(spareOutputs.back());
            spareOutputs.pop_back();
        }
        job->dictionary = lastWindow;
        job->last = last;
        const std::size_t keep = std::min(kWindow, job->input.size());
        // For any full block, keep is 32 KiB; only a short last block gives all of itself.
        lastWindow.assign(job->input, job->input.size() - keep, keep);
        totalIn += job->input.size();
        if (last && workers.empty()) {
            // A stream of one block: no thread is worth starting.
            DeflateRaw(*job, level);
            job->done = true;
            queue.push_back(job);
            return;
        }
        // Workers start with the first block that is not handled inline, so a stream that fits in
        // one block never spawns a thread.
        if (workers.empty()) {
            for (unsigned i = 0; i < threads; ++i) {
                workers.emplace_back([this] { Worker(); });
            }
        }
        // The job goes to both: `pending` feeds the workers, while `queue` keeps the output order.
        pending.Push(job);
        queue.push_back(job);
        Drain(false);
        // Keep at most two blocks per thread in flight (bounded memory).
        while (queue.size() > std::size_t{2} * threads) {
            Drain(true);
        }
        if (!spareInputs.empty()) {
            block = std::move(spareInputs.back());
            spareInputs.pop_back();
        }
        // A reused spare buffer keeps its capacity; clear only resets its size.
        block.clear();
        block.reserve(kBlock);
    }

    // Called from both Finish and the destructor; after the first call `workers` is empty, so the
    // join loop does nothing.
    void StopWorkers() {
        pending.Close();  // the workers finish what is queued, then end
        for (auto& t : workers) {
            if (t.joinable()) {
                t.join();
            }
        }
        workers.clear();
    }
};

// Clamps threads to 1..16 (0 gives 1, 32 gives 16). impl stays in a unique_ptr until construction
// succeeds, so a throw from deflateInit frees it.
ZlibWriter::ZlibWriter(int level, std::function<void(std::string_view)> out, unsigned threads)
    : impl_(nullptr) {
    CheckLevel(level);
    auto impl = std::make_unique<Impl>();
    impl->level = level;
    impl->out = std::move(out);
    impl->threads = std::max(1u, std::min(threads, 16u));
    if (impl->threads == 1) {
        // In one-thread mode, deflateInit's stream writes its own zlib header and Adler-32
        // trailer.
        if (deflateInit(&impl->zs, level) != Z_OK) {
            throw CodecError("zlib: não consegui iniciar a compressão");
        }
        impl->zsReady = true;
        impl->buf.resize(kOutChunk);
    } else {
        impl->block.reserve(kBlock);  // the threads start with the second block
    }
    impl_ = impl.release();
}

// Ends the one-thread zlib stream and joins any workers before freeing the state.
ZlibWriter::~ZlibWriter() {
    if (impl_->zsReady) {
        deflateEnd(&impl_->zs);
    }
    impl_->StopWorkers();
    delete impl_;
}

// In multi-thread mode each block is filled to exactly 1 MiB before it is submitted; e.g. 2.5 MiB
// written into an empty block submits two blocks and keeps 0.5 MiB.
void ZlibWriter::Write(std::string_view data) {
    Impl& m = *impl_;
    if (m.finished) {
        throw CodecError("zlib: escrita depois do fim do fluxo");
    }
    if (m.threads == 1) {
        auto* in = reinterpret_cast<const unsigned char*>(data.data());
        std::size_t left = data.size();
        while (left != 0) {
            const std::size_t feed = std::min(left, kMaxFeed);
            m.zs.next_in = const_cast<unsigned char*>(in);
            m.zs.avail_in = static_cast<uInt>(feed);
            // deflate is called again as long as it fills the whole buffer, since it may then be
            // holding more output.
            do {
                m.zs.next_out = m.buf.data();
                m.zs.avail_out = static_cast<uInt>(m.buf.size());
                deflate(&m.zs, Z_NO_FLUSH);
                const std::size_t produced = m.buf.size() - m.zs.avail_out;
                if (produced != 0) {
                    m.out(std::string_view(reinterpret_cast<const char*>(m.buf.data()), produced));
                }
            } while (m.zs.avail_out == 0);
            in += feed;
            left -= feed;
        }
        return;
    }
    while (!data.empty()) {
        const std::size_t take = std::min(data.size(), kBlock - m.block.size());
        m.block.append(data.substr(0, take));
        data.remove_prefix(take);
        if (m.block.size() == kBlock) {
            m.Submit(false);
        }
    }
}

// A second call does nothing. The one-thread stream runs Z_FINISH until deflate reports the end; a
// Z_BUF_ERROR with a full buffer only means more output is still pending.
void ZlibWriter::Finish() {
    Impl& m = *impl_;
    if (m.finished) {
        return;
    }
    m.finished = true;
    if (m.threads == 1) {
        m.zs.next_in = nullptr;
        m.zs.avail_in = 0;
        int rc = Z_OK;
        do {
            m.zs.next_out = m.buf.data();
            m.zs.avail_out = static_cast<uInt>(m.buf.size());
            rc = deflate(&m.zs, Z_FINISH);
            const std::size_t produced = m.buf.size() - m.zs.avail_out;
            if (produced != 0) {
                m.out(std::string_view(reinterpret_cast<const char*>(m.buf.data()), produced));
            }
        } while (rc == Z_OK || (rc == Z_BUF_ERROR && m.zs.avail_out == 0));
        if (rc != Z_STREAM_END) {
            throw CodecError("zlib: falha ao terminar a compressão");
        }
        return;
    }
    // The last block may be partial or empty; even an empty one ends the deflate data with a final
    // block.
    m.Submit(true);
    while (!m.queue.empty()) {
        m.Drain(true);
    }
    m.Header();
    // The Adler-32 trailer is written most significant byte first.
    const char trailer[4] = {static_cast<char>((m.adler >> 24) & 0xFF),
                             static_cast<char>((m.adler >> 16) & 0xFF),
                             static_cast<char>((m.adler >> 8) & 0xFF), static_cast<char>(m.adler & 0xFF)};
    m.out(std::string_view(trailer, 4));
    m.StopWorkers();
}

}  // namespace kqz::codec

#include "cloud/codec/body_decoder.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cloud/codec/adbs_internal.hpp"
#include "cloud/codec/adbs_reader.hpp"
#include "cloud/codec/base64_reader.hpp"
#include "cloud/codec/dataset_list.hpp"
#include "cloud/codec/dataset_list_internal.hpp"
#include "cloud/codec/spool.hpp"
#include "cloud/codec/stream_inflater.hpp"

namespace kqz::codec {
namespace {

// JSON strings at least this long (raw) are lifted out of the body's skeleton.
constexpr std::size_t kBigString = 256;
// Raw text kept of a lifted string (error messages, names).
constexpr std::size_t kKeptText = std::size_t{64} << 10;
// The skeleton (the body without its long strings) of a real answer is a few KB.
constexpr std::size_t kMaxSkeleton = std::size_t{16} << 20;
// Compressed bytes kept in memory, all the answer's long strings together,
// before they go to a temporary file.
constexpr std::size_t kMemorySpool = std::size_t{8} << 20;
// Long strings lifted out of one body. A dataset list holds one per dataset;
// a body with thousands is an attack on the memory each one needs.
constexpr std::size_t kMaxLifted = 64;

// Rows decoded while the stream arrives. The feeding thread hands over the
// compressed bytes; a thread of its own inflates them straight into the
// object tree's parser, against the dictionary the caller expects the stream
// to end with, and then inflates the rest of the stream, checking it and
// keeping its own dictionary, whatever became of the parse. The rows go back
// to the feeding thread, which gives them to the caller's visitor. Both
// queues are bounded, so memory stays at a few MB.
class EarlyRows final : private detail::PullSource, private AdbsVisitor {
  public:
    EarlyRows(std::vector<std::string> dictionary, AdbsVisitor& visitor, std::uint64_t limit)
        : dictionary_(std::move(dictionary)),
          visitor_(visitor),
          inflater_(limit),
          thread_([this] { Run(); }) {}

    ~EarlyRows() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    EarlyRows(const EarlyRows&) = delete;
    EarlyRows& operator=(const EarlyRows&) = delete;

    // The next compressed bytes of the stream (feeding thread). Waits while
    // the thread is behind, handing over its rows meanwhile.
    void Push(std::string_view bytes) {
        std::unique_lock lock(mutex_);
        while (queuedBytes_ >= kMaxQueuedBytes && !done_ && !stop_) {
            if (!events_.empty()) {
                lock.unlock();
                Deliver();
                lock.lock();
            } else {
                changed_.wait(lock);
            }
        }
        if (done_ || stop_)
            return;  // the stream already failed: nobody reads these bytes
        chunks_.emplace_back(bytes);
        queuedBytes_ += bytes.size();
        const bool wake = waiting_;
        lock.unlock();
        if (wake)
            changed_.notify_all();
        Deliver();
    }

    // No more bytes will come (feeding thread).
    void Close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }

    // Hands the rows decoded so far to the visitor (feeding thread). What
    // the visitor throws stops the parse; RethrowVisitorError gives it to
    // the caller (it must not pass for an error of the stream).
    void Deliver() {
        std::deque<Event> ready;
        {
            std::lock_guard lock(mutex_);
            if (visitorError_)
                return;
            ready.swap(events_);
            if (discard_)
                ready.clear();
        }
        if (ready.empty())
            return;
        changed_.notify_all();
        try {
            for (Event& e : ready) {
                if (e.kind == Event::kTable) {
                    visitor_.OnTable(e.header);
                } else if (e.kind == Event::kRow) {
                    visitor_.OnRow(e.row);
                } else {
                    end_ = std::move(e.header);
                }
            }
        } catch (...) {
            {
                std::lock_guard lock(mutex_);
                visitorError_ = std::current_exception();
                stop_ = true;
                events_.clear();
            }
            changed_.notify_all();
        }
    }

    void RethrowVisitorError() {
        std::exception_ptr error;
        {
            std::lock_guard lock(mutex_);
            error = visitorError_;
        }
        if (error)
            std::rethrow_exception(error);
    }

    // The dictionary checked: the visitor's OnEnd.
    void Confirm() { visitor_.OnEnd(*end_); }

    // The stream is complete: waits for the thread to end, handing over
    // every row (none with `deliver` false). True when the whole tree
    // decoded without error.
    bool Drain(bool deliver = true) {
        std::unique_lock lock(mutex_);
        closed_ = true;
        discard_ = discard_ || !deliver;
        changed_.notify_all();
        for (;;) {
            if (!events_.empty()) {
                lock.unlock();
                Deliver();
                lock.lock();
                continue;
            }
            if (done_ || visitorError_)
                return parsed_ && !visitorError_;
            changed_.wait(lock);
        }
    }

    // After Drain: the stream as inflated, and why it is not a good zlib
    // stream ("" when it is).
    const detail::StreamInflater& Inflated() const { return inflater_; }
    const std::string& InflateError() const { return inflateError_; }

    const std::vector<std::string>& Dictionary() const { return dictionary_; }
    const std::vector<bool>& Used() const { return used_; }
    const std::optional<Dataset>& End() const { return end_; }

  private:
    // Compressed bytes queued: about ten times as much once inflated.
    static constexpr std::size_t kMaxQueuedBytes = std::size_t{1} << 20;
    static constexpr std::size_t kMaxEvents = 512;

    struct Event {
        enum Kind { kTable, kRow, kEnd } kind;
        Dataset header;
        Row row;
    };

    // Thrown inside the parser when the decoder is going away.
    struct Stopped {};

    void Run() {
        bool parsed = false;
        try {
            std::string head(detail::kAdbsHeaderSize, '\0');
            std::size_t got = 0;
            while (got < head.size()) {
                const std::size_t n =
                    Pull(reinterpret_cast<std::uint8_t*>(head.data()) + got, head.size() - got);
                if (n == 0)
                    throw CodecError("fluxo FireDAC truncado no cabeçalho");
                got += n;
            }
            const detail::AdbsHeader h =
                detail::ParseAdbsHeader(head, std::numeric_limits<std::uint32_t>::max());
            detail::ReadAdbsTree(dictionary_, *this, h.dictionaryOffset, *this, &used_);
            parsed = true;
        } catch (const Stopped&) {
            Interrupted();
            return;
        } catch (const std::exception&) {
            // A stream other than expected, or broken: the caller decodes the kept bytes.
        }
        try {
            InflateTheRest();
        } catch (const Stopped&) {
            Interrupted();
            return;
        }
        Finished(parsed);
    }

    // The decoder or the visitor gave up before the stream was checked.
    void Interrupted() {
        if (inflateError_.empty())
            inflateError_ = "a decodificação foi interrompida";
        Finished(false);
    }

    void Finished(bool parsed) {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            parsed_ = parsed;
            chunks_.clear();
            queuedBytes_ = 0;
        }
        changed_.notify_all();
    }

    // After the parse: the stream to its end, for its check and dictionary.
    void InflateTheRest() {
        if (!inflateError_.empty())
            return;
        std::string scratch(std::size_t{256} << 10, '\0');
        try {
            for (;;) {
                if (inflater_.Inflate(in_, scratch.data(), scratch.size()) != 0)
                    continue;
                if (in_.empty() && !NextChunk()) {
                    inflater_.End();
                    return;
                }
            }
        } catch (const CodecError& e) {
            inflateError_ = e.what();
        }
    }

    // The next queued chunk into `in_`; false when no more will come.
    bool NextChunk() {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        changed_.wait(lock, [this] { return stop_ || !chunks_.empty() || closed_; });
        waiting_ = false;
        if (stop_)
            throw Stopped{};
        if (chunks_.empty())
            return false;
        current_ = std::move(chunks_.front());
        chunks_.pop_front();
        queuedBytes_ -= current_.size();
        in_ = current_;
        lock.unlock();
        changed_.notify_all();
        return true;
    }

    // The parser's bytes, inflated straight into its buffer.
    std::size_t Pull(std::uint8_t* dst, std::size_t max) override {
        try {
            for (;;) {
                const std::size_t n = inflater_.Inflate(in_, reinterpret_cast<char*>(dst), max);
                if (n != 0 || inflater_.Ended())
                    return n;
                if (in_.empty() && !NextChunk())
                    return 0;
            }
        } catch (const CodecError& e) {
            inflateError_ = e.what();
            throw;
        }
    }

    void Post(Event&& e) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || events_.size() < kMaxEvents; });
        if (stop_)
            throw Stopped{};
        events_.push_back(std::move(e));
        lock.unlock();
        changed_.notify_all();
    }

    void OnTable(const Dataset& header) override { Post({Event::kTable, header, {}}); }
    void OnRow(Row& row) override { Post({Event::kRow, {}, std::move(row)}); }
    void OnEnd(const Dataset& header) override { Post({Event::kEnd, header, {}}); }

    const std::vector<std::string> dictionary_;
    AdbsVisitor& visitor_;
    std::vector<bool> used_;
    std::optional<Dataset> end_;  // the header OnEnd gets, kept until the dictionary is checked

    // The thread's own.
    detail::StreamInflater inflater_;
    std::string inflateError_;
    std::string current_;  // the chunk being inflated
    std::string_view in_;  // what is left of it

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> chunks_;
    std::size_t queuedBytes_ = 0;
    std::deque<Event> events_;
    bool waiting_ = false;  // the thread waits for a chunk
    bool closed_ = false;   // no more bytes will come
    bool stop_ = false;     // the decoder or the visitor gave up
    bool discard_ = false;  // rows are no longer wanted
    bool done_ = false;     // the thread ended
    bool parsed_ = false;
    std::exception_ptr visitorError_;
    std::thread thread_;  // last: starts once everything above is ready
};

// One long JSON string of the body: kept in part as text and, while it looks
// like a dataset (base64 of zlib), decoded, inflated and checked as it comes.
class BigString {
  public:
    // With `early`, the stream is inflated on its thread instead.
    BigString(const std::string& dir, std::size_t& memoryBudget, std::uint64_t limit,
              EarlyRows* early = nullptr)
        : spool_(dir, memoryBudget), early_(early) {
        if (early_ == nullptr)
            inflater_ = std::make_unique<detail::StreamInflater>(limit);
    }
    ~BigString() = default;
    BigString(const BigString&) = delete;
    BigString& operator=(const BigString&) = delete;

    void Feed(std::string_view raw) {
        if (kept_.size() < kKeptText)
            kept_.append(raw.substr(0, kKeptText - kept_.size()));
        if (!error_.empty())
            return;
        try {
            // In slices, so that the decoded bytes wait in a small buffer.
            while (!raw.empty()) {
                const std::string_view slice = raw.substr(0, kSlice);
                raw.remove_prefix(slice.size());
                reader_.Feed(slice, pending_);
                if (!pending_.empty()) {
                    Inflate(pending_.data(), pending_.size(), false);
                    pending_.clear();
                }
            }
        } catch (const CodecError& e) {
            Fail(e.what());
        }
    }

    void End() {
        if (!error_.empty())
            return;
        try {
            reader_.End();
            Inflate(nullptr, 0, true);
        } catch (const CodecError& e) {
            Fail(e.what());
        }
        // What decoding the text needed while it arrived.
        std::string().swap(pending_);
        std::string().swap(out_);
    }

    std::string_view Kept() const { return kept_; }
    std::uint64_t Spooled() const { return spool_.Size(); }

    // Why the text is not a good dataset ("" when it is). With an early
    // decoding, only once that was drained.
    const std::string& Error() const {
        if (!error_.empty() || early_ == nullptr)
            return error_;
        return early_->InflateError();
    }

    // The stream's own dictionary (after End, when Error() is empty).
    std::vector<std::string> RealDictionary() const { return Inflated().RealDictionary(); }

    // Decodes the rows of the stream (after End, when Error() is empty).
    void DecodeRows(AdbsVisitor& visitor) const {
        const detail::AdbsHeader h = Inflated().Header();
        const auto names = Inflated().RealDictionary();
        std::uint64_t at = 0;
        detail::DecodeCheckedStream(
            [this, &at](std::string& out, std::size_t max) {
                const std::size_t n = spool_.Read(at, out, max);
                at += n;
                return n;
            },
            names, h.dictionaryOffset, visitor);
    }

  private:
    void Fail(const std::string& why) {
        error_ = why.empty() ? "dados inválidos" : why;
        inflater_.reset();
    }

    const detail::StreamInflater& Inflated() const {
        return early_ != nullptr ? early_->Inflated() : *inflater_;
    }

    // Compressed bytes: kept, and inflated here or handed to the early
    // decoding's thread. `end`: no more will come.
    void Inflate(const char* p, std::size_t n, bool end) {
        if (n != 0)
            spool_.Append(p, n);
        if (early_ != nullptr) {
            if (n != 0)
                early_->Push(std::string_view(p, n));
            if (end)
                early_->Close();
            return;
        }
        if (out_.empty())
            out_.resize(std::size_t{256} << 10);
        std::string_view in(p, n);
        while (inflater_->Inflate(in, out_.data(), out_.size()) == out_.size()) {
        }
        if (end)
            inflater_->End();
    }

    // Raw text decoded at a time: about 64 KB of compressed bytes.
    static constexpr std::size_t kSlice = std::size_t{88} << 10;

    detail::Spool spool_;
    std::string kept_;
    std::string error_;
    // Its errors name a character by its number in the text.
    detail::Base64TextReader reader_{true, detail::Base64TextReader::Where::kNumber};
    std::string pending_;  // decoded bytes not yet inflated
    std::unique_ptr<detail::StreamInflater> inflater_;
    std::string out_;
    EarlyRows* early_;
};

bool StartsWithU0001(std::string_view raw) {
    return raw.size() >= 6 && raw.substr(0, 6) == "\\u0001";
}

}  // namespace

struct StreamingBodyDecoder::Impl {
    std::string dir;
    std::uint64_t limit;
    std::size_t memoryBudget = kMemorySpool;  // shared by the strings' spools
    std::string skeleton;
    std::vector<std::unique_ptr<BigString>> big;
    bool inString = false;
    bool escapeNext = false;
    bool keyCheck = false;  // a lifted string just ended: it must not be a key
    std::string small;      // the string being read while it is short
    BigString* lifted = nullptr;
    std::uint64_t bodyBytes = 0;
    std::unique_ptr<EarlyRows> early;  // declared after `big`: stopped before the strings go

    void Lift() {
        if (big.size() >= kMaxLifted)
            throw CodecError("resposta JSON inválida: textos longos demais (mais de " +
                             std::to_string(kMaxLifted) + ")");
        // The first long string is the dataset of a one-dataset answer.
        big.push_back(
            std::make_unique<BigString>(dir, memoryBudget, limit, big.empty() ? early.get() : nullptr));
        lifted = big.back().get();
        lifted->Feed(small);
        small.clear();
    }

    void EndString() {
        inString = false;
        if (lifted == nullptr && StartsWithU0001(small))
            Lift();
        if (lifted != nullptr) {
            lifted->End();
            lifted = nullptr;
            skeleton += "\"\\u0001" + std::to_string(big.size() - 1) + "\"";
            keyCheck = true;
        } else {
            skeleton += '"';
            skeleton += small;
            skeleton += '"';
            small.clear();
        }
        if (skeleton.size() > kMaxSkeleton)
            throw CodecError("resposta JSON inválida: texto demais fora dos dados");
    }

    // Inside a string: its closing quote, or `end` when the piece ends first
    // (`escapeNext` then tells whether the piece ended inside an escape). A
    // quote closes the string when an even number of backslashes precedes
    // it, counted from where no escape is open; the long texts are base64,
    // with an escape every 78 characters, so memchr does most of the work.
    const char* ClosingQuote(const char* p, const char* const end) {
        if (p == end) {
            return end;
        }
        if (escapeNext) {
            escapeNext = false;
            ++p;
        }
        const char* fresh = p;  // no escape is open here
        while (p != end) {
            const void* at = std::memchr(p, '"', static_cast<std::size_t>(end - p));
            if (at == nullptr) {
                break;
            }
            const char* quote = static_cast<const char*>(at);
            if (BackslashesBefore(fresh, quote) % 2 == 0) {
                return quote;
            }
            p = fresh = quote + 1;  // an escaped quote
        }
        escapeNext = BackslashesBefore(fresh, end) % 2 != 0;
        return end;
    }

    static std::ptrdiff_t BackslashesBefore(const char* from, const char* at) {
        const char* b = at;
        while (b != from && b[-1] == '\\') {
            --b;
        }
        return at - b;
    }

    void Feed(std::string_view piece) {
        bodyBytes += piece.size();
        const char* p = piece.data();
        const char* const end = p + piece.size();
        while (p != end) {
            if (!inString) {
                const char* q = p;
                while (q != end && *q != '"') {
                    if (keyCheck && *q != ' ' && *q != '\t' && *q != '\r' && *q != '\n') {
                        if (*q == ':')
                            throw CodecError("resposta JSON inválida: nome de campo longo demais");
                        keyCheck = false;
                    }
                    ++q;
                }
                skeleton.append(p, q);
                if (skeleton.size() > kMaxSkeleton)
                    throw CodecError("resposta JSON inválida: texto demais fora dos dados");
                p = q;
                if (p != end) {
                    keyCheck = false;
                    inString = true;
                    escapeNext = false;
                    ++p;
                }
                continue;
            }
            const char* q = ClosingQuote(p, end);
            const std::string_view run(p, static_cast<std::size_t>(q - p));
            if (lifted != nullptr) {
                lifted->Feed(run);
            } else {
                small.append(run);
                if (small.size() >= kBigString)
                    Lift();
            }
            p = q;
            if (p != end) {
                ++p;
                EndString();
            }
        }
    }
};

StreamingBodyDecoder::StreamingBodyDecoder(std::string tempDir, std::uint64_t limit)
    : impl_(std::make_unique<Impl>()) {
    impl_->dir = std::move(tempDir);
    impl_->limit = limit;
}

StreamingBodyDecoder::~StreamingBodyDecoder() = default;

void StreamingBodyDecoder::Feed(std::string_view piece) {
    impl_->Feed(piece);
    if (impl_->early)
        impl_->early->RethrowVisitorError();
}

std::uint64_t StreamingBodyDecoder::BodyBytes() const {
    return impl_->bodyBytes;
}

std::uint64_t StreamingBodyDecoder::SpooledBytes() const {
    std::uint64_t n = 0;
    for (const auto& b : impl_->big)
        n += b->Spooled();
    return n;
}

void StreamingBodyDecoder::DecodeWhileArriving(std::vector<std::string> expectedDictionary,
                                               AdbsVisitor& visitor) {
    Impl& m = *impl_;
    if (m.bodyBytes != 0 || m.early)
        throw CodecError("erro interno: decodificação antecipada pedida depois do início da resposta");
    m.early = std::make_unique<EarlyRows>(std::move(expectedDictionary), visitor, m.limit);
}

bool StreamingBodyDecoder::FinishEarly() {
    Impl& m = *impl_;
    if (!m.early)
        return false;
    const bool decoded = m.early->Drain();
    m.early->RethrowVisitorError();
    if (!decoded || m.inString || m.big.empty())
        return false;
    std::vector<std::string_view> kept;
    kept.reserve(m.big.size());
    for (const auto& b : m.big)
        kept.push_back(b->Kept());
    std::optional<std::vector<EncodedDataSet>> list;
    try {
        list = detail::ScanResultSkeleton(m.skeleton, kept, 0);
    } catch (const CodecError&) {
        return false;
    }
    if (!list || list->size() != 1 || list->front().text.data() != m.big.front()->Kept().data())
        return false;
    const BigString& b = *m.big.front();
    if (!b.Error().empty() || !m.early->End())
        return false;
    // The decoding looked names up in the dictionary it expected: it decoded
    // this stream exactly if the stream's own dictionary has those names at
    // those places.
    std::vector<std::string> real;
    try {
        real = b.RealDictionary();
    } catch (const CodecError&) {
        return false;
    }
    const auto& expected = m.early->Dictionary();
    const auto& used = m.early->Used();
    for (std::size_t i = 0; i < used.size(); ++i) {
        if (used[i] && (i >= real.size() || real[i] != expected[i]))
            return false;
    }
    m.early->Confirm();
    return true;
}

void StreamingBodyDecoder::Finish(AdbsVisitor& visitor) {
    Impl& m = *impl_;
    if (m.early)
        m.early->Drain(false);  // the stream's check and dictionary; its rows are not wanted here
    if (m.inString)
        throw CodecError("resposta JSON inválida: a resposta termina dentro de um texto");
    std::vector<std::string_view> kept;
    kept.reserve(m.big.size());
    for (const auto& b : m.big)
        kept.push_back(b->Kept());
    const auto list = detail::ScanResultSkeleton(m.skeleton, kept, 0);
    if (!list)
        throw CodecError("o servidor não devolveu nenhuma lista de dados");
    if (list->size() != 1) {
        throw CodecError("a resposta tem " + std::to_string(list->size()) +
                         " conjuntos de dados; esperava exatamente um");
    }
    const EncodedDataSet& ds = list->front();
    const auto it = std::find_if(m.big.begin(), m.big.end(),
                                 [&ds](const auto& b) { return b->Kept().data() == ds.text.data(); });
    if (it == m.big.end()) {
        DecodeDataSet(ds, visitor, m.limit);  // a short text inside the skeleton
        return;
    }
    const BigString& b = **it;
    try {
        if (!b.Error().empty())
            throw CodecError(b.Error());
        b.DecodeRows(visitor);
    } catch (const CodecError& e) {
        throw CodecError("dataset \"" + ds.name + "\": " + e.what());
    }
}

}  // namespace kqz::codec

/*
 * Reads and writes lists of named tables as they travel in JSON, where each table is a FireDAC
 * stream that is zlib-compressed and then base64-encoded, held either in a plain {name: base64}
 * object or in a marshalled TFDJSONDataSets object tree. On reading, MakeSkeleton lifts big
 * strings out of a body so that the JSON parser sees only a small skeleton. Walk then finds the
 * name/base64 pairs, following id/ref back-references. Decode inflates in two passes when a stream
 * is too big to hold whole, and the second pass runs on a worker thread through
 * ThreadedInflatePull. On writing, WriteMarshalledInto and ResultBodyStream build the marshalled
 * text directly, piping the stream through ZlibWriter and Base64Writer into the output string;
 * ResultBodyStream does it step by step and measures its rows before it writes the first one.
 */
#include "cloud/codec/dataset_list.hpp"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <unordered_map>

#include "cloud/codec/adbs_internal.hpp"
#include "cloud/codec/adbs_reader.hpp"
#include "cloud/codec/base64_internal.hpp"
#include "cloud/codec/base64_reader.hpp"
#include "cloud/codec/dataset_list_internal.hpp"
#include "cloud/codec/stream_inflater.hpp"
#include "cloud/codec/text.hpp"
#include "common/bounded_queue.hpp"

namespace kqz::codec {
namespace {

// A string of the JSON text: already unescaped (from a JSON tree) or the raw
// inside of a string found in a body.
struct TextRef {
    // Owns nothing: it views either the JSON tree or the body, so whichever it views must outlive
    // it.
    std::string_view view;
    // True when `view` is the raw inside of a JSON string literal that still holds its backslash
    // escapes, which Unescape or the base64 reader must resolve.
    bool escaped = false;
};

std::string Unescape(const TextRef& t) {
    if (!t.escaped)
        return std::string(t.view);
    try {
        // Rebuilding the literal with its quotes makes it a whole JSON document, so the parser's
        // own escape handling is reused.
        std::string quoted;
        quoted.reserve(t.view.size() + 2);
        quoted.push_back('"');
        quoted.append(t.view);
        quoted.push_back('"');
        return nlohmann::json::parse(quoted).get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        throw CodecError(std::string("texto JSON inválido: ") + e.what());
    }
}

// Every structural problem of a list ends here as a CodecError; [[noreturn]] lets lambdas that
// return references call it on their failing paths.
[[noreturn]] void NotAList(const std::string& why) {
    throw CodecError("lista de datasets inválida: " + why);
}

// Walks a dataset-list value of a JSON tree. `text` turns a JSON string value
// into a TextRef (placeholders of big strings included).
template <class Json, class TextOf>
std::optional<std::vector<std::pair<TextRef, TextRef>>> Walk(const Json& value, TextOf text) {
    // A null value means "no list" and gives nullopt, which is distinct from an empty list.
    if (value.is_null())
        return std::nullopt;
    if (!value.is_object())
        NotAList("esperava um objeto ou null");

    std::vector<std::pair<TextRef, TextRef>> out;
    const auto type = value.find("type");
    const auto fields = value.find("fields");
    // Only a string "type" together with an object "fields" selects the marshalled layout;
    // anything else is read as the plain layout, where every value must be a string.
    const bool marshalled =
        type != value.end() && type->is_string() && fields != value.end() && fields->is_object();
    if (!marshalled) {
        // The plain object {name: base64, ...}.
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!it->is_string())
                NotAList("o valor de \"" + it.key() + "\" não é um texto");
            // Plain-layout names are object keys, already unescaped by the parser, hence `false`;
            // values go through `text` so that placeholders resolve.
            out.emplace_back(TextRef{it.key(), false}, text(*it));
        }
        return out;
    }
    const std::string& typeName = type->template get_ref<const std::string&>();
    const std::string_view suffix = "TFDJSONDataSets";
    // Matched by suffix only, so any namespace in front is accepted, e.g.
    // "Data.FireDACJSONReflect.TFDJSONDataSets".
    if (typeName.size() < suffix.size() ||
        typeName.compare(typeName.size() - suffix.size(), suffix.size(), suffix) != 0) {
        NotAList("objeto do tipo \"" + typeName + "\"");
    }

    // Objects by id, for {"type":..,"ref":N} back-references.
    std::unordered_map<std::int64_t, const Json*> byId;
    // Iterative depth-first walk over the whole tree, so a deep tree does not grow the call stack;
    // it indexes every object that has an integer "id" and a "fields" member.
    std::vector<const Json*> stack{&value};
    while (!stack.empty()) {
        const Json* node = stack.back();
        stack.pop_back();
        if (node->is_object()) {
            const auto id = node->find("id");
            if (id != node->end() && id->is_number_integer() && node->contains("fields")) {
                // A repeated id would make a "ref" ambiguous, so it is rejected.
                if (!byId.emplace(id->template get<std::int64_t>(), node).second) {
                    NotAList("id " + std::to_string(id->template get<std::int64_t>()) + " repetido");
                }
            }
        }
        if (node->is_structured()) {
            for (const auto& child : *node) {
                // Only objects and arrays are pushed; scalars cannot hold ids.
                if (child.is_structured())
                    stack.push_back(&child);
            }
        }
    }
    // Replaces an object carrying "ref" by the object indexed under that id; any other node comes
    // back unchanged.
    auto deref = [&](const Json& node) -> const Json& {
        if (node.is_object()) {
            const auto ref = node.find("ref");
            if (ref != node.end()) {
                if (!ref->is_number_integer())
                    NotAList("\"ref\" não é um número");
                const auto it = byId.find(ref->template get<std::int64_t>());
                if (it == byId.end()) {
                    NotAList("\"ref\" " + std::to_string(ref->template get<std::int64_t>()) + " sem objeto");
                }
                return *it->second;
            }
        }
        return node;
    };
    // Resolves a ref and returns the node's "fields" object; `what` names the part in the error
    // message.
    auto fieldsOf = [&](const Json& node, const char* what) -> const Json& {
        const Json& o = deref(node);
        if (!o.is_object())
            NotAList(std::string(what) + " não é um objeto");
        const auto f = o.find("fields");
        if (f == o.end() || !f->is_object())
            NotAList(std::string(what) + " sem \"fields\"");
        return *f;
    };
    auto member = [&](const Json& f, const char* name, const char* what) -> const Json& {
        const auto it = f.find(name);
        if (it == f.end())
            NotAList(std::string(what) + " sem o campo \"" + name + "\"");
        return *it;
    };
    // A marshalled TJSONString in either layout.
    auto jsonString = [&](const Json& node, const char* what) -> TextRef {
        // A plain string node is the text itself; otherwise the text sits in FStrBuffer or FValue,
        // which may in turn be a string or a TStringBuilder object whose FData holds the text.
        const Json& o = deref(node);
        if (o.is_string())
            return text(o);
        const Json& f = fieldsOf(o, what);
        const auto sb = f.find("FStrBuffer");
        const auto fv = f.find("FValue");
        const Json* holder = nullptr;
        // FStrBuffer is looked up first, so it wins when both members are present.
        if (sb != f.end()) {
            holder = &*sb;
        } else if (fv != f.end()) {
            holder = &*fv;
        } else {
            NotAList(std::string(what) + " sem \"FStrBuffer\" nem \"FValue\"");
        }
        const Json& h = deref(*holder);
        if (h.is_string())
            return text(h);
        const Json& data = member(fieldsOf(h, what), "FData", what);
        if (!data.is_string())
            NotAList(std::string(what) + ": \"FData\" não é um texto");
        return text(data);
    };

    // Path: fields.FDataSets, then that TJSONObject's fields.FMembers array, then each TJSONPair's
    // FJsonString (name) and FJsonValue (base64).
    const Json& list = fieldsOf(member(*fields, "FDataSets", "TFDJSONDataSets"), "FDataSets");
    const Json& members = member(list, "FMembers", "FDataSets");
    if (!members.is_array())
        NotAList("\"FMembers\" não é uma lista");
    // Members keep the array's order, and repeated names are all kept.
    for (const auto& m : members) {
        const Json& pair = fieldsOf(m, "TJSONPair");
        out.emplace_back(jsonString(member(pair, "FJsonString", "TJSONPair"), "FJsonString"),
                         jsonString(member(pair, "FJsonValue", "TJSONPair"), "FJsonValue"));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Response bodies: every string value of 256 raw characters or more is lifted
// out and replaced by a placeholder "\u0001<n>", so that the JSON parser only
// sees the small skeleton. A real string cannot be taken for a placeholder:
// any string whose text starts with \u0001 is lifted out too.

constexpr std::size_t kBigString = 256;

// `strings[n]` is the raw, still-escaped inside of the string that placeholder n stands for; it
// views the body, so the body must outlive the skeleton.
struct Skeleton {
    std::string text;
    std::vector<std::string_view> strings;
};

// Works on the raw text, so it looks for the six characters of the escape; JSON requires control
// characters such as U+0001 to be escaped, so the escape is the only way a string can begin with
// one.
bool StartsWithU0001(std::string_view raw) {
    if (raw.size() < 6 || raw[0] != '\\' || raw[1] != 'u')
        return false;
    return raw.substr(2, 3) == "000" && (raw[5] == '1');
}

// Finds strings with memchr instead of a tokenizer: outside strings, a quote in JSON can only open
// a string. Text between strings is copied unchanged.
Skeleton MakeSkeleton(std::string_view body) {
    Skeleton sk;
    const char* s = body.data();
    const std::size_t n = body.size();
    std::size_t i = 0;
    while (i < n) {
        const void* q = std::memchr(s + i, '"', n - i);
        // With no further quote, `open` is `n`: the rest of the body is copied and the scan ends.
        const std::size_t open = q == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(q) - s);
        sk.text.append(s + i, open - i);
        if (open == n)
            break;
        std::size_t from = open + 1;
        std::size_t close = 0;
        for (;;) {
            const void* e = std::memchr(s + from, '"', n - from);
            if (e == nullptr) {
                throw CodecError("resposta JSON inválida: texto aberto no byte " + std::to_string(open) +
                                 " não termina");
            }
            const std::size_t k = static_cast<std::size_t>(static_cast<const char*>(e) - s);
            // A quote is escaped only after an odd run of backslashes: in `a\\"` the pair escapes
            // itself and the quote closes the string, while in `a\"` it does not. Counting stops
            // at `open + 1`.
            std::size_t backslashes = 0;
            while (k - backslashes > open + 1 && s[k - 1 - backslashes] == '\\')
                ++backslashes;
            if (backslashes % 2 == 0) {
                close = k;
                break;
            }
            from = k + 1;
        }
        const std::string_view raw = body.substr(open + 1, close - open - 1);
        // Skipping whitespace to look for ':' tells keys apart from values; keys are never lifted,
        // because Walk looks members up by their real names.
        std::size_t m = close + 1;
        while (m < n && (s[m] == ' ' || s[m] == '\t' || s[m] == '\r' || s[m] == '\n'))
            ++m;
        const bool key = m < n && s[m] == ':';
        if (!key && (raw.size() >= kBigString || StartsWithU0001(raw))) {
            sk.text += "\"\\u0001" + std::to_string(sk.strings.size()) + "\"";
            sk.strings.push_back(raw);
        } else {
            sk.text.append(s + open, close + 1 - open);
        }
        i = close + 1;
    }
    return sk;
}

// Result: the body is a server answer whose "result" array holds the list; ListValue: the body is
// the list value itself; Either: the body's shape decides.
enum class BodyMode { Result, ListValue, Either };

// Each returned text views the body (a lifted string, still escaped) or a copy owned by the
// EncodedDataSet.
std::optional<std::vector<EncodedDataSet>> ScanSkeleton(const Skeleton& sk, std::size_t resultIndex,
                                                        BodyMode mode) {
    nlohmann::ordered_json doc;
    try {
        doc = nlohmann::ordered_json::parse(sk.text);
    } catch (const nlohmann::json::exception& e) {
        throw CodecError(std::string("resposta JSON inválida: ") + e.what());
    }
    auto text = [&sk](const nlohmann::ordered_json& v) -> TextRef {
        const std::string& s = v.get_ref<const std::string&>();
        // A parsed string starting with 0x01 can only be a placeholder, because every real string
        // with that start was lifted; the digits after it index `sk.strings`.
        if (!s.empty() && s[0] == '\x01') {
            const std::size_t idx = std::stoul(s.substr(1));
            return TextRef{sk.strings.at(idx), true};
        }
        return TextRef{s, false};
    };
    const nlohmann::ordered_json* value = &doc;
    const bool hasResult = doc.is_object() && doc.contains("result");
    // In Either mode, a body with "result", a top-level array, or an object with "error" or
    // "SessionExpired" is an answer; anything else is read as a list value.
    const bool isAnswer = hasResult || doc.is_array() ||
                          (doc.is_object() && (doc.contains("error") || doc.contains("SessionExpired")));
    if (mode == BodyMode::Result || (mode == BodyMode::Either && isAnswer)) {
        // An answer object without "result" reports "error" first, then "SessionExpired", and
        // otherwise a missing "result".
        if (doc.is_object() && !hasResult) {
            const auto err = doc.find("error");
            if (err != doc.end()) {
                throw CodecError("o servidor respondeu com erro: " +
                                 (err->is_string() ? Unescape(text(*err)) : err->dump()));
            }
            const auto expired = doc.find("SessionExpired");
            if (expired != doc.end()) {
                throw CodecError("sessão expirada: " +
                                 (expired->is_string() ? Unescape(text(*expired)) : expired->dump()));
            }
            throw CodecError("resposta sem \"result\"");
        }
        // A top-level array is itself the result list.
        const nlohmann::ordered_json& result = doc.is_object() ? doc["result"] : doc;
        if (!result.is_array())
            throw CodecError("resposta inválida: \"result\" não é uma lista");
        if (resultIndex >= result.size()) {
            throw CodecError("resposta sem o elemento " + std::to_string(resultIndex) +
                             " em \"result\" (tem " + std::to_string(result.size()) + ")");
        }
        value = &result[resultIndex];
    }
    const auto pairs = Walk(*value, text);
    if (!pairs)
        return std::nullopt;
    std::vector<EncodedDataSet> out;
    out.reserve(pairs->size());
    for (const auto& [name, data] : *pairs) {
        // Names are unescaped now, since they are short and needed as std::string; the base64 text
        // keeps its escapes for the base64 reader.
        EncodedDataSet ds{Unescape(name), data.view, data.escaped, nullptr};
        if (!data.escaped) {
            // A short string lives in `doc`, which dies here: keep a copy.
            ds.owner = std::make_shared<const std::string>(data.view);
            // `text` views the shared copy, which travels with the EncodedDataSet when it is
            // copied or moved.
            ds.text = *ds.owner;
        }
        out.push_back(std::move(ds));
    }
    return out;
}

std::optional<std::vector<EncodedDataSet>> Scan(std::string_view body, std::size_t resultIndex,
                                                BodyMode mode) {
    // The skeleton may die here: every returned text views `body` or is owned by the result, so
    // only `body` must outlive the result.
    return ScanSkeleton(MakeSkeleton(body), resultIndex, mode);
}

// Puts the dataset's name in front of the message so that a caller decoding several tables can
// tell which one failed.
[[noreturn]] void Rethrow(const EncodedDataSet& ds, const CodecError& e) {
    throw CodecError("dataset \"" + ds.name + "\": " + e.what());
}

// Decodes the whole base64 at once, resolving JSON escapes when `jsonEscaped` is set; used by the
// whole-stream path of InflateDataSet.
std::string ZlibBytes(const EncodedDataSet& ds) {
    std::string z;
    detail::Base64DecodeInto(ds.text, ds.jsonEscaped, z);
    return z;
}

// Inflates, for the second pass of DecodeDataSet, a zlib stream that the
// first pass has already checked whole (header, data and Adler-32): raw
// inflate of the deflate data, on a thread of its own, so that inflating and
// decoding the table run side by side.
class ThreadedInflatePull : public detail::PullSource {
  public:
    // `read` appends up to `max` next zlib bytes to `out` and returns how many (0: no more).
    using Reader = std::function<std::size_t(std::string& out, std::size_t max)>;
    // `skip` inflated bytes are dropped before the first one is handed out; the worker starts
    // inflating at once.
    ThreadedInflatePull(Reader read, std::size_t skip)
        : st_(std::make_unique<inflate_state>()), read_(std::move(read)), skip_(skip) {
        // ISA-L's igzip inflates the month's stream over twice as fast as zlib (docs/compression.md).
        isal_inflate_init(st_.get());
        // Raw deflate with no wrapper: Work strips the 2-byte zlib header by hand, and the
        // Adler-32 trailer was already checked by the first pass.
        st_->crc_flag = ISAL_DEFLATE;
        worker_ = std::thread([this] { Work(); });
    }
    // Stop is meant to make the worker's Push return false, which Work treats as the reader being
    // gone, so join does not wait on a full queue when chunks are left unread.
    ~ThreadedInflatePull() override {
        ready_.Stop();
        worker_.join();
    }
    ThreadedInflatePull(const ThreadedInflatePull&) = delete;
    ThreadedInflatePull& operator=(const ThreadedInflatePull&) = delete;

    // Returns up to `max` bytes of the current chunk, popping the next one when it is used up; it
    // returns 0 only at the end, and throws the worker's error if there was one.
    std::size_t Pull(std::uint8_t* dst, std::size_t max) override {
        for (;;) {
            if (at_ == current_.size()) {
                std::optional<std::string> next = ready_.Pop();
                if (!next) {
                    // The worker wrote its error before it closed the queue.
                    if (!error_.empty())
                        throw CodecError(error_);
                    return 0;
                }
                current_ = std::move(*next);
                at_ = 0;
                continue;
            }
            // The bytes to skip may span several chunks; `skip_` counts down across them.
            if (skip_ != 0) {
                const std::size_t n = std::min(skip_, current_.size() - at_);
                skip_ -= n;
                at_ += n;
                continue;
            }
            // Gives fewer than `max` bytes when a chunk runs out, so callers must keep pulling
            // until 0.
            const std::size_t n = std::min(max, current_.size() - at_);
            std::memcpy(dst, current_.data() + at_, n);
            at_ += n;
            return n;
        }
    }

  private:
    // Output chunks and input reads are 1 MiB each; with at most 4 chunks queued, the worker runs
    // only about 4 MiB ahead of the reader.
    static constexpr std::size_t kChunk = std::size_t{1} << 20;
    static constexpr std::size_t kQueued = 4;

    void Work() {
        std::string error;
        try {
            // Each round fills one chunk until it is full or the final deflate block has ended.
            for (bool end = false; !end;) {
                std::string chunk(kChunk, '\0');
                inflate_state& st = *st_;
                st.next_out = reinterpret_cast<std::uint8_t*>(chunk.data());
                st.avail_out = static_cast<std::uint32_t>(chunk.size());
                while (st.avail_out != 0 && !end) {
                    // Refills the input once it is used up; a read that returns 0 before the final
                    // block means the stream is truncated.
                    if (st.avail_in == 0) {
                        input_.clear();
                        if (read_(input_, kChunk) == 0)
                            throw CodecError("zlib: fluxo truncado");
                        std::size_t from = 0;
                        // `headerLeft_` counts down across reads, in case a read returns fewer
                        // than 2 bytes.
                        if (headerLeft_ != 0) {
                            // The 2-byte zlib header was checked by the first pass.
                            from = std::min(headerLeft_, input_.size());
                            headerLeft_ -= from;
                        }
                        st.next_in = reinterpret_cast<std::uint8_t*>(input_.data() + from);
                        st.avail_in = static_cast<std::uint32_t>(input_.size() - from);
                    }
                    // Only a negative result is an error; other results let inflating go on.
                    if (isal_inflate(&st) < 0)
                        throw CodecError("zlib: dados corrompidos");
                    // Bytes after the final block, such as the Adler-32 trailer, are never
                    // inflated.
                    if (st.block_state == ISAL_BLOCK_FINISH)
                        end = true;
                }
                // Drops the unused tail, so the last chunk is usually shorter than kChunk.
                chunk.resize(chunk.size() - st.avail_out);
                if (!ready_.Push(std::move(chunk)))
                    return;  // the reader is gone
            }
        } catch (const CodecError& e) {
            error = e.what();
        } catch (const std::exception& e) {
            error = std::string("zlib: ") + e.what();
        }
        // Written before Close, so Pull finds it once Pop reports the queue is closed and drained;
        // an empty error means a clean end.
        error_ = error;
        ready_.Close();
    }

    std::unique_ptr<inflate_state> st_;
    Reader read_;
    std::string input_;  // zlib bytes being inflated
    // zlib header bytes still to strip from the input.
    std::size_t headerLeft_ = 2;
    std::size_t skip_;
    BoundedQueue<std::string> ready_{kQueued};  // inflated chunks
    std::string error_;                         // the worker's, once it closed `ready_`
    std::string current_;
    std::size_t at_ = 0;
    std::thread worker_;  // last: starts once everything above is ready
};

// Decodes a dataset without ever holding its zlib bytes or its inflated
// stream whole (small streams aside): the first pass base64-decodes and
// inflates piece by piece, checking everything and keeping only the name
// dictionary (at the stream's end); the second decodes the table while
// base64-decoding and inflating again.
void Decode(const EncodedDataSet& ds, AdbsVisitor& visitor, std::uint64_t limit, std::uint64_t onePass) {
    // Base64 text is decoded in 1 MiB pieces, and each piece is inflated into a 256 KiB buffer.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    detail::Base64Reader reader(ds.text, ds.jsonEscaped);
    detail::StreamInflater inflater(limit);
    std::string input;
    std::string inflated(std::size_t{256} << 10, '\0');
    std::string whole;
    bool keepWhole = true;
    // Accumulates inflated bytes while the total stays within `onePass`; once the next piece would
    // pass it, it frees what it holds and stops, which forces the second pass. E.g. with onePass
    // 64 MiB, a 100 MiB stream is dropped after about 64 MiB.
    auto keep = [&](std::size_t n) {
        if (!keepWhole)
            return;
        if (whole.size() + n > onePass) {
            keepWhole = false;
            std::string().swap(whole);
        } else {
            whole.append(inflated, 0, n);
        }
    };
    for (;;) {
        input.clear();
        if (reader.Read(input, kPiece) == 0) {
            // Tells the inflater that the input has ended, so it can check that the stream is
            // complete.
            inflater.End();
            break;
        }
        std::string_view in = input;
        // Keeps inflating the same input while the buffer comes back full, because more output may
        // be pending for it.
        for (std::size_t n = inflated.size(); n == inflated.size();) {
            n = inflater.Inflate(in, inflated.data(), inflated.size());
            keep(n);
        }
    }
    // A small stream is decoded from memory, with no second pass or thread.
    if (keepWhole) {
        ReadAdbs(whole, visitor);
        return;
    }
    // The tree reader needs the dictionary, which sits at the stream's end, before it reads the
    // first row; the first pass collected it.
    const detail::AdbsHeader h = inflater.Header();
    const auto names = inflater.RealDictionary();
    // A fresh reader from the start of the text; shared_ptr lets the lambda copy kept by the
    // worker own it.
    auto again = std::make_shared<detail::Base64Reader>(ds.text, ds.jsonEscaped);
    // The header was parsed in the first pass, so the tree reader starts right after it.
    ThreadedInflatePull pull([again](std::string& out, std::size_t max) { return again->Read(out, max); },
                             detail::kAdbsHeaderSize);
    detail::ReadAdbsTree(names, pull, h.dictionaryOffset, visitor);
}

// ---------------------------------------------------------------------------
// Writing.

class ZlibSink : public ByteSink {
  public:
    // Keeps a reference, so the ZlibWriter must outlive the sink.
    explicit ZlibSink(ZlibWriter& z) : z_(z) {}
    void Write(std::string_view bytes) override { z_.Write(bytes); }

  private:
    ZlibWriter& z_;
};

// Appends a marshalled TJSONString with its TStringBuilder, taking two ids, e.g. id 4 gives string
// 4 and builder 5 and leaves id at 6. `quotedText` must already be a JSON literal, and `length`
// counts UTF-16 units.
void JsonStringObject(std::string& out, int& id, const std::string& quotedText, std::uint64_t length) {
    const int stringId = id++;
    const int builderId = id++;
    out += R"({"type":"System.JSON.TJSONString","id":)" + std::to_string(stringId) +
           R"(,"fields":{"FStrBuffer":{"type":"System.SysUtils.TStringBuilder","id":)" +
           std::to_string(builderId) + R"(,"fields":{"FData":)" + quotedText + R"(,"FLength":)" +
           std::to_string(length) + R"(,"FMaxCapacity":2147483647}},"FOwned":true}})";
}

// The list object and its TJSONObject take ids 1 and 2, so members start at 3.
constexpr std::string_view kListOpen =
    R"({"type":"Data.FireDACJSONReflect.TFDJSONDataSets","id":1,"fields":{"FDataSets":)"
    R"({"type":"System.JSON.TJSONObject","id":2,"fields":{"FMembers":[)";
constexpr std::string_view kListClose = R"(],"FOwned":true}}}})";

// The text of member `k` of a list up to the opening quote of its base64;
// `id` is the next free object id.
void MemberOpen(std::string& out, int& id, std::size_t k, const std::string& name) {
    // FLength counts UTF-16 units: "Ω" counts 1 and a character outside the BMP counts 2; invalid
    // UTF-8 yields no length and is rejected.
    const auto nameUnits = text::Utf16Length(name);
    if (!nameUnits)
        throw CodecError("nome de dataset inválido: " + text::DescribeFirstProblem(name, false));
    if (k != 0)
        out += ',';
    // Each member uses five ids (pair, name string and builder, value string and builder): the
    // first takes 3 to 7, the second 8 to 12.
    out += R"({"type":"System.JSON.TJSONPair","id":)" + std::to_string(id++) + R"(,"fields":{"FJsonString":)";
    JsonStringObject(out, id, nlohmann::json(name).dump(), *nameUnits);
    const int stringId = id++;
    const int builderId = id++;
    // FData's opening quote is left open; the base64 is written straight after it.
    out += R"(,"FJsonValue":{"type":"System.JSON.TJSONString","id":)" + std::to_string(stringId) +
           R"(,"fields":{"FStrBuffer":{"type":"System.SysUtils.TStringBuilder","id":)" +
           std::to_string(builderId) + R"(,"fields":{"FData":")";
}

// From the closing quote of a member's base64 of `textLength` characters to the member's end.
void MemberClose(std::string& out, std::uint64_t textLength) {
    // Closes FData's string, the builder, the TJSONString and the pair.
    out += R"(","FLength":)" + std::to_string(textLength) +
           R"(,"FMaxCapacity":2147483647}},"FOwned":true}},"FOwned":true}})";
}

// Appends to `out` instead of replacing it, so WriteResultBody can wrap the list in a result
// array.
void WriteMarshalledInto(std::string& out, const std::vector<NamedDataset>& sets,
                         const WriteOptions& options) {
    out += kListOpen;
    int id = 3;
    for (std::size_t k = 0; k < sets.size(); ++k) {
        const auto& [name, ds] = sets[k];
        if (ds == nullptr)
            throw CodecError("dataset \"" + name + "\" sem tabela");
        MemberOpen(out, id, k, name);
        // FireDAC stream -> zlib -> base64 (lines joined by an escaped CR LF), straight into the body.
        detail::Base64Writer b64(out, 76, "\\r\\n");
        // Data flows WriteAdbs, sink, z, b64, out; z must finish before b64 so that the last
        // compressed bytes reach base64 before its padding is written.
        ZlibWriter z(
            options.level, [&b64](std::string_view piece) { b64.Write(piece); },
            std::max(1u, options.threads));
        ZlibSink sink(z);
        try {
            WriteAdbs(*ds, sink);
        } catch (const CodecError& e) {
            throw CodecError("dataset \"" + name + "\": " + e.what());
        }
        z.Finish();
        b64.Finish();
        // The base64 text's length becomes FLength.
        MemberClose(out, b64.TextLength());
    }
    out += kListClose;
}

}  // namespace

namespace {

template <class Json>
std::optional<std::vector<NamedStream>> ParseTree(const Json& value, std::uint64_t limit) {
    // Strings of a parsed tree are already unescaped and hold no placeholders, hence `false`.
    const auto pairs = Walk(value, [](const Json& v) {
        return TextRef{v.template get_ref<const std::string&>(), false};
    });
    if (!pairs)
        return std::nullopt;
    std::vector<NamedStream> out;
    for (const auto& [name, data] : *pairs) {
        // The text views the tree, so no owner is needed; it is inflated before this function
        // returns.
        EncodedDataSet ds{std::string(name.view), data.view, false, nullptr};
        out.push_back(NamedStream{ds.name, InflateDataSet(ds, limit)});
    }
    return out;
}

}  // namespace

std::optional<std::vector<NamedStream>> ParseDataSetList(const nlohmann::json& value, std::uint64_t limit) {
    return ParseTree(value, limit);
}

std::optional<std::vector<NamedStream>> ParseDataSetList(const nlohmann::ordered_json& value,
                                                         std::uint64_t limit) {
    return ParseTree(value, limit);
}

std::optional<std::vector<EncodedDataSet>> ScanResultBody(std::string_view body, std::size_t resultIndex) {
    return Scan(body, resultIndex, BodyMode::Result);
}

std::optional<std::vector<EncodedDataSet>> ScanDataSetList(std::string_view json) {
    return Scan(json, 0, BodyMode::ListValue);
}

std::optional<std::vector<EncodedDataSet>> ScanDataSetJson(std::string_view json) {
    return Scan(json, 0, BodyMode::Either);
}

// Holds both the zlib bytes and the inflated stream whole; `limit` is passed on to ZlibDecompress.
std::string InflateDataSet(const EncodedDataSet& ds, std::uint64_t limit) {
    try {
        return ZlibDecompress(ZlibBytes(ds), limit);
    } catch (const CodecError& e) {
        Rethrow(ds, e);
    }
}

// The collector gathers what the visitor sees into a Dataset.
Dataset DecodeDataSet(const EncodedDataSet& ds, std::uint64_t limit) {
    detail::TableCollector collector;
    DecodeDataSet(ds, collector, limit);
    return collector.Take();
}

void DecodeDataSet(const EncodedDataSet& ds, AdbsVisitor& visitor, std::uint64_t limit) {
    // Uses the default threshold, kOnePassLimit, between the one-pass and two-pass paths.
    detail::DecodeDataSetWith(ds, visitor, limit, detail::kOnePassLimit);
}

void detail::DecodeDataSetWith(const EncodedDataSet& ds, AdbsVisitor& visitor, std::uint64_t limit,
                               std::uint64_t onePassLimit) {
    try {
        Decode(ds, visitor, limit, onePassLimit);
    } catch (const CodecError& e) {
        Rethrow(ds, e);
    }
}

// For callers that built the skeleton themselves: the views in `strings` must outlive the returned
// datasets.
std::optional<std::vector<EncodedDataSet>> detail::ScanResultSkeleton(std::string text,
                                                                      std::vector<std::string_view> strings,
                                                                      std::size_t resultIndex) {
    Skeleton sk;
    sk.text = std::move(text);
    sk.strings = std::move(strings);
    return ScanSkeleton(sk, resultIndex, BodyMode::Result);
}

// Runs only the second pass: the caller must already have checked the stream and must supply its
// names and dictionary offset, and `read` must yield the zlib bytes from the start, header
// included.
void detail::DecodeCheckedStream(const std::function<std::size_t(std::string&, std::size_t)>& read,
                                 const std::vector<std::string>& names, std::uint64_t dictionaryOffset,
                                 AdbsVisitor& visitor) {
    ThreadedInflatePull pull(read, detail::kAdbsHeaderSize);
    detail::ReadAdbsTree(names, pull, dictionaryOffset, visitor);
}

// Inflates every dataset whole, so memory grows with the sum of their inflated sizes.
std::optional<std::vector<NamedStream>> ParseResultBody(std::string_view body, std::size_t resultIndex,
                                                        std::uint64_t limit) {
    const auto list = ScanResultBody(body, resultIndex);
    if (!list)
        return std::nullopt;
    std::vector<NamedStream> out;
    out.reserve(list->size());
    for (const auto& ds : *list) {
        out.push_back(NamedStream{ds.name, InflateDataSet(ds, limit)});
    }
    return out;
}

std::string WriteMarshalledDataSets(const std::vector<NamedDataset>& sets, const WriteOptions& options) {
    std::string out;
    WriteMarshalledInto(out, sets, options);
    return out;
}

// ---------------------------------------------------------------------------
// ResultBodyStream.

struct ResultBodyStream::Impl {
    // About 1 MiB of stream bytes is gathered before each hand-over to zlib.
    static constexpr std::size_t kFeed = std::size_t{1} << 20;

    // Start measures the rows and writes the opening text; each Rows step writes one block; Done
    // hands out nothing more.
    enum class State { Start, Rows, Done };

    Impl(std::string listName, Dataset table, RowBatches& source, const WriteOptions& writeOptions, bool fit)
        : name(std::move(listName)), rows(source), options(writeOptions), writer(std::move(table), fit) {}

    std::string name;
    // Held by reference: the RowBatches must outlive the stream.
    RowBatches& rows;
    WriteOptions options;
    AdbsBatchWriter writer;
    State state = State::Start;
    std::vector<Row> batch;
    std::string adbs;  // stream bytes not yet given to zlib
    std::string out;   // body text not yet handed out
    std::size_t outAt = 0;
    std::uint64_t produced = 0;
    // z's callback writes to *b64; declared after it, z is destroyed first.
    std::unique_ptr<detail::Base64Writer> b64;
    std::unique_ptr<ZlibWriter> z;

    // On any failure the body is abandoned before the error propagates; a CodecError gets the
    // dataset's name in front of its message.
    void Produce() {
        try {
            Step();
        } catch (const CodecError& e) {
            Abandon();
            throw CodecError("dataset \"" + name + "\": " + e.what());
        } catch (...) {
            Abandon();
            throw;
        }
    }

    // After a failure the body stays incomplete: nothing more is handed out.
    void Abandon() {
        state = State::Done;
        std::string().swap(out);
        outAt = 0;
        // z goes first because its callback refers to b64.
        z.reset();
        b64.reset();
    }

    void Step() {
        switch (state) {
            case State::Start: {
                // A known measure spares a full pass over the rows.
                if (const auto known = rows.KnownMeasure()) {
                    writer.Measured(*known);
                } else {
                    // The writer needs every row measured before Begin, then the rows are read
                    // again from the start to be written.
                    rows.RewindToMeasure();
                    while (rows.Next(batch))
                        writer.Measure(batch);
                }
                rows.Rewind();
                // The answer, the list and the member, up to the opening quote of its base64.
                out += R"({"result":[)";
                out += kListOpen;
                int id = 3;
                MemberOpen(out, id, 0, name);
                b64 = std::make_unique<detail::Base64Writer>(out, 76, "\\r\\n");
                z = std::make_unique<ZlibWriter>(
                    options.level, [this](std::string_view piece) { b64->Write(piece); },
                    std::max(1u, options.threads));
                // Slack above kFeed, because the last batch of a block can overshoot it.
                adbs.reserve(kFeed + (std::size_t{64} << 10));
                writer.Begin(adbs);
                state = State::Rows;
                return;
            }
            case State::Rows: {
                // Rows until a block's worth is ready (or the end), so that every call gives text.
                bool more = true;
                // `more` stays true when the loop stops on a full buffer: e.g. 1.2 MiB buffered
                // after a batch ends the loop and hands the block to zlib.
                while (adbs.size() < kFeed && (more = rows.Next(batch)))
                    writer.Write(batch, adbs);
                // The stream's end goes into the same buffer, so it is compressed with the last
                // rows.
                if (!more) {
                    writer.End(adbs);
                    // Swapping with an empty vector releases the batch's memory.
                    std::vector<Row>().swap(batch);
                }
                z->Write(adbs);
                adbs.clear();
                if (!more) {
                    // Finishing z before b64 flushes the last compressed bytes ahead of the base64
                    // padding.
                    z->Finish();
                    z.reset();
                    b64->Finish();
                    MemberClose(out, b64->TextLength());
                    b64.reset();
                    std::string().swap(adbs);
                    out += kListClose;
                    out += "]}";
                    state = State::Done;
                }
                return;
            }
            case State::Done:
                return;
        }
    }
};

ResultBodyStream::ResultBodyStream(std::string listName, Dataset table, RowBatches& rows,
                                   const WriteOptions& options, bool fitStringSizes)
    : impl_(std::make_unique<Impl>(std::move(listName), std::move(table), rows, options, fitStringSizes)) {}

ResultBodyStream::~ResultBodyStream() = default;

// Known once the first Next has run the Start step.
std::uint64_t ResultBodyStream::Rows() const {
    return impl_->writer.MeasuredRows();
}

// Like Rows, filled in by the measuring during the Start step.
std::vector<std::string> ResultBodyStream::ExpectedDictionary() const {
    return impl_->writer.ExpectedDictionary();
}

// Copies pending text, producing more as needed; it returns 0 only at the end or for cap 0. E.g.
// with 250 bytes pending and cap 100, calls return 100, 100, 50, and then the next one produces
// more.
std::size_t ResultBodyStream::Next(char* buf, std::size_t cap) {
    Impl& m = *impl_;
    if (cap == 0)
        return 0;
    // Loops because a step may add no text, for instance when zlib keeps its input buffered.
    while (m.outAt == m.out.size()) {
        m.out.clear();
        m.outAt = 0;
        if (m.state == Impl::State::Done) {
            std::string().swap(m.out);
            return 0;
        }
        m.Produce();
    }
    const std::size_t n = std::min(cap, m.out.size() - m.outAt);
    // Copies bytes without a terminating NUL.
    m.out.copy(buf, n, m.outAt);  // bytes of the body, not a C string
    m.outAt += n;
    m.produced += n;
    return n;
}

// Total bytes handed out by Next so far.
std::uint64_t ResultBodyStream::Produced() const {
    return impl_->produced;
}

// Joins names with commas; SplitDictionary gives back the same names as long as none of them
// contains a comma.
std::string JoinDictionary(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty())
            out += ',';
        out += name;
    }
    return out;
}

// Empty text gives no names; "a,,b" gives "a", "" and "b", and a trailing comma gives an empty
// last name.
std::vector<std::string> SplitDictionary(std::string_view text) {
    std::vector<std::string> names;
    if (text.empty())
        return names;
    for (;;) {
        const std::size_t comma = text.find(',');
        names.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos)
            return names;
        text.remove_prefix(comma + 1);
    }
}

// Wraps the list in the server's answer shape, {"result":[list]}.
std::string WriteResultBody(const std::vector<NamedDataset>& sets, const WriteOptions& options) {
    std::string out = R"({"result":[)";
    WriteMarshalledInto(out, sets, options);
    out += "]}";
    return out;
}

}  // namespace kqz::codec

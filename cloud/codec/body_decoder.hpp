#pragma once

// Decoding a method's answer body while it arrives, without ever holding the
// body, its base64 text or its table whole.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/codec/adbs.hpp"
#include "cloud/codec/zlib.hpp"

namespace kqz::codec {

// Takes a response body {"result":[<dataset list>]} in pieces as they come
// off the network and hands the rows of its single dataset to a visitor.
//
// While the body arrives, every long JSON string is base64-decoded and
// inflated on the fly (which checks it and finds the FireDAC stream's name
// dictionary, at its end); its zlib bytes are kept in memory up to 8 MB and
// beyond that in an unnamed temporary file. Finish then decodes the stream
// from those bytes, inflating on a second thread, so any stream a FireDAC
// server may write decodes, wherever its dictionary is. Memory stays at a few
// MB whatever the answer's size; the temporary file holds the compressed
// bytes (about a tenth of the table).
class StreamingBodyDecoder {
  public:
    // `tempDir`: where a big answer's compressed bytes go (empty: the
    // system's temporary folder). `limit`: the ceiling of an inflated stream.
    explicit StreamingBodyDecoder(std::string tempDir = {}, std::uint64_t limit = kDefaultInflateLimit);
    ~StreamingBodyDecoder();
    StreamingBodyDecoder(const StreamingBodyDecoder&) = delete;
    StreamingBodyDecoder& operator=(const StreamingBodyDecoder&) = delete;

    // The next piece of the body. Throws CodecError on a body that cannot be
    // an answer (broken JSON string structure) or on a failing temporary file.
    void Feed(std::string_view piece);

    // Before the first Feed: decodes the rows while the body arrives and
    // hands them to `visitor` from within Feed (OnTable, OnRow per row). The
    // stream's name dictionary follows its rows, so they are decoded against
    // `expectedDictionary`, the one the caller expects the stream to end with
    // (a server may announce it); FinishEarly checks it against the real one.
    // The stream is then inflated and its rows decoded on a thread of their
    // own, a few MB ahead at most; Feed only decodes the base64 and keeps the
    // compressed bytes.
    // What `visitor` throws stops the decoding and leaves Feed or FinishEarly.
    void DecodeWhileArriving(std::vector<std::string> expectedDictionary, AdbsVisitor& visitor);

    // Once the whole body was fed, after DecodeWhileArriving: hands over the
    // rows still pending and checks them. True, after the visitor's OnEnd,
    // when the answer is a single dataset whose stream decoded to its end
    // and whose own dictionary holds every name the decoding used where it
    // was expected: the rows were exactly the stream's. False otherwise (an
    // error answer, another dictionary, a broken stream): the rows handed
    // over may be wrong or incomplete, and Finish decodes the kept bytes.
    bool FinishEarly();

    // Once the whole body was fed: hands the rows of the list's single
    // dataset to `visitor` (OnTable, OnRow per row, OnEnd). Throws CodecError
    // when the body is not an answer, carries an error, holds a null list or
    // a list of other than one dataset, or when the dataset does not decode;
    // rows handed over before such an error stay handed over. After
    // DecodeWhileArriving, the early decoding is first brought to its end
    // without handing over any more of its rows.
    void Finish(AdbsVisitor& visitor);

    // Bytes of body fed so far.
    std::uint64_t BodyBytes() const;
    // Bytes of compressed stream kept so far (memory or temporary file).
    std::uint64_t SpooledBytes() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kqz::codec

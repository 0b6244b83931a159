#pragma once

// Inflating a dataset's zlib stream as its pieces arrive (internal to the
// codec).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/codec/adbs_reader.hpp"

struct inflate_state;

namespace kqz::codec::detail {

// One zlib stream inflated as its pieces come and checked (header, Adler-32,
// nothing after its end, the ceiling), keeping what decoding it again needs:
// the FireDAC header, the name dictionary at its end, and its length.
class StreamInflater {
  public:
    explicit StreamInflater(std::uint64_t limit);
    ~StreamInflater();
    StreamInflater(const StreamInflater&) = delete;
    StreamInflater& operator=(const StreamInflater&) = delete;

    // Inflates from `in` into `out`, up to `max` bytes, and drops from `in`
    // what it used. Returns the bytes made: fewer than `max` only when `in`
    // is used up or the stream ended. Throws CodecError on a bad stream.
    std::size_t Inflate(std::string_view& in, char* out, std::size_t max);

    // No more input: throws CodecError when the stream has not ended.
    void End() const;

    bool Ended() const { return ended_; }

    AdbsHeader Header() const;

    // The stream's own name dictionary (once it ended).
    std::vector<std::string> RealDictionary() const;

  private:
    void Keep(const char* p, std::size_t n);

    std::uint64_t limit_;
    std::unique_ptr<inflate_state> st_;
    bool ended_ = false;
    std::uint64_t total_ = 0;
    std::string head_;
    std::optional<AdbsHeader> header_;
    std::string dictionary_;
};

}  // namespace kqz::codec::detail

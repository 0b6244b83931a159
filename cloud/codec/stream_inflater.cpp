/*
 * Feeds a zlib stream through ISA-L's igzip piece by piece. Through Keep, it records from the
 * inflated bytes the running length, the first kAdbsHeaderSize bytes, and everything from the
 * header's dictionary offset on. Inflate is called until the stream ends; End then confirms
 * nothing was cut off. Header and RealDictionary parse the kept bytes again against the real
 * length.
 */
#include "cloud/codec/stream_inflater.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>

#include "cloud/codec/adbs_internal.hpp"
#include "cloud/codec/error.hpp"

namespace kqz::codec::detail {
namespace {

constexpr std::uint64_t kMaxDictionary = std::uint64_t{16} << 20;

}  // namespace

StreamInflater::StreamInflater(std::uint64_t limit) : limit_(limit), st_(std::make_unique<inflate_state>()) {
    // ISA-L's igzip: over twice as fast as zlib on these streams (docs/compression.md).
    isal_inflate_init(st_.get());
    // ISAL_ZLIB makes igzip read the zlib wrapper and check the Adler-32 sum, failures the error
    // codes below report.
    st_->crc_flag = ISAL_ZLIB;
}

StreamInflater::~StreamInflater() = default;

std::size_t StreamInflater::Inflate(std::string_view& in, char* out, std::size_t max) {
    if (ended_) {
        if (!in.empty())
            throw CodecError("zlib: bytes a mais depois do fim do fluxo");
        return 0;
    }
    // avail_in and avail_out are 32-bit, so larger spans are taken over several calls; the unused
    // input stays in `in`.
    constexpr std::size_t kMost = std::numeric_limits<std::uint32_t>::max();
    const std::size_t given = std::min(in.size(), kMost);
    max = std::min(max, kMost);
    inflate_state& st = *st_;
    st.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data()));
    st.avail_in = static_cast<std::uint32_t>(given);
    st.next_out = reinterpret_cast<std::uint8_t*>(out);
    st.avail_out = static_cast<std::uint32_t>(max);
    const int rc = isal_inflate(&st);
    if (rc == ISAL_INCORRECT_CHECKSUM)
        throw CodecError("zlib: soma Adler-32 não confere");
    if (rc == ISAL_INVALID_WRAPPER)
        throw CodecError("zlib: cabeçalho zlib inválido");
    if (rc < 0)
        throw CodecError("zlib: dados corrompidos (erro " + std::to_string(rc) + ")");
    const std::size_t used = given - st.avail_in;
    in.remove_prefix(used);
    const std::size_t made = max - st.avail_out;
    // Without this check, a stream that neither consumes input nor produces output would leave the
    // caller's loop spinning forever.
    if (made == 0 && used == 0 && given != 0 && max != 0 && st.block_state != ISAL_BLOCK_FINISH)
        throw CodecError("zlib: fluxo corrompido (sem progresso)");
    Keep(out, made);
    if (st.block_state == ISAL_BLOCK_FINISH) {
        ended_ = true;
        // The inflate state is freed as soon as the stream ends; ended_ keeps later calls from
        // touching it.
        st_.reset();
        if (!in.empty())
            throw CodecError("zlib: bytes a mais depois do fim do fluxo");
    }
    return made;
}

void StreamInflater::End() const {
    if (!ended_)
        throw CodecError("zlib: fluxo truncado (" + std::to_string(total_) + " bytes descomprimidos)");
}

AdbsHeader StreamInflater::Header() const {
    return ParseAdbsHeader(head_, total_);
}

std::vector<std::string> StreamInflater::RealDictionary() const {
    return ParseAdbsDictionary(dictionary_, Header().dictionaryOffset);
}

void StreamInflater::Keep(const char* p, std::size_t n) {
    if (n == 0)
        return;
    const std::uint64_t at = total_;
    // Written as a subtraction so it cannot overflow, since total_ never exceeds limit_.
    if (n > limit_ - total_)
        throw CodecError("zlib: os dados descomprimidos passam do limite de " + std::to_string(limit_) +
                         " bytes");
    total_ += n;
    const std::string_view piece(p, n);
    if (head_.size() < kAdbsHeaderSize) {
        head_.append(piece.substr(0, kAdbsHeaderSize - head_.size()));
        if (head_.size() == kAdbsHeaderSize)
            header_ = ParseAdbsHeader(head_, std::numeric_limits<std::uint32_t>::max());
    }
    if (header_ && total_ > header_->dictionaryOffset) {
        if (total_ - header_->dictionaryOffset > kMaxDictionary)
            throw CodecError("fluxo FireDAC inválido: dicionário de nomes grande demais");
        // A piece may straddle the offset. With at 100, offset 130 and a 50-byte piece, only the
        // last 20 bytes, from index 30, are kept.
        const std::uint64_t from = std::max<std::uint64_t>(at, header_->dictionaryOffset);
        dictionary_.append(piece.substr(static_cast<std::size_t>(from - at)));
    }
}

}  // namespace kqz::codec::detail

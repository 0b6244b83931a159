/*
 * Keeps a response's bytes in memory while a budget shared with other spools allows, and in a
 * temporary file beyond it, and reads them back by offset. Once one append does not fit,
 * everything held so far moves to the file and every later append goes there too, so the bytes are
 * always in one place.
 */
#include "cloud/codec/spool.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "cloud/codec/error.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/paths.hpp"

namespace kqz::codec::detail {

Spool::Spool(std::string dir, std::size_t& budget) : dir_(std::move(dir)), budget_(budget) {}

Spool::~Spool() {
    // Refunds only what is still in memory; bytes in the file were refunded when they moved there.
    budget_ += memory_.size();
}

void Spool::Append(const char* p, std::size_t n) {
    if (!file_.IsOpen() && n <= budget_) {
        memory_.append(p, n);
        budget_ -= n;
        size_ += n;
        return;
    }
    if (!file_.IsOpen()) {
        Open();
        // The budget is refunded only after this write succeeds. A failing Open or Write therefore
        // leaves the bytes and their charge in memory, for the destructor to refund.
        Write(memory_.data(), memory_.size());
        budget_ += memory_.size();
        // Swapping with an empty string releases the capacity, which clear() would keep.
        std::string().swap(memory_);
    }
    Write(p, n);
    size_ += n;
}

std::size_t Spool::Read(std::uint64_t at, std::string& out, std::size_t max) const {
    if (at >= size_)
        return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, size_ - at));
    if (!file_.IsOpen()) {
        out.append(memory_, static_cast<std::size_t>(at), n);
        return n;
    }
    const std::size_t before = out.size();
    out.resize(before + n);
    if (const std::error_code error = file_.ReadAt(at, out.data() + before, n)) {
        out.resize(before);
        throw CodecError("não consegui ler o arquivo temporário da resposta (" + platform::Reason(error) +
                         ")");
    }
    return n;
}

void Spool::Open() {
    const std::filesystem::path dir =
        dir_.empty() ? platform::TemporaryFolder() : platform::PathFromUtf8(dir_);
    if (const std::error_code error = file_.Create(dir)) {
        throw CodecError("não consegui criar um arquivo temporário em " + platform::Utf8Of(dir) + " (" +
                         platform::Reason(error) + ")");
    }
}

void Spool::Write(const char* p, std::size_t n) {
    if (const std::error_code error = file_.Append(p, n)) {
        throw CodecError("não consegui gravar o arquivo temporário da resposta (" + platform::Reason(error) +
                         ")");
    }
}

}  // namespace kqz::codec::detail

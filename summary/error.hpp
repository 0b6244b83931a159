#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "common/safe_write.hpp"

namespace kqz::summary {

// A failure of the reader, the report or the report file. The message is in
// Portuguese and names the file, element or document that failed.
class ResumoError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Runs `write` (a WriteFileSafely call) so that its failure reaches the
// caller as the summary's own error, with the same message.
template <typename Write>
void AsSummaryError(Write&& write) {
    try {
        std::forward<Write>(write)();
    } catch (const WriteError& e) {
        throw ResumoError(e.what());
    }
}

}  // namespace kqz::summary

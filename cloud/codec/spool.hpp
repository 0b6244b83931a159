#pragma once

// Where an answer's compressed bytes wait to be decoded again (internal to
// the codec): in memory while a budget lasts, then in a scratch file.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/platform/temporary_file.hpp"

namespace kqz::codec::detail {

// Bytes appended in order and read back by offset. They stay in memory while
// the `budget` shared by several spools lasts (it is charged as they grow and
// refunded when they move to their file or go away), and go to an unnamed
// temporary file in `dir` (empty: the system's temporary folder) beyond it.
// Failures of the file throw CodecError.
class Spool {
  public:
    Spool(std::string dir, std::size_t& budget);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    void Append(const char* p, std::size_t n);

    // Appends up to `max` bytes from `at` to `out`; returns how many.
    std::size_t Read(std::uint64_t at, std::string& out, std::size_t max) const;

    std::uint64_t Size() const { return size_; }

  private:
    void Open();
    void Write(const char* p, std::size_t n);

    std::string dir_;
    std::size_t& budget_;
    std::string memory_;
    platform::TemporaryFile file_;
    std::uint64_t size_ = 0;
};

}  // namespace kqz::codec::detail

#pragma once

// What an operator's monitoring reads from a running server: requests by
// method and status, bytes sent, request durations as a histogram, and the
// gauges the server samples when asked. Written in the Prometheus text
// format.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace kqz::server {

class Metrics {
  public:
    // Upper bounds of the duration histogram, in seconds.
    static constexpr std::array<double, 12> kBuckets{0.005, 0.01, 0.025, 0.05, 0.1,  0.25,
                                                     0.5,   1.0,  2.5,   5.0,  10.0, 30.0};

    // One answered request.
    void Count(const std::string& method, int status, std::uint64_t bytes, double seconds);

    // Documents answers being written now (counted from their dispatch,
    // waiting for a turn included).
    void DownloadStarted() { ChangeDownloads(+1); }
    void DownloadEnded() { ChangeDownloads(-1); }
    // Waits until exactly `n` documents answers are being written, at most `limit`;
    // false when they are not by then.
    bool AwaitDownloads(std::int64_t n, std::chrono::milliseconds limit) const;

    // The text of GET /metrics; `liveSessions` is sampled by the caller.
    std::string Text(std::size_t liveSessions) const;

  private:
    void ChangeDownloads(std::int64_t by);

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, std::uint64_t> requests_;
    std::array<std::uint64_t, kBuckets.size()> buckets_{};  // not cumulative
    std::uint64_t durations_ = 0;
    double durationSum_ = 0;
    std::uint64_t bytes_ = 0;
    std::int64_t downloads_ = 0;  // guarded by downloadsMutex_
    mutable std::mutex downloadsMutex_;
    mutable std::condition_variable downloadsChanged_;
};

}  // namespace kqz::server

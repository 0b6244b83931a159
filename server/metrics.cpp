/*
 * Keeps the counters behind GET /metrics and renders them as Prometheus text. Count updates the
 * request table, the byte total and the duration histogram under mutex_. The downloads gauge has
 * its own mutex and condition variable, so AwaitDownloads can block on it without holding up
 * Count. Text holds mutex_ for the whole render and takes downloadsMutex_ briefly inside it, the
 * only place where both are held.
 */
#include "server/metrics.hpp"

#include <cstdio>

namespace kqz::server {
namespace {

std::string Number(double v) {
    char text[32];
    // %.6g writes the bucket bounds without trailing zeros: 0.005 prints "0.005" and 1.0 prints
    // "1".
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

}  // namespace

void Metrics::Count(const std::string& method, int status, std::uint64_t bytes, double seconds) {
    std::lock_guard lock(mutex_);
    // Only the verbs the server answers become labels: a client cannot
    // grow the table with made-up methods.
    const bool known = method == "GET" || method == "POST" || method == "PUT" || method == "DELETE";
    // The key is the method, or "other", together with the status. operator[] creates a zero entry
    // the first time a pair is seen.
    ++requests_[{known ? method : std::string("other"), status}];
    bytes_ += bytes;
    ++durations_;
    durationSum_ += seconds;
    // Only the first bucket whose bound is at least `seconds` is incremented: 0.03 s goes into the
    // 0.05 bucket. Beyond 30 s no bucket counts it, and it appears only in durations_, and so
    // under +Inf.
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        if (seconds <= kBuckets[i]) {
            ++buckets_[i];
            break;
        }
    }
}

void Metrics::ChangeDownloads(std::int64_t by) {
    {
        std::lock_guard lock(downloadsMutex_);
        downloads_ += by;
    }
    // The lock is released before notifying, so the woken waiters do not have to block on it
    // again.
    downloadsChanged_.notify_all();
}

bool Metrics::AwaitDownloads(std::int64_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(downloadsMutex_);
    // The predicate is checked under the lock. The result is true as soon as downloads_ equals `n`
    // before the limit, including when it already does at the call.
    return downloadsChanged_.wait_for(lock, limit, [&] { return downloads_ == n; });
}

std::string Metrics::Text(std::size_t liveSessions) const {
    std::lock_guard lock(mutex_);
    std::string out;
    out += "# HELP kqz_http_requests_total Requests answered, by HTTP method and status.\n";
    out += "# TYPE kqz_http_requests_total counter\n";
    for (const auto& [key, n] : requests_) {
        out += "kqz_http_requests_total{method=\"" + key.first + "\",status=\"" + std::to_string(key.second) +
               "\"} " + std::to_string(n) + "\n";
    }
    out += "# HELP kqz_http_response_bytes_total Bytes of answer bodies sent.\n";
    out += "# TYPE kqz_http_response_bytes_total counter\n";
    out += "kqz_http_response_bytes_total " + std::to_string(bytes_) + "\n";
    out += "# HELP kqz_http_request_duration_seconds Time from a request's head to the end of its answer.\n";
    out += "# TYPE kqz_http_request_duration_seconds histogram\n";
    // buckets_ holds counts per bucket; they are summed here into Prometheus' cumulative form, so
    // counts 2, 0, 3 print as 2, 2, 5. +Inf is durations_ and so includes requests over 30 s.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        cumulative += buckets_[i];
        out += "kqz_http_request_duration_seconds_bucket{le=\"" + Number(kBuckets[i]) + "\"} " +
               std::to_string(cumulative) + "\n";
    }
    out += "kqz_http_request_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(durations_) + "\n";
    out += "kqz_http_request_duration_seconds_sum " + Number(durationSum_) + "\n";
    out += "kqz_http_request_duration_seconds_count " + std::to_string(durations_) + "\n";
    out += "# HELP kqz_sessions_live Sessions this server holds now.\n";
    out += "# TYPE kqz_sessions_live gauge\n";
    out += "kqz_sessions_live " + std::to_string(liveSessions) + "\n";
    out += "# HELP kqz_downloads_in_progress Documents answers being written now.\n";
    out += "# TYPE kqz_downloads_in_progress gauge\n";
    std::int64_t downloads = 0;
    {
        std::lock_guard downloadsLock(downloadsMutex_);
        downloads = downloads_;
    }
    out += "kqz_downloads_in_progress " + std::to_string(downloads) + "\n";
    return out;
}

}  // namespace kqz::server

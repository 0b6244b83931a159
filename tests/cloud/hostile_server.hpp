#pragma once

// A server that misbehaves on purpose, for the client's limits: a plain TCP
// listener on 127.0.0.1 at a free port whose every connection is handed,
// once the request head is in, to a script that writes what it likes (a head
// and then nothing, a byte now and then, an answer without end) and then
// closes. The script runs on the server's thread, gets the request head, and
// must return when Stopping() says so; the destructor stops it and joins.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace kqz::cloud::test {

class HostileServer {
  public:
    class Peer {
      public:
        explicit Peer(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
        // Sends all of `data` (false once the client is gone or the server stops).
        bool Send(std::string_view data) {
            while (!data.empty()) {
                if (stop_)
                    return false;
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                data.remove_prefix(static_cast<std::size_t>(n));
            }
            return true;
        }
        // Waits `ms`, or less when the server stops or the client closes;
        // true when the whole wait passed with the client still there.
        bool Pause(std::chrono::milliseconds ms) {
            const auto end = std::chrono::steady_clock::now() + ms;
            while (!stop_) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return true;
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50))) > 0) {
                    char c;
                    if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
                        return false;  // the client closed
                    // More request bytes: not read, not our business.
                    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(left.count(), 50)));
                }
            }
            return false;
        }
        bool Stopping() const { return stop_; }

      private:
        int fd_;
        const std::atomic<bool>& stop_;
    };
    using Script = std::function<void(Peer&, const std::string& head)>;

    explicit HostileServer(Script script) : script_(std::move(script)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("hostile server: no loopback port");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~HostileServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    int Port() const { return port_; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    int Connections() const { return connections_; }

  private:
    void Serve() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0)
                continue;
            ++connections_;
            // The request head, up to its blank line (a few KB at most).
            std::string head;
            char buf[4096];
            while (!stop_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                pollfd q{fd, POLLIN, 0};
                if (::poll(&q, 1, 50) <= 0)
                    continue;
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            if (head.find("\r\n\r\n") != std::string::npos) {
                Peer peer(fd, stop_);
                script_(peer, head);
            }
            ::close(fd);
        }
    }

    Script script_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace kqz::cloud::test

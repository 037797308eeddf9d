#pragma once
// A scripted RTSP server on loopback for one client connection: it records
// every request byte for byte and every interleaved frame, and answers each
// request with what the test's handler says (a reply, silence, or closing
// the connection). Written from RFC 2326, not from the client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rtsp_test {

struct RecordedRequest {
  std::string raw;  // head and body as received
  std::string method;
  std::string cseq;
};

struct InterleavedFrame {
  std::uint8_t channel = 0;
  std::vector<std::uint8_t> data;
};

struct Reply {
  std::string bytes;   // sent as they are (may be empty: no answer)
  bool close = false;  // close the connection after sending
};

inline Reply ok(const std::string& cseq, const std::string& extra = "") {
  return {"RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n" + extra + "\r\n"};
}

class FakeRtspServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&, std::size_t index)>;

  explicit FakeRtspServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeRtspServer() { stop(); }

  void stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
      std::lock_guard l(m_);
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/live/test") const {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<RecordedRequest> requests() {
    std::lock_guard l(m_);
    return requests_;
  }
  std::vector<InterleavedFrame> frames() {
    std::lock_guard l(m_);
    return frames_;
  }
  bool wait_for(std::function<bool()> pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool closed_by_peer() const { return peer_closed_.load(); }

 private:
  void serve() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard l(m_);
      conn_ = fd;
    }
    std::string buf;
    char chunk[4096];
    bool open = true;
    while (open) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        peer_closed_ = n == 0;
        break;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
      for (;;) {
        if (!buf.empty() && buf[0] == '$') {
          if (buf.size() < 4) break;
          const std::size_t len = (std::uint8_t(buf[2]) << 8) | std::uint8_t(buf[3]);
          if (buf.size() < 4 + len) break;
          InterleavedFrame f{std::uint8_t(buf[1]), std::vector<std::uint8_t>(buf.begin() + 4, buf.begin() + 4 + long(len))};
          buf.erase(0, 4 + len);
          std::lock_guard l(m_);
          frames_.push_back(std::move(f));
          cv_.notify_all();
          continue;
        }
        const auto end = buf.find("\r\n\r\n");
        if (end == std::string::npos) break;
        const std::string head = buf.substr(0, end + 4);
        std::size_t body = 0;
        if (auto p = head.find("\r\nContent-Length: "); p != std::string::npos) body = std::stoul(head.substr(p + 18));
        if (buf.size() < head.size() + body) break;
        RecordedRequest r;
        r.raw = buf.substr(0, head.size() + body);
        buf.erase(0, head.size() + body);
        r.method = r.raw.substr(0, r.raw.find(' '));
        if (auto p = r.raw.find("\r\nCSeq: "); p != std::string::npos)
          r.cseq = r.raw.substr(p + 8, r.raw.find("\r\n", p + 8) - p - 8);
        std::size_t index;
        {
          std::lock_guard l(m_);
          index = requests_.size();
          requests_.push_back(r);
          cv_.notify_all();
        }
        Reply reply = handler_(r, index);
        if (!reply.bytes.empty()) ::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
        if (reply.close) {
          open = false;
          break;
        }
      }
    }
    std::lock_guard l(m_);
    ::close(fd);
    conn_ = -1;
    cv_.notify_all();
  }

  Handler handler_;
  int listen_fd_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> peer_closed_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::vector<InterleavedFrame> frames_;
};

// Answers every request with 200, a session on ANNOUNCE and SETUP, and a
// transport on SETUP.
inline FakeRtspServer::Handler accepting_server() {
  return [](const RecordedRequest& r, std::size_t) {
    std::string extra;
    if (r.method == "ANNOUNCE" || r.method == "SETUP") extra += "Session: 12345678;timeout=60\r\n";
    if (r.method == "SETUP") {
      const auto p = r.raw.find("interleaved=");
      extra += "Transport: RTP/AVP/TCP;unicast;mode=record;" + r.raw.substr(p, r.raw.find("\r\n", p) - p) + "\r\n";
    }
    return ok(r.cseq, extra);
  };
}

}  // namespace rtsp_test

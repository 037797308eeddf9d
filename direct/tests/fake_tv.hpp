#pragma once
// A TV's side of the Tidelink sender's protocol, on 127.0.0.1, written from
// the wire format: the negotiation endpoint (POST /cast/request) on chosen
// ports with a chosen answer, the video, audio and control channels (control
// also on UDP, same port number), and the command ports of the wake-up.
// Plain blocking sockets on threads of its own; everything received is kept
// with the time it arrived.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace direct_test {

using Clock = std::chrono::steady_clock;

inline int bind_socket(int type, std::uint16_t port, const char* ip = "127.0.0.1") {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (type == SOCK_STREAM) ::listen(fd, 16);
  return fd;
}

inline std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

inline bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Reads exactly n bytes, polling `stop`; false at end of stream or stop.
inline bool read_exact(int fd, std::uint8_t* out, std::size_t n, const std::atomic<bool>& stop) {
  std::size_t got = 0;
  while (got < n) {
    if (stop) return false;
    if (!readable(fd, 50)) continue;
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

inline std::uint64_t be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

struct VideoFrame {
  std::uint64_t pts;
  bool key;
  std::uint32_t seq;
  std::vector<std::uint8_t> payload;
};
struct AudioFrame {
  std::uint8_t type;
  std::uint64_t pts;
  std::uint32_t seq;
  std::vector<std::uint8_t> payload;
  Clock::time_point at;
};
struct Text {
  std::string text;
  bool udp;
  Clock::time_point at;
};

class FakeTv {
 public:
  // What the negotiation answers: an HTTP status and a body.
  struct Answer {
    int status = 200;
    std::string body;
  };
  // `answer` gets the port (and the request body); it may use the channel ports.
  using Answerer = std::function<Answer(std::uint16_t port, const std::string& body)>;

  FakeTv() {
    video_fd_ = bind_socket(SOCK_STREAM, 0);
    audio_fd_ = bind_socket(SOCK_STREAM, 0);
    control_fd_ = bind_socket(SOCK_STREAM, 0);
    control_udp_fd_ = bind_socket(SOCK_DGRAM, local_port(control_fd_));
    threads_.emplace_back([this] { video_loop(); });
    threads_.emplace_back([this] { audio_loop(); });
    threads_.emplace_back([this] { control_loop(); });
    threads_.emplace_back([this] { udp_loop(); });
  }
  ~FakeTv() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (int fd : {video_fd_, audio_fd_, control_fd_, control_udp_fd_})
      if (fd >= 0) ::close(fd);
    for (int fd : http_fds_) ::close(fd);
    for (int fd : command_fds_) ::close(fd);
  }

  std::uint16_t video_port() const { return local_port(video_fd_); }
  std::uint16_t audio_port() const { return local_port(audio_fd_); }
  std::uint16_t control_port() const { return local_port(control_fd_); }

  // The negotiation endpoint on these ports; false when a port cannot be bound.
  bool serve_negotiation(std::vector<std::uint16_t> ports, Answerer answer) {
    answer_ = std::move(answer);
    for (auto p : ports) {
      int fd = bind_socket(SOCK_STREAM, p);
      if (fd < 0) return false;
      http_fds_.push_back(fd);
      threads_.emplace_back([this, fd, p] { http_loop(fd, p); });
    }
    return true;
  }
  // The wake-up's command ports.
  bool serve_commands(std::vector<std::uint16_t> ports) {
    for (auto p : ports) {
      int fd = bind_socket(SOCK_DGRAM, p);
      if (fd < 0) return false;
      command_fds_.push_back(fd);
      threads_.emplace_back([this, fd, p] { command_loop(fd, p); });
    }
    return true;
  }

  std::string accept_body(const std::string& session = "s-1") const {
    return R"({"protocolVersion":1,"status":"accept","sessionId":")" + session + R"(","ports":{"video":)" +
           std::to_string(video_port()) + R"(,"audio":)" + std::to_string(audio_port()) + R"(,"control":)" +
           std::to_string(control_port()) + "}}";
  }

  // A control frame to the sender over TCP, or a datagram to its side socket.
  bool send_control_tcp(const std::string& text) {
    const int fd = control_conn_.load();
    if (fd < 0) return false;
    std::uint8_t head[4] = {std::uint8_t(text.size() >> 24), std::uint8_t(text.size() >> 16),
                            std::uint8_t(text.size() >> 8), std::uint8_t(text.size())};
    std::lock_guard l(write_m_);
    return ::send(fd, head, 4, MSG_NOSIGNAL) == 4 &&
           ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  bool send_control_udp(const std::string& text) {
    sockaddr_in to{};
    {
      std::lock_guard l(m_);
      if (!udp_peer_) return false;
      to = *udp_peer_;
    }
    return ::sendto(control_udp_fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(text.size());
  }
  // Hangs up; the reading thread closes the descriptor when it sees the end.
  void close_control() {
    std::lock_guard l(write_m_);
    const int fd = control_conn_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return pred(*this); });
  }

  // Guarded by m_ (read them inside wait() or through the copies below).
  std::vector<std::pair<std::uint16_t, std::string>> requests;  // port, body
  std::vector<std::pair<std::uint16_t, std::string>> commands;  // port, datagram
  std::vector<VideoFrame> video;
  std::vector<AudioFrame> audio;
  std::vector<Text> control;
  int video_connections = 0, audio_connections = 0, control_connections = 0;
  bool control_eof = false;

  template <class T>
  T copy(T FakeTv::*member) {
    std::lock_guard l(m_);
    return this->*member;
  }

 private:
  void record(const std::function<void()>& f) {
    {
      std::lock_guard l(m_);
      f();
    }
    cv_.notify_all();
  }

  int accept_one(int listen_fd) {
    while (!stop_) {
      if (!readable(listen_fd, 50)) continue;
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return c;
    }
    return -1;
  }

  void http_loop(int fd, std::uint16_t port) {
    while (!stop_) {
      int c = accept_one(fd);
      if (c < 0) return;
      std::string req;
      std::size_t header_end = std::string::npos, need = 0;
      char buf[4096];
      while (!stop_) {
        if (!readable(c, 50)) continue;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        if (header_end == std::string::npos && (header_end = req.find("\r\n\r\n")) != std::string::npos) {
          std::string lower = req.substr(0, header_end);
          for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          auto cl = lower.find("content-length:");
          need = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
        }
        if (header_end != std::string::npos && req.size() >= header_end + 4 + need) break;
      }
      const std::string body = header_end == std::string::npos ? "" : req.substr(header_end + 4);
      record([&] { requests.emplace_back(port, req); });
      Answer a = answer_(port, body);
      const std::string reason = a.status == 200 ? "OK" : a.status == 404 ? "Not Found" : "Error";
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  void command_loop(int fd, std::uint16_t port) {
    char buf[65536];
    while (!stop_) {
      if (!readable(fd, 50)) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) record([&] { commands.emplace_back(port, std::string(buf, static_cast<std::size_t>(n))); });
    }
  }

  void video_loop() {
    while (!stop_) {
      int c = accept_one(video_fd_);
      if (c < 0) return;
      record([&] { ++video_connections; });
      std::uint8_t head[16];
      while (read_exact(c, head, 16, stop_)) {
        VideoFrame f{be(head, 8), (head[12] & 0x80) != 0, static_cast<std::uint32_t>(be(head + 12, 4) & 0x7FFFFFFF), {}};
        const auto len = be(head + 8, 4);
        if (len < 4 || len > (64u << 20)) break;
        f.payload.resize(len - 4);
        if (!f.payload.empty() && !read_exact(c, f.payload.data(), f.payload.size(), stop_)) break;
        record([&] { video.push_back(std::move(f)); });
      }
      ::close(c);
    }
  }

  void audio_loop() {
    while (!stop_) {
      int c = accept_one(audio_fd_);
      if (c < 0) return;
      record([&] { ++audio_connections; });
      std::uint8_t head[17];
      while (read_exact(c, head, 17, stop_)) {
        AudioFrame f{head[0], be(head + 1, 8), static_cast<std::uint32_t>(be(head + 13, 4)), {}, Clock::now()};
        const auto len = be(head + 9, 4);
        if (len < 4 || len > (1u << 20)) break;
        f.payload.resize(len - 4);
        if (!f.payload.empty() && !read_exact(c, f.payload.data(), f.payload.size(), stop_)) break;
        record([&] { audio.push_back(std::move(f)); });
      }
      ::close(c);
    }
  }

  void control_loop() {
    while (!stop_) {
      int c = accept_one(control_fd_);
      if (c < 0) return;
      control_conn_ = c;
      record([&] {
        ++control_connections;
        control_eof = false;
      });
      std::uint8_t head[4];
      while (read_exact(c, head, 4, stop_)) {
        const auto len = be(head, 4);
        if (len > 65535) break;
        std::string text(len, '\0');
        if (len && !read_exact(c, reinterpret_cast<std::uint8_t*>(text.data()), len, stop_)) break;
        record([&] { control.push_back({std::move(text), false, Clock::now()}); });
      }
      {
        std::lock_guard l(write_m_);
        control_conn_ = -1;
      }
      ::close(c);
      record([&] { control_eof = true; });
    }
  }

  void udp_loop() {
    char buf[65536];
    while (!stop_) {
      if (!readable(control_udp_fd_, 50)) continue;
      sockaddr_in from{};
      socklen_t n = sizeof from;
      ssize_t r = ::recvfrom(control_udp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (r < 0) continue;
      record([&] {
        udp_peer_ = from;
        control.push_back({std::string(buf, static_cast<std::size_t>(r)), true, Clock::now()});
      });
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex m_, write_m_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  Answerer answer_;
  std::vector<int> http_fds_, command_fds_;
  int video_fd_ = -1, audio_fd_ = -1, control_fd_ = -1, control_udp_fd_ = -1;
  std::atomic<int> control_conn_{-1};
  std::optional<sockaddr_in> udp_peer_;
};

}  // namespace direct_test

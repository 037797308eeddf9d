#pragma once
// Peers for the client tests, all on 127.0.0.1: Debian's rclone serving a
// temp folder over WebDAV, and a scripted HTTP server for the answers a real
// server will not give on demand (long error bodies, stalls, no length).
#include "tests/support/file_io.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qv_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("client") {}
};

inline void write_file(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}
using test_support::read_file;

// A file of `size` pseudo-random bytes, written in blocks.
inline void write_random_file(const fs::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : block) w = rng();
    const auto n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
    left -= n;
  }
}

inline bool same_files(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 20), by(1 << 20);
  for (;;) {
    x.read(bx.data(), std::streamsize(bx.size()));
    y.read(by.data(), std::streamsize(by.size()));
    if (x.gcount() != y.gcount()) return false;
    if (!std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    if (x.gcount() == 0) return true;
  }
}

inline int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline bool can_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// `rclone serve webdav` over a folder, optionally with Basic credentials.
class Rclone {
 public:
  Rclone(const fs::path& root, const std::string& user = {}, const std::string& pass = {}) {
    const int probe = listen_loopback(port);
    ::close(probe);
    std::vector<std::string> argv = {"rclone", "serve", "webdav", root.string(), "--addr",
                                     "127.0.0.1:" + std::to_string(port), "--config", "/dev/null", "-q"};
    if (!user.empty()) argv.insert(argv.end(), {"--user", user, "--pass", pass});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, "rclone", nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 200 && pid_ > 0 && !can_connect(port); ++i) std::this_thread::sleep_for(50ms);
  }
  ~Rclone() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool up() const { return pid_ > 0 && can_connect(port); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::uint16_t port = 0;

 private:
  pid_t pid_ = -1;
};

// Accepts connections on 127.0.0.1 and hands each one, with the request head
// already read, to the script. Stops (and unblocks scripts) on destruction.
class ScriptServer {
 public:
  struct Conn {
    int fd;
    std::string head;  // request line and headers, up to the blank line
    std::string early_body;
    const std::atomic<bool>* stopping;
    void send(std::string_view data) const {
      while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(std::size_t(n));
      }
    }
    // Sleeps until the time passes or the server stops.
    void hold(std::chrono::milliseconds d) const {
      const auto end = std::chrono::steady_clock::now() + d;
      while (!stopping->load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    }
    // Reads and drops `n` body bytes (less when the peer stops sending).
    std::uint64_t drain(std::uint64_t n) const {
      std::uint64_t got = early_body.size();
      char buf[65536];
      while (got < n && !stopping->load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got += std::uint64_t(r);
      }
      return got;
    }
  };
  using Script = std::function<void(const Conn&)>;

  explicit ScriptServer(Script script) : script_(std::move(script)) {
    fd_ = listen_loopback(port);
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  std::uint16_t port = 0;

 private:
  void loop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] {
        std::string data;
        char buf[4096];
        std::size_t end;
        while ((end = data.find("\r\n\r\n")) == std::string::npos && !stopping_) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 50) <= 0) continue;
          const ssize_t r = ::recv(c, buf, sizeof buf, 0);
          if (r <= 0) break;
          data.append(buf, std::size_t(r));
        }
        if (end != std::string::npos) {
          Conn conn{c, data.substr(0, end + 2), data.substr(end + 4), &stopping_};
          {
            std::lock_guard lock(mutex_);
            heads_.push_back(conn.head);
          }
          script_(conn);
        }
        ::close(c);
      });
    }
  }

  Script script_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

// An answer with a fixed body.
inline std::string response(int status, std::string_view reason, std::string_view body,
                            std::string_view extra_headers = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra_headers) +
         "Connection: close\r\n\r\n" + std::string(body);
}

template <class Awaitable>
auto run_command(boost::asio::any_io_executor ex, Awaitable a) {
  return boost::asio::co_spawn(ex, std::move(a), boost::asio::use_future);
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

}  // namespace qv_test

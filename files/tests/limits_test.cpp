// The WebDAV server under descriptor pressure, as a separate process (its
// own descriptor limit): many idle connections must neither spin the accept
// loop nor lock out the next client for good.
#include "tests/support/file_io.hpp"
#include "tests/support/time_factor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// qv_dav_serve over a temp folder; `shell_prefix` runs before it in sh.
class DavServe {
 public:
  explicit DavServe(const std::string& root, const std::string& shell_prefix = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string cmd = shell_prefix + " exec \"$0\" \"$1\" --threads 2";
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), QV_DAV_SERVE, root.c_str(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (pid_ > 0 && ::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.starts_with("port ")) port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  ~DavServe() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Ends the server as the tests' scripts do and reports how it ended.
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  pid_t pid() const { return pid_; }
  // User and system time the server has used so far.
  std::chrono::milliseconds cpu() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoll(f);
      if (i == 15) stime = std::stoll(f);
    }
    return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
  }
  std::uint16_t port = 0;

 private:
  pid_t pid_ = -1;
};

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status of a GET on a fresh connection; 0 when none came in time.
int get_status(std::uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
  const int fd = connect_loopback(port);
  if (fd < 0) return 0;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[512];
  while (got.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!got.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(got.substr(9, 3));
}

struct Idle {
  std::vector<int> fds;
  void open(std::uint16_t port, int n) {
    for (int i = 0; i < n; ++i)
      if (const int fd = connect_loopback(port); fd >= 0) fds.push_back(fd);
  }
  ~Idle() { close_all(); }
  void close_all() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  // How many the server has closed by now.
  int closed_by_server() const {
    int n = 0;
    for (int fd : fds) {
      char c;
      if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++n;
    }
    return n;
  }
};

TEST(Limits, OutOfDescriptorsTheAcceptLoopWaitsAndRecovers) {
  test_support::TempDir dir("limits");
  std::ofstream(dir.path / "a.txt") << "a";
  DavServe server(dir.path.string());
  ASSERT_NE(server.port, 0);
  // Lowered once it listens: its connection cap still assumes the old limit,
  // so accepting runs into "too many open files" itself.
  const rlimit low{40, 40};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  Idle idle;
  idle.open(server.port, 200);
  ASSERT_EQ(idle.fds.size(), 200u);
  std::this_thread::sleep_for(500ms);
  const auto before = server.cpu();
  std::this_thread::sleep_for(3s);
  const auto used = server.cpu() - before;
  EXPECT_LT(used, 300ms) << "the server spun while out of descriptors";
  // Once the idle ones go, a new client is served. Until the server has
  // drained the closed ones still queued to be accepted, a GET may find no
  // descriptor for the file: it is unavailable then, never "not found".
  idle.close_all();
  std::vector<int> answers;
  const auto until = std::chrono::steady_clock::now() + test_support::scaled(20s);
  while (std::chrono::steady_clock::now() < until) {
    answers.push_back(get_status(server.port, "/a.txt", 10s));
    if (answers.back() == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back(), 200);
  for (const int a : answers) EXPECT_TRUE(a == 200 || a == 503 || a == 0) << "answered " << a;
  EXPECT_EQ(server.stop(), 0);
}

TEST(Limits, AtTheConnectionCapIdleConnectionsMakeRoom) {
  test_support::TempDir dir("limits-cap");
  std::ofstream(dir.path / "a.txt") << "a";
  // A limit of 64 caps the server at 16 connections.
  DavServe server(dir.path.string(), "ulimit -n 64 &&");
  ASSERT_NE(server.port, 0);
  Idle idle;
  idle.open(server.port, 200);
  ASSERT_EQ(idle.fds.size(), 200u);
  std::this_thread::sleep_for(500ms);
  const auto before = server.cpu();
  std::this_thread::sleep_for(3s);
  EXPECT_LT(server.cpu() - before, 300ms);
  // The idle connections are kept only briefly near the cap, so the next
  // client gets in without anyone closing theirs.
  EXPECT_GT(idle.closed_by_server(), 16);
  EXPECT_EQ(get_status(server.port, "/a.txt", 30s), 200);
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace

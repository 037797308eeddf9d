#include "diagnostics/http_target.hpp"
#include "diagnostics/session.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using diagnostics::testing::TempHome;
using namespace std::chrono_literals;

TEST(LanHost, TheHostTable) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.20", true},     {"10.0.0.7", true},        {"127.0.0.1", true},       {"192.169.1.20", false},
      {"11.0.0.7", false},        {"172.16.0.1", true},      {"172.31.255.254", true},  {"172.15.0.1", false},
      {"172.32.0.1", false},      {"169.254.10.10", true},   {"255.255.255.255", true}, {"0.0.0.0", false},
      {"100.64.0.1", false},      {"8.8.8.8", false},        {"[::1]", true},           {"[fd00::5]", true},
      {"[fe80::1]", true},        {"[fc00::]", true},        {"[2001:db8::1]", false},  {"[::ffff:192.168.1.2]", false},
      {"localhost", true},        {"LocalHost", true},       {"tv.local", true},        {"TV.LOCAL", true},
      {".local", true},           {"tv.local.example", false}, {"tv.local.", false},    {"local", false},
      {"localhost.example", false}, {" 10.1.2.3 ", true},    {"10.1.2", false},         {"", false},
  };
  for (const auto& [host, lan] : cases)
    EXPECT_EQ(diagnostics::is_lan_host_key(diagnostics::lan_host_key(host)), lan) << host;
}

// A one-request-at-a-time HTTP listener on loopback that records request lines.
class Recorder {
 public:
  Recorder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) break;
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard lock(mutex_);
          lines_.push_back(head.substr(0, head.find("\r\n")));
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }
  ~Recorder() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int port = 0;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class HttpTarget : public TempHome {};

TEST_F(HttpTarget, LanTargetsSkipTheProxyOthersUseIt) {
  Recorder proxy, target;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port);
  for (auto v : {"no_proxy", "NO_PROXY", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
  ::setenv("http_proxy", proxy_url.c_str(), 1);

  const std::string lan = "http://user:pw@127.0.0.1:" + std::to_string(target.port) + "/direct?x=1";
  auto client = diagnostics::build_http_client_for_target(lan, 5s);
  ASSERT_TRUE(client) << client.error();
  EXPECT_TRUE(client->bypasses_proxy());
  std::atomic<bool> abort{false};
  shell::plugins::http::Request get;
  get.url = "http://127.0.0.1:" + std::to_string(target.port) + "/direct";
  auto r = client->perform(get, abort);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(target.lines(), std::vector<std::string>{"GET /direct HTTP/1.1"});
  EXPECT_TRUE(proxy.lines().empty());
  // The line names the whole target, but never its credentials.
  auto line = logged_with("[Network]");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].message, "[Network][session:" + diagnostics::app_session_id() +
                                 "] Bypassing system proxy for target=http://127.0.0.1:" +
                                 std::to_string(target.port) + "/direct?x=1");

  // A public name goes to the proxy, which answers itself: nothing leaves loopback.
  auto other = diagnostics::build_http_client_for_target("http://feedback.example.test/api", 5s);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->bypasses_proxy());
  get.url = "http://feedback.example.test/api";
  r = other->perform(get, abort);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(proxy.lines(), std::vector<std::string>{"GET http://feedback.example.test/api HTTP/1.1"});
  EXPECT_EQ(logged_with("[Network]").size(), 1u);
  ::unsetenv("http_proxy");
}

TEST_F(HttpTarget, BadTargetsAndIndependentClients) {
  for (const char* bad : {"192.168.1.20/feedback", "", "http://[::1/x"}) {
    auto r = diagnostics::build_http_client_for_target(bad, 1s);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with(std::string("无效的目标地址 ") + bad + ": ")) << r.error();
    EXPECT_GT(r.error().size(), std::string("无效的目标地址 ").size() + std::strlen(bad) + 2) << r.error();
  }
  auto file = diagnostics::build_http_client_for_target("file:///etc/hostname", 1s);
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->bypasses_proxy());
  auto a = diagnostics::build_http_client_for_target("http://10.0.0.7:8080/a", 3s);
  auto b = diagnostics::build_http_client_for_target("http://10.0.0.7:8080/a", 3s);
  ASSERT_TRUE(a && b);
  EXPECT_NE(&*a, &*b);
  EXPECT_EQ(a->timeout(), 3s);
  EXPECT_EQ(diagnostics::redact_userinfo("https://u:p@h.example/x@y"), "https://h.example/x@y");
  EXPECT_EQ(diagnostics::status_text(502), "502 Bad Gateway");
}

}  // namespace

// Inside netlab only: the advertised service on this host ("desk") with our
// mDNS responder, seen from the peer host by python3-zeroconf and curl.
#include "discovery/advertised_service.hpp"
#include "discovery/mdns_responder.hpp"
#include "discovery/tests/advertised_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace tessaly_service {
namespace {

using namespace testing;
using ::testing::HasSubstr;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A program run by argv, its stdout collected line by line; closing its
// stdin ends it.
class Program {
 public:
  explicit Program(std::vector<std::string> argv) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      FILE* f = ::fdopen(fd, "r");
      char* line = nullptr;
      size_t cap = 0;
      ssize_t n;
      while ((n = ::getline(&line, &cap, f)) > 0) {
        std::lock_guard l(m_);
        lines_.emplace_back(line, n && line[n - 1] == '\n' ? n - 1 : n);
        cv_.notify_all();
      }
      std::free(line);
      std::fclose(f);
    });
  }
  ~Program() {
    if (stdin_ >= 0) ::close(stdin_);
    int status = 0;
    for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    reader_.join();
  }
  // Waits for the next line (after `from`) that starts with `prefix`; its index, or -1.
  int wait_line(const std::string& prefix, std::size_t from = 0,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock l(m_);
    int found = -1;
    cv_.wait_for(l, limit, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].rfind(prefix, 0) == 0) {
          found = static_cast<int>(i);
          return true;
        }
      return false;
    });
    return found;
  }
  std::string line(int i) {
    std::lock_guard l(m_);
    return lines_.at(static_cast<std::size_t>(i));
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// curl on the peer host; the body, or nothing when the connection failed.
std::optional<std::string> curl_from_peer(const std::string& url) {
  const std::string cmd = "ip netns exec '" + env("NETLAB_PEER_NS") + "' curl -s --max-time 5 '" + url + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = ::pclose(p);
  if (rc != 0) return std::nullopt;
  return out;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(AdvertisedLab, PeerFindsReadsAndLosesTheService) {
  if (env("NETLAB_PEER_NS").empty()) GTEST_SKIP() << "needs netlab run";
  const std::string self = env("NETLAB_SELF_IP"), peer_ip = env("NETLAB_PEER_IP");
  ::unsetenv("BUILD_CHANNEL");

  LogCapture log;
  Runtime rt;
  auto state = std::make_shared<TessalyServiceState>();
  state->hooks.registrar = [self] {
    return std::make_shared<discovery::mdns::MdnsRegistrar>(discovery::mdns::ResponderOptions{.interface_address = self});
  };
  state->hooks.reannounce_period = std::chrono::seconds(2);

  Program watcher({"ip", "netns", "exec", env("NETLAB_PEER_NS"), "/usr/bin/python3",
                   env("QV_SOURCE_DIR") + "/discovery/tests/mdns_peer.py", "watch", "_vumbra._udp.local.", peer_ip});
  ASSERT_GE(watcher.wait_line("WATCHING"), 0);

  ASSERT_TRUE(rt.run(start_service(state, rt.executor(), {})));
  std::uint16_t port;
  {
    std::lock_guard l(state->http_port_mutex);
    port = state->http_port.value();
  }
  const std::string label = sanitize_label(local_host_name());
  const std::string full = "Quorvane_Service_" + label + "._vumbra._udp.local.";
  const std::string resolved = "RESOLVED " + full + " " + std::to_string(port) + " " + self + " " +
                               R"({"app": "quorvane", "channel": "official", "device_type": "pc", )"
                               R"("pkg": "tv.brellin.tessaly.cast.pc", "platform": "mac"})";
  int at = watcher.wait_line("RESOLVED ");
  ASSERT_GE(at, 0);
  EXPECT_EQ(watcher.line(at), resolved);

  // The manifest over the LAN; the second request inside 5 s is not logged.
  const auto want = manifest_document(local_host_name(), state->hooks.version, {}).dump();
  for (int i = 0; i < 2; ++i) {
    auto body = curl_from_peer("http://" + self + ":" + std::to_string(port) + "/manifest");
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, want);
  }
  EXPECT_EQ(log.count("[TessalyService] GET /manifest from " + peer_ip + " cast.available=false cast={\"available\":false}"),
            1u);

  // The browser's queries for our type are logged by the responder.
  EXPECT_TRUE(wait_for([&] { return log.count("[mdns] 收到查询 name=_vumbra._udp.local") > 0; }, std::chrono::seconds(20)));
  EXPECT_TRUE(wait_for([&] { return log.count("[TessalyService] 周期性重公告（保持 SRV/A 缓存新鲜）") > 0; },
                       std::chrono::seconds(5)));

  // A refresh withdraws the record and announces it anew; the next one within 15 s is skipped.
  rt.run(refresh_network(*state, false));
  at = watcher.wait_line("REMOVED " + full, static_cast<std::size_t>(at));
  ASSERT_GE(at, 0);
  at = watcher.wait_line("RESOLVED ", static_cast<std::size_t>(at));
  ASSERT_GE(at, 0);
  EXPECT_EQ(watcher.line(at), resolved);
  rt.run(refresh_network(*state, false));
  EXPECT_EQ(log.count("[TessalyService] 距上次 mDNS 刷新不足 15 秒，跳过本次刷新"), 1u);

  // Exit: the goodbye reaches the peer and the manifest is gone.
  stop_service(*state);
  EXPECT_GE(watcher.wait_line("REMOVED " + full, static_cast<std::size_t>(at)), 0);
  EXPECT_TRUE(wait_for([&] { return !curl_from_peer("http://" + self + ":" + std::to_string(port) + "/manifest"); },
                       std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tessaly_service

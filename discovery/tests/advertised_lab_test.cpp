// Inside netlab only: the advertised service on this host ("desk") with our
// mDNS responder, seen from the peer host by python3-zeroconf and curl.
#include "discovery/advertised_service.hpp"
#include "discovery/mdns_responder.hpp"
#include "discovery/tests/advertised_fixture.hpp"
#include "tests/support/peer_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace tessaly_service {
namespace {

using namespace testing;
using ::testing::HasSubstr;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// curl on the peer host; the body, or nothing when the connection failed.
std::optional<std::string> curl_from_peer_args(const std::string& args, const std::string& url) {
  const std::string cmd = "ip netns exec '" + env("NETLAB_PEER_NS") + "' curl -s --max-time 5 " + args + " '" + url + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = ::pclose(p);
  if (rc != 0) return std::nullopt;
  return out;
}
std::optional<std::string> curl_from_peer(const std::string& url) { return curl_from_peer_args("", url); }

// The status curl on the peer host gets with the given Host header.
std::string status_from_peer(const std::string& url, const std::string& host) {
  auto out = curl_from_peer_args("-o /dev/null -w '%{http_code}' -H 'Host: " + host + "'", url);
  return out.value_or("");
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

  test_support::PeerProcess watcher({"/usr/bin/python3", env("QV_SOURCE_DIR") + "/tests/support/mdns_peer.py",
                                     "watch", "_vumbra._udp.local.", peer_ip});
  ASSERT_TRUE(watcher.line_starting("WATCHING"));

  ASSERT_TRUE(rt.run(start_service(state, rt.executor(), {})));
  std::uint16_t port;
  {
    std::lock_guard l(state->http_port_mutex);
    port = state->http_port.value();
  }
  const std::string label = sanitize_label(local_host_name());
  const std::string full = "Quorvane_Service_" + label + "._vumbra._udp.local.";
  const std::string resolved = "RESOLVED " + full + " " + std::to_string(port) + " quorvane-" + label + ".local. " +
                               self + " " +
                               R"({"app": "quorvane", "channel": "official", "device_type": "pc", )"
                               R"("pkg": "tv.brellin.tessaly.cast.pc", "platform": "mac"})";
  EXPECT_EQ(watcher.line_starting("RESOLVED "), resolved);

  // The manifest over the LAN; the second request inside 5 s is not logged.
  const auto want = manifest_document(local_host_name(), state->hooks.version, {}).dump();
  for (int i = 0; i < 2; ++i) {
    auto body = curl_from_peer("http://" + self + ":" + std::to_string(port) + "/manifest");
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, want);
  }
  EXPECT_EQ(log.count("[TessalyService] GET /manifest from " + peer_ip + " cast.available=false cast={\"available\":false}"),
            1u);

  // A page on another name that was made to point here (DNS rebinding) gets
  // no manifest; this machine's names and addresses do.
  const std::string p = ":" + std::to_string(port);
  const std::string url = "http://" + self + p + "/manifest";
  for (const auto& [host, status] : std::vector<std::pair<std::string, std::string>>{
           {"rebind.example", "421"},
           {"rebind.example" + p, "421"},
           {"quorvane-" + label + ".local" + p, "200"},
           {"QUORVANE-" + label + ".LOCAL.", "200"},
           {self + p, "200"},
           {"localhost" + p, "200"}})
    EXPECT_EQ(status_from_peer(url, host), status) << host;

  // The browser's queries for our type are logged by the responder.
  EXPECT_TRUE(wait_for([&] { return log.count("[mdns] 收到查询 name=_vumbra._udp.local") > 0; }, std::chrono::seconds(20)));
  EXPECT_TRUE(wait_for([&] { return log.count("[TessalyService] 周期性重公告（保持 SRV/A 缓存新鲜）") > 0; },
                       std::chrono::seconds(5)));

  // A refresh withdraws the record and announces it anew; the next one within 15 s is skipped.
  rt.run(refresh_network(*state, false));
  ASSERT_TRUE(watcher.line_starting("REMOVED " + full));
  EXPECT_EQ(watcher.line_starting("RESOLVED "), resolved);
  rt.run(refresh_network(*state, false));
  EXPECT_EQ(log.count("[TessalyService] 距上次 mDNS 刷新不足 15 秒，跳过本次刷新"), 1u);

  // Exit: the goodbye reaches the peer and the manifest is gone.
  stop_service(*state);
  EXPECT_TRUE(watcher.line_starting("REMOVED " + full));
  EXPECT_TRUE(wait_for([&] { return !curl_from_peer("http://" + self + ":" + std::to_string(port) + "/manifest"); },
                       std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tessaly_service

// Inside netlab only. Channel connections black-holed on the lab link: one network warning per channel. And our own receiver as the TV:
// the negotiation succeeds and media frames flow on all three channels.
#include "common/json_text.hpp"
#include "direct/native_video.hpp"
#include "direct/negotiation.hpp"
#include "direct/producers.hpp"
#include "direct/services.hpp"
#include "receiver/tests/service_fixture.hpp"
#include "rtsp/streaming_state.hpp"
#include "rtsp/tests/fake_host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace direct {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using receiver::testing::env;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string run_out(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[256];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A silent drop on the lab link: an address of the lab's subnet that no host
// owns, whose frames go to the peer's interface by a fixed neighbour entry.
// The peer discards packets for addresses it does not have, so connections
// to it time out instead of being refused. (This lab's kernel has neither
// netfilter nor traffic-control classifiers for a port rule.)
class BlackHole {
 public:
  BlackHole(const std::string& iface, const std::string& peer) : iface_(iface) {
    address_ = peer.substr(0, peer.rfind('.')) + ".77";
    std::string mac;
    for (const auto& line : split_lines(run_out("ip netns exec '" + env("NETLAB_PEER_NS") +
                                                "' sh -c 'cat /sys/class/net/*/address'")))
      if (line != "00:00:00:00:00:00" && !line.empty()) mac = line;
    ok_ = !mac.empty() &&
          sh("ip neigh replace " + address_ + " lladdr " + mac + " dev " + iface + " nud permanent") == 0;
  }
  ~BlackHole() { sh("ip neigh del " + address_ + " dev " + iface_ + " >/dev/null 2>&1"); }
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }

 private:
  static std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < s.size()) {
      auto end = s.find('\n', start);
      if (end == std::string::npos) end = s.size();
      out.push_back(s.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  std::string iface_, address_;
  bool ok_ = false;
};

TEST(DirectLab, BlackHoledChannelsWarnOncePerChannel) {
  if (env("NETLAB_PEER_NS").empty()) GTEST_SKIP() << "needs netlab run";
  BlackHole hole(env("NETLAB_IFACE"), env("NETLAB_PEER_IP"));
  ASSERT_TRUE(hole.ok());
  const std::string peer = hole.address();
  test_support::LogCapture log;  // outlives the runtime threads that log
  rtsp_test::FakeHost host(2);
  auto stats = TidelinkSessionStats::create("s-lab", true);
  auto abr = AbrState::create(1280, 720, 30, 4000);
  VideoChannelProducer video(peer, 27383);
  AudioChannelProducer audio(peer, 27384);
  ControlChannelProducer control(peer, 27385);
  video.start(abr, stats, host);
  audio.start(stats, host);
  control.start({1280, 720, 30, 4000}, true, abr, stats, host, "s-lab");

  auto warnings = [&](const std::string& channel) {
    std::size_t n = 0;
    for (auto& e : host.events())
      if (e.name == "tidelink-network-warning" && common::plain_json(e.payload)["channel"] == channel) ++n;
    return n;
  };
  // Three 5 s time-outs 500 ms apart (audio starts 1.6 s late), then a fourth.
  const auto end = Clock::now() + 26s;
  while (Clock::now() < end && !(warnings("video") && warnings("audio") && warnings("control")))
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(warnings("video"), 1u);
  EXPECT_EQ(warnings("audio"), 1u);
  EXPECT_EQ(warnings("control"), 1u);
  EXPECT_GE(log.count("tidelink-tcp | Connect to Video port " + peer + ":27383 timed out (attempt 3, consecutive timeouts 4)"), 1u);
  EXPECT_EQ(log.count("tidelink-tcp | Connect to Video port " + peer + ":27383 timed out (attempt 0, consecutive timeouts 1)"), 1u);
  EXPECT_EQ(log.count("tidelink-tcp | Connect to audio port 27384 timed out (attempt 2, consecutive timeouts 3)"), 1u);
  EXPECT_EQ(log.count("tidelink-tcp | Connect to Control port 27385 timed out (attempt 2, consecutive timeouts 3)"), 1u);
  for (auto& e : host.events()) {
    if (e.name != "tidelink-network-warning") continue;
    const auto w = common::plain_json(e.payload);
    EXPECT_EQ(w["session_id"], "s-lab");
    EXPECT_EQ(w["host"], peer);
    EXPECT_EQ(w["error_kind"], "timed_out");
    EXPECT_EQ(w["consecutive_timeouts"], 3);
  }
  std::vector<common::TaskHandle> tasks = control.tasks();
  tasks.push_back(video.task());
  tasks.push_back(audio.task());
  video.stop();
  audio.stop();
  control.stop();
  EXPECT_TRUE(asio::co_spawn(host.executor(), wait_finished(tasks, 2s), asio::use_future).get());
}

class OwnReceiver : public receiver::testing::ServiceFixture {
 protected:
  void SetUp() override {
    if (env("NETLAB_PEER_NS").empty()) GTEST_SKIP() << "needs netlab run";
    ServiceFixture::SetUp();
    self = env("NETLAB_SELF_IP");
    use_address(self);
    rx->hooks.signaling_ports = {27181, 27180};  // the sender asks only these
  }
  template <class T>
  T go(asio::awaitable<T> task) {
    return asio::co_spawn(sender.executor(), std::move(task), asio::use_future).get();
  }
  DirectNegotiationConfig config() {
    DirectNegotiationConfig c;
    c.host = self;
    c.device_name = "Lab Desk";
    c.video_width = 1280;
    c.video_height = 720;
    c.video_fps = 30;
    c.bitrate_kbps = 4000;
    c.enable_audio = true;
    c.audio_codec = "aac";
    return c;
  }
  std::string self;
  rtsp_test::FakeHost sender{2};
};

publisher::native_h264_stream::NativeEncodedFrame frame(bool idr, std::uint64_t n) {
  publisher::native_h264_stream::NativeEncodedFrame f;
  f.pts_ns = n * 33'333'333ull;
  f.access_unit.idr = idr;
  f.access_unit.annex_b = {0, 0, 0, 1, static_cast<std::uint8_t>(idr ? 0x65 : 0x41), 0x88, 0x84,
                           static_cast<std::uint8_t>(n)};
  if (idr) {
    f.access_unit.parameter_sets.push_back({{0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8}, 7});
    f.access_unit.parameter_sets.push_back({{0x68, 0xCE, 0x3C, 0x80}, 8});
  }
  return f;
}

TEST_F(OwnReceiver, NegotiatesAndMediaFlows) {
  ASSERT_TRUE(start());
  ASSERT_EQ(signaling_port(), 27181);
  NegotiationTiming timing;
  const auto result = go(negotiate_direct_streaming(config(), timing));
  ASSERT_TRUE(result.success) << debug_text(result);
  ASSERT_TRUE(result.session_id);
  ASSERT_NE(result.video_port, 0);
  ASSERT_NE(result.control_port, 0);
  ASSERT_TRUE(result.tv_info);
  EXPECT_EQ(result.tv_info->ip, self);

  const auto v = apply_tv_constraints(1280, 720, 30, 4000, result.tv_constraints);
  auto abr = AbrState::create(v.width, v.height, v.fps, v.bitrate_kbps);
  auto stats = TidelinkSessionStats::create(*result.session_id, true);
  ControlChannelProducer control(self, result.control_port);
  control.start({v.width, v.height, v.fps, v.bitrate_kbps}, true, abr, stats, sender, *result.session_id);
  VideoChannelProducer video(self, result.video_port);
  video.start(abr, stats, sender);
  AudioChannelProducer audio(self, result.audio_port);
  audio.start(stats, sender);

  ASSERT_TRUE(receiver::testing::wait_for([&] { return video.frame_tx() && backend; }, 10s));
  std::this_thread::sleep_for(300ms);  // the video connection is up
  auto tx = video.frame_tx();
  for (std::uint64_t n = 0; n < 20; ++n) {
    tx.send(video_packet_from(frame(n % 10 == 0, n)));
    std::this_thread::sleep_for(33ms);
  }
  ASSERT_TRUE(backend->wait([](auto& b) { return b.video_frames >= 15; }, 10s));
  ASSERT_TRUE(backend->wait([](auto& b) { return b.configs >= 1 && b.audio_frames >= 5; }, 10s));
  EXPECT_EQ(log.count("Rejected unauthenticated Tidelink control HELLO"), 0u);
  EXPECT_GE(stats->video_frames_sent.load(), 15u);

  std::vector<common::TaskHandle> tasks = control.tasks();
  tasks.push_back(video.task());
  tasks.push_back(audio.task());
  video.stop();
  audio.stop();
  control.stop();
  EXPECT_TRUE(go(wait_finished(tasks, 2s)));

  // The start command itself: negotiates with our receiver, then the pipeline error.
  nlohmann::json cfg = {{"host", self},     {"device_name", "Lab Desk"}, {"video_width", 1280}, {"video_height", 720},
                        {"video_fps", 30}, {"bitrate_kbps", 4000},      {"enable_audio", true}, {"audio_codec", "AAC"}};
  DirectStart request;  // the rest of the request is optional
  request.config = cfg;
  const auto out = go(start_direct_streaming(sender, *sender.streaming, std::move(request)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kNoPipeline);
}

}  // namespace
}  // namespace direct

// The commands and the three channels against the fake TV on 127.0.0.1:
// negotiation outcomes on 27181/27180, the wake-up on 52358/52359, the
// control channel's HELLO, pings and side channel, the audio channel's
// configuration and silence, the video channel's rules, stop and fit mode.
#include "common/json_text.hpp"
#include "direct/native_video.hpp"
#include "direct/negotiation.hpp"
#include "direct/producers.hpp"
#include "direct/services.hpp"
#include "direct/tests/fake_tv.hpp"
#include "rtsp/streaming_state.hpp"
#include "rtsp/tests/fake_host.hpp"
#include "tests/support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace direct {
namespace {

namespace asio = boost::asio;
using direct_test::Clock;
using direct_test::FakeTv;
using namespace std::chrono_literals;

bool poll_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Tv : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(host.executor(), std::move(task), asio::use_future).get();
  }
  Outcome start(nlohmann::json config) {
    DirectStart request;  // the rest of the request is optional
    request.config = std::move(config);
    return run(start_direct_streaming(host, *host.streaming, std::move(request)));
  }
  nlohmann::json config(bool audio = true) {
    return {{"host", "127.0.0.1"},    {"device_name", "Desk \"1\""}, {"video_width", 1920}, {"video_height", 1080},
            {"video_fps", 30},        {"bitrate_kbps", 8000},        {"enable_audio", audio}, {"audio_codec", "AAC"}};
  }
  static std::string json_of(const Outcome& o) { return o ? o->dump() : "error: " + o.error(); }

  // Declared first, so it outlives the runtime threads that may still log.
  test_support::LogCapture log;
  rtsp_test::FakeHost host{2};
  FakeTv tv;
};

TEST_F(Tv, AcceptedStartEndsWithThePipelineErrorAndLeavesNothingRunning) {
  std::string body_seen;
  ASSERT_TRUE(tv.serve_commands({52358, 52359}));
  ASSERT_TRUE(tv.serve_negotiation({27181, 27180}, [&](std::uint16_t, const std::string& body) {
    body_seen = body;
    return FakeTv::Answer{200, R"({"status":"accept","sessionId":"s-7","ports":{"video":)" +
                                   std::to_string(tv.video_port()) + R"(,"audio":)" + std::to_string(tv.audio_port()) +
                                   R"(,"control":)" + std::to_string(tv.control_port()) +
                                   R"(},"video":{"maxTier":2,"maxBitrateKbps":4000,"targetFps":25}})"};
  }));
  const auto out = start(config());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "macOS 原生 Direct 直投管线尚未实现");

  // The wake-up went to both command ports first (52358, then 52359), then
  // one negotiation.
  ASSERT_TRUE(tv.wait([](auto& t) { return t.commands.size() == 2; }));
  auto cmds = tv.copy(&FakeTv::commands);
  std::sort(cmds.begin(), cmds.end());
  EXPECT_EQ(cmds[0].first, 52358);
  EXPECT_EQ(cmds[1].first, 52359);
  EXPECT_EQ(cmds[0].second, wakeup_datagram("Desk \"1\""));
  const auto lines = log.lines();
  const auto at = [&](const std::string& part) {
    return std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_LT(at("Sending UDP wake-up to 127.0.0.1:52358: {"), at("Sending UDP wake-up to 127.0.0.1:52359: {"));
  EXPECT_LT(at("Sending UDP wake-up to 127.0.0.1:52359: {"), at("tidelink-tcp | Negotiating on "));
  EXPECT_EQ(tv.copy(&FakeTv::requests).size(), 1u);
  EXPECT_NE(body_seen.find(R"("deviceName":"Desk \"1\"")"), std::string::npos);
  EXPECT_NE(body_seen.find(R"("codec":"aac")"), std::string::npos);
  EXPECT_EQ(log.count("tidelink-tcp | Final video params after constraints: 1280x720 @ 25fps, 4000kbps"), 1u);
  EXPECT_EQ(log.count("Direct streaming negotiated successfully: DirectNegotiationResult { success: true"), 1u);
  EXPECT_EQ(log.count("INFO quorvane_desktop::rtsp Stopping direct streaming"), 1u);

  // Nothing keeps connecting after the answer: connection counts stay put
  // and an opened control connection is closed again.
  const int v = tv.copy(&FakeTv::video_connections), c = tv.copy(&FakeTv::control_connections);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(tv.copy(&FakeTv::video_connections), v);
  EXPECT_EQ(tv.copy(&FakeTv::control_connections), c);
  EXPECT_EQ(tv.copy(&FakeTv::audio_connections), 0);  // stopped during its 1.6 s wait
  if (c > 0) {
    EXPECT_TRUE(tv.wait([](auto& t) { return t.control_eof; }, 2s));
  }
  EXPECT_EQ(run(update_direct_fit_mode(*host.streaming, "contain")).error(), "Direct streaming is not running");
}

TEST_F(Tv, NegotiationFailures) {
  struct Case {
    std::vector<std::uint16_t> ports;
    FakeTv::Answer (*answer)(std::uint16_t);
    std::string error;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {{27181, 27180}, [](std::uint16_t) { return FakeTv::Answer{200, R"({"status":"reject","ports":{"video":1,"audio":2,"control":3}})"}; },
       "TV rejected", 1},
      {{27181, 27180}, [](std::uint16_t) { return FakeTv::Answer{200, R"({"status":"Accept"})"}; }, "TV rejected", 1},
      {{27181, 27180}, [](std::uint16_t) { return FakeTv::Answer{200, R"({"status":""})"}; }, "TV rejected", 1},
      {{27181, 27180}, [](std::uint16_t) { return FakeTv::Answer{200, R"({"status":"accept"})"}; },
       "Missing ports in response", 1},
      // 27181 answers 404, 27180 rejects: both are asked.
      {{27181, 27180},
       [](std::uint16_t p) {
         return p == 27181 ? FakeTv::Answer{404, "no"} : FakeTv::Answer{200, R"({"status":"reject"})"};
       },
       "TV rejected", 2},
      // A body that is not a reply: the next port is asked.
      {{27181, 27180},
       [](std::uint16_t p) {
         return p == 27181 ? FakeTv::Answer{200, R"({"status":"accept","status":"accept"})"}
                           : FakeTv::Answer{200, R"({"status":"no"})"};
       },
       "TV rejected", 2},
  };
  for (const auto& c : cases) {
    FakeTv t;
    ASSERT_TRUE(t.serve_negotiation(c.ports, [&](std::uint16_t p, const std::string&) { return c.answer(p); }));
    log.clear();
    const auto out = start(config());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->dump(), R"({"success":false,"video_port":0,"audio_port":0,"control_port":0,"session_id":null,)"
                           R"("error_message":")" + c.error + R"(","tv_constraints":null,"tv_info":null})");
    EXPECT_EQ(t.copy(&FakeTv::requests).size(), c.requests) << c.error;
    EXPECT_EQ(log.count("ERROR quorvane_desktop::rtsp Direct streaming negotiation failed: DirectNegotiationResult"), 1u);
    EXPECT_EQ(log.count("Stopping direct streaming"), 0u);  // a failed start stops nothing
  }
  EXPECT_EQ(log.count("Negotiate http://127.0.0.1:27181/cast/request failed to parse response: "), 1u);
}

TEST_F(Tv, OnlyTheSecondPortAnswers) {
  ASSERT_TRUE(tv.serve_negotiation({27180}, [&](std::uint16_t, const std::string&) {
    return FakeTv::Answer{200, tv.accept_body()};
  }));
  EXPECT_EQ(start(config(false)).error(), "macOS 原生 Direct 直投管线尚未实现");
  EXPECT_EQ(log.count("WARN quorvane_desktop::publisher::direct_tcp_client tidelink-tcp | Negotiate "
                      "http://127.0.0.1:27181/cast/request failed: is_timeout=false is_connect=true err="),
            1u);
  EXPECT_EQ(log.count("tidelink-tcp | Negotiating on http://127.0.0.1:27180/cast/request (attempt 2)"), 1u);
}

TEST_F(Tv, NothingUsableUntilTheDeadline) {
  ASSERT_TRUE(tv.serve_negotiation({27180}, [](std::uint16_t, const std::string&) {
    return FakeTv::Answer{404, ""};
  }));
  // 27181 refuses, 27180 answers 404: then the pass repeats until the deadline.
  const auto t0 = Clock::now();
  const auto out = start(config(false));
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(out);
  const std::string msg = (*out)["error_message"];
  EXPECT_TRUE(msg.starts_with("Negotiation timed out after ")) << msg;
  EXPECT_TRUE(msg.ends_with(" attempts (ports 27181, 27180)")) << msg;
  const auto attempts = std::stoul(msg.substr(std::string("Negotiation timed out after ").size()));
  EXPECT_EQ(log.count("tidelink-tcp | Negotiating on "), attempts);
  EXPECT_GE(attempts, 4u);
  EXPECT_EQ(log.count("WARN quorvane_desktop::publisher::direct_tcp_client tidelink-tcp | Negotiate "
                      "http://127.0.0.1:27180/cast/request returned HTTP 404 Not Found"),
            attempts / 2);
  EXPECT_EQ(log.count("Negotiate http://127.0.0.1:27181/cast/request failed: is_timeout=false is_connect=true err="),
            (attempts + 1) / 2);
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(log.count("Negotiating on http://127.0.0.1:27180/cast/request (attempt 2)"), 1u);
}

TEST_F(Tv, WakeUpPortsAndRelaunch) {
  ASSERT_TRUE(tv.serve_commands({52358, 52359}));
  EXPECT_EQ(run(relaunch_direct_streaming("127.0.0.1", 52359, "PC")).value(), nullptr);
  ASSERT_TRUE(tv.wait([](auto& t) { return t.commands.size() == 1; }));
  EXPECT_EQ(tv.copy(&FakeTv::commands)[0].first, 52359);
  EXPECT_EQ(run(relaunch_direct_streaming("127.0.0.1", std::nullopt, "PC")).value(), nullptr);
  ASSERT_TRUE(tv.wait([](auto& t) { return t.commands.size() == 3; }));
  EXPECT_EQ(log.count("tidelink-tcp | UDP wake-up sent successfully to 127.0.0.1:52358"), 1u);
  // A name that does not resolve: one warning per port, and no failure.
  run(send_tidelink_wakeup("no-such-host.invalid", 8080, "PC"));
  EXPECT_EQ(log.count("WARN quorvane_desktop::rtsp tidelink-tcp | UDP wake-up failed for no-such-host.invalid:8080: "), 1u);
  EXPECT_EQ(log.count("UDP wake-up failed for no-such-host.invalid:52358: "), 1u);
}

class Channels : public Tv {
 protected:
  StatsHandle stats = TidelinkSessionStats::create("s-1", true);
};

TEST_F(Channels, ControlHelloPingsAndSideChannel) {
  auto abr = AbrState::create(1920, 1080, 30, 8000);
  ControlChannelProducer control("127.0.0.1", tv.control_port());
  control.start({1920, 1080, 30, 8000}, true, abr, stats, host, "s-1");
  EXPECT_EQ(log.count("tidelink-adaptive | ABR 动态升降档功能已被关闭"), 1u);
  ASSERT_TRUE((*abr.controller->lock())->get());
  EXPECT_FALSE((**abr.controller->lock())->enabled);

  ASSERT_TRUE(tv.wait([](auto& t) { return !t.control.empty() && t.control_connections == 1; }));
  // The TV pings at once over TCP: the answer still comes after HELLO, by UDP.
  ASSERT_TRUE(tv.send_control_tcp("PING|t=5|x=1"));
  ASSERT_TRUE(tv.wait([](auto& t) {
    for (auto& m : t.control)
      if (m.text.starts_with("PONG|")) return true;
    return false;
  }));
  ASSERT_TRUE(tv.send_control_udp("PING|t="));
  ASSERT_TRUE(tv.send_control_tcp("ABR_ACTION|type=set_bitrate|bps=2500000"));
  ASSERT_TRUE(tv.send_control_udp("REQUEST_KEYFRAME|"));
  ASSERT_TRUE(tv.wait([](auto& t) {
    int pings = 0;
    for (auto& m : t.control) pings += m.text.starts_with("PING|t=");
    return pings >= 2;
  }, 8s));
  const auto msgs = tv.copy(&FakeTv::control);
  std::vector<std::string> tcp, udp;
  for (auto& m : msgs) (m.udp ? udp : tcp).push_back(m.text);
  ASSERT_FALSE(tcp.empty());
  EXPECT_EQ(tcp[0], "HELLO|role=phone|transport=tcp|video=1920x1080|fps=30|targetFps=30|bitrateKbps=8000|"
                    "maxBitrateKbps=8000|audio=1|audioCodec=aac|playMode=low_latency|sessionId=s-1");
  EXPECT_EQ(udp[0], "UDP_BIND");
  bool pong_tcp = false, pong5 = false, pong_empty = false;
  for (auto& t : tcp) pong_tcp = pong_tcp || t.starts_with("PONG");
  for (auto& u : udp) {
    pong5 = pong5 || u.starts_with("PONG|t=5|x=1|pt=");
    pong_empty = pong_empty || u.starts_with("PONG|t=|pt=");
  }
  EXPECT_FALSE(pong_tcp);
  EXPECT_TRUE(pong5);
  EXPECT_TRUE(pong_empty);
  EXPECT_NE(std::find(tcp.begin(), tcp.end(),
                      "VIDEO_CONFIG|width=1920|height=1080|fps=30|targetFps=30|bitrateKbps=2500|maxBitrateKbps=2500|"
                      "playMode=low_latency"),
            tcp.end());
  EXPECT_NE(std::find(tcp.begin(), tcp.end(), "AUDIO_READY|codec=aac|sampleRate=48000|channels=2"), tcp.end());
  EXPECT_TRUE(abr.keyframe_requested->load());
  // AUDIO_READY about 1.5 s after the connection, the pings 2 s apart.
  Clock::time_point hello_at{}, ready_at{};
  std::vector<Clock::time_point> pings;
  for (auto& m : msgs) {
    if (m.text.starts_with("HELLO|")) hello_at = m.at;
    if (m.text.starts_with("AUDIO_READY")) ready_at = m.at;
    if (m.text.starts_with("PING|t=") && !m.udp) pings.push_back(m.at);
  }
  EXPECT_GE(ready_at - hello_at, 1400ms);
  EXPECT_LE(ready_at - hello_at, 2100ms);
  ASSERT_GE(pings.size(), 2u);
  EXPECT_GE(pings[1] - pings[0], 1900ms);
  EXPECT_LE(pings[1] - pings[0], 2500ms);
  // UDP_BIND keeps coming while the TV sends no datagram; ours above count.
  const auto tasks = control.tasks();
  EXPECT_EQ(tasks.size(), 3u);  // the control task and its two readers
  control.stop();
  EXPECT_TRUE(run(wait_finished(tasks, 2s)));
  EXPECT_TRUE(tv.wait([](auto& t) { return t.control_eof; }, 2s));
}

TEST_F(Channels, ControlWithoutAudioAndPeerClose) {
  auto abr = AbrState::create(1280, 720, 30, 4000);
  ControlChannelProducer control("127.0.0.1", tv.control_port());
  control.start({1280, 720, 30, 4000}, false, abr, stats, host);
  ASSERT_TRUE(tv.wait([](auto& t) { return !t.control.empty(); }));
  ASSERT_TRUE(tv.wait([](auto& t) {
    for (auto& m : t.control)
      if (m.text.starts_with("PING|t=")) return true;
    return false;
  }, 4s));
  for (auto& m : tv.copy(&FakeTv::control)) {
    EXPECT_FALSE(m.text.starts_with("AUDIO_READY"));
    if (m.text.starts_with("HELLO")) {
      EXPECT_EQ(m.text, "HELLO|role=phone|transport=tcp|video=1280x720|fps=30|targetFps=30|bitrateKbps=4000|"
                        "maxBitrateKbps=4000|audio=0|audioCodec=aac|playMode=low_latency");
    }
  }
  // The TV hangs up: the next write fails and the task shuts down by itself.
  tv.close_control();
  const auto tasks = control.tasks();
  EXPECT_TRUE(run(wait_finished({tasks[0]}, 6s)));
  EXPECT_TRUE(control.running());  // nobody cleared the switch
  control.stop();
  EXPECT_TRUE(run(wait_finished(tasks, 2s)));
  // Once the tasks are gone the session's cells go with the last holder
  // (the controller's delegate does not hold its own cell).
  std::weak_ptr<void> cells = abr.controller;
  abr = {};
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(cells.expired());
}

TEST_F(Channels, AudioConfigurationThenSilence) {
  AudioChannelProducer audio("127.0.0.1", tv.audio_port());
  // The channel connects no sooner than its delay after the start.
  const auto connects_after = std::chrono::steady_clock::now() + g_channel_timings.audio_delay;
  audio.start(stats, host);
  // Queued before the connection: sent right after the configuration frame.
  audio.frame_tx().send(AudioPacket{{0xAA, 0xBB}, 1000, false});
  ASSERT_TRUE(tv.wait([](auto& t) { return t.audio.size() >= 8; }, 5s));
  const auto frames = tv.copy(&FakeTv::audio);
  EXPECT_EQ(frames[0].type, 3);
  EXPECT_EQ(frames[0].pts, 0u);
  EXPECT_EQ(frames[0].seq, 0u);
  EXPECT_EQ(frames[0].payload, (std::vector<std::uint8_t>{0x11, 0x90}));
  EXPECT_EQ(frames[1].type, 1);
  EXPECT_EQ(frames[1].pts, 1000u);
  EXPECT_EQ(frames[1].seq, 1u);
  const std::vector<std::uint8_t> silent = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C, 0x00, 0x00, 0x00};
  for (std::size_t i = 2; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].payload, silent);
    EXPECT_EQ(frames[i].seq, i);
    EXPECT_EQ(frames[i].pts, 1000u + 21'333u * (i - 1));
  }
  // Silence keeps the clock of the sound: the k-th silent frame is due 100 ms
  // after the last sound left plus k steps, never sooner (the sound left once
  // connected, and before it arrived); a late pass catches up rather than
  // drifting behind, so only a generous bound holds on a busy machine.
  const auto after = [](auto from, std::size_t k) {
    return from + 100ms + std::chrono::duration_cast<std::chrono::nanoseconds>(21.333ms * static_cast<double>(k));
  };
  for (std::size_t i = 2; i < frames.size(); ++i)
    EXPECT_GE(frames[i].at, after(connects_after, i - 2)) << "silent frame " << i - 2;
  EXPECT_LE(frames.back().at, after(frames[1].at, frames.size() - 3) + test_support::scaled(std::chrono::milliseconds(500)));
  EXPECT_EQ(stats->audio_bytes_sent.load(), stats->bytes_sent.load());
  EXPECT_TRUE(poll_until([&] { return stats->audio_bytes_sent.load() >= 19u + 19u + 26u * (frames.size() - 2); }));
  const auto task = audio.task();
  audio.stop();
  EXPECT_TRUE(run(wait_finished({task}, 2s)));
  EXPECT_FALSE(audio.frame_tx());
}

// A test source of the native stream's frames: an IDR picture with its
// parameter sets kept out of band, then P pictures.
publisher::native_h264_stream::NativeEncodedFrame native_frame(bool idr, std::size_t size, std::uint64_t n) {
  publisher::native_h264_stream::NativeEncodedFrame f;
  f.pts_ns = 1'000'000'000ull + n * 33'333'333ull;
  f.sequence = n;
  f.access_unit.idr = idr;
  f.access_unit.annex_b = {0, 0, 0, 1, static_cast<std::uint8_t>(idr ? 0x65 : 0x41)};
  f.access_unit.annex_b.resize(size, static_cast<std::uint8_t>(n));
  if (idr) {
    f.access_unit.parameter_sets.push_back({{0x67, 0x42, 0xC0, 0x1F}, 7});
    f.access_unit.parameter_sets.push_back({{0x68, 0xCE, 0x3C, 0x80}, 8});
  }
  return f;
}

TEST_F(Channels, VideoWaitsForAKeyFrameAndDropsWhatIsLate) {
  auto abr = AbrState::create(1920, 1080, 30, 800);  // below 1000 kbps: 1 Mbit/s, key frames up to 375,000 bytes
  VideoChannelProducer video("127.0.0.1", tv.video_port());
  video.start(abr, stats, host);
  ASSERT_TRUE(tv.wait([](auto& t) { return t.video_connections == 1; }));
  std::this_thread::sleep_for(100ms);
  auto tx = video.frame_tx();
  tx.send(video_packet_from(native_frame(false, 50, 0)));  // before any key frame: dropped silently
  tx.send(video_packet_from(native_frame(true, 375'001 - 8 - 2 * 4, 1)));  // one byte over the limit
  // A dropped key frame empties the queue: the next ones go in after it.
  ASSERT_TRUE(poll_until([&] { return stats->keyframe_drops.load() == 1; }));
  tx.send(video_packet_from(native_frame(true, 375'000 - 8 - 2 * 4, 2)));  // exactly the limit
  // Paced at 3 Mbit/s it takes a second: a frame queued behind it would
  // be too old by then, so the next one follows its arrival.
  ASSERT_TRUE(tv.wait([](auto& t) { return t.video.size() == 1; }));
  tx.send(video_packet_from(native_frame(false, 100, 3)));
  ASSERT_TRUE(tv.wait([](auto& t) { return t.video.size() == 2; }));
  auto frames = tv.copy(&FakeTv::video);
  EXPECT_TRUE(frames[0].key);
  EXPECT_EQ(frames[0].seq, 1u);
  EXPECT_EQ(frames[0].payload.size(), 375'000u);
  EXPECT_EQ(frames[0].pts, (1'000'000'000ull + 2 * 33'333'333ull) / 1000);
  // The parameter sets lead the key frame, each after a start code.
  EXPECT_EQ(std::vector<std::uint8_t>(frames[0].payload.begin(), frames[0].payload.begin() + 8),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F}));
  EXPECT_FALSE(frames[1].key);
  EXPECT_EQ(frames[1].seq, 2u);
  EXPECT_EQ(stats->keyframe_drops.load(), 1u);
  EXPECT_EQ(log.count("Dropping OVERSIZED I-frame (seq=1, size=375001 bytes, max_allowed=375000 bytes for 1000000bps)"),
            1u);
  EXPECT_TRUE(abr.keyframe_requested->load());

  // A frame that waited 800 ms flushes the queue, key frame or not.
  tx.send(video_packet_from(native_frame(true, 100, 4), Clock::now() - 900ms));
  ASSERT_TRUE(poll_until([&] { return stats->bufferbloat_flushes.load() == 1; }));
  EXPECT_EQ(log.count("tidelink-tcp-tx | Sender TCP queue bufferbloat > 800ms detected (seq=3, queued=9"), 1u);
  tx.send(video_packet_from(native_frame(false, 100, 5)));  // after a loss: dropped until a key frame
  tx.send(video_packet_from(native_frame(true, 100, 6)));
  ASSERT_TRUE(tv.wait([](auto& t) { return t.video.size() == 3; }));
  EXPECT_EQ(stats->bufferbloat_flushes.load(), 1u);
  EXPECT_EQ(stats->keyframe_drops.load(), 1u);
  frames = tv.copy(&FakeTv::video);
  EXPECT_EQ(frames[2].seq, 3u);
  EXPECT_EQ(frames[2].pts, (1'000'000'000ull + 6 * 33'333'333ull) / 1000);
  // The sender counts a frame once its write has completed, which can be just
  // after the TV has read it.
  EXPECT_TRUE(poll_until([&] { return stats->video_frames_sent.load() == 3u; }));
  EXPECT_EQ(stats->video_frames_sent.load(), 3u);
  EXPECT_EQ(stats->bytes_sent.load(), 375'000u + 100 + 116 + 3 * 16);

  const auto task = video.task();
  video.stop();
  EXPECT_TRUE(run(wait_finished({task}, 2s)));
  EXPECT_FALSE(video.running());
  EXPECT_TRUE(video.abr());  // kept from the start
}

TEST_F(Channels, VideoStartTwiceAndReleaseWithoutStop) {
  common::TaskHandle task;
  {
    VideoChannelProducer video("127.0.0.1", tv.video_port());
    video.start(std::nullopt, stats, host);
    ASSERT_TRUE(tv.wait([](auto& t) { return t.video_connections == 1; }));
    task = video.task();
    const auto tx = video.frame_tx();
    video.start(std::nullopt, stats, host);  // running already: nothing changes
    EXPECT_TRUE(video.frame_tx().same_channel(tx));
  }
  // Released without stop: its queue closed, so the connected task ends, silently.
  EXPECT_TRUE(run(wait_finished({task}, 2s)));
  EXPECT_EQ(log.count("tidelink-tcp | Video loop ended"), 0u);
  EXPECT_EQ(log.count("tidelink-tcp | Connecting to Video port: 127.0.0.1:"), 1u);
}

TEST_F(Tv, StopAndFitModeWithFilledSlots) {
  struct Pipeline : DirectMediaPipeline {
    std::expected<void, std::string> stop() override {
      stops->fetch_add(1);
      return std::unexpected(std::string("ignored"));
    }
    std::expected<void, std::string> set_fit_mode(const std::string& m) override {
      if (m == "bad") return std::unexpected(std::string("Unsupported fit mode: bad"));
      return {};
    }
    std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
  };
  auto pipeline = std::make_shared<Pipeline>();
  auto stops = pipeline->stops;
  auto producer = std::make_shared<VideoChannelProducer>("127.0.0.1", tv.video_port());
  producer->start(std::nullopt, TidelinkSessionStats::create("x", false), host);
  **host.streaming->direct_media_pipeline.lock() = pipeline;
  **host.streaming->direct_video_producer.lock() = producer;
  pipeline.reset();

  EXPECT_EQ(run(update_direct_fit_mode(*host.streaming, "Cover")).value(), nullptr);
  EXPECT_EQ(run(update_direct_fit_mode(*host.streaming, "bad")).error(), "Unsupported fit mode: bad");
  EXPECT_EQ(run(stop_direct_streaming(host, *host.streaming)).value(), nullptr);
  EXPECT_EQ(stops->load(), 1);
  EXPECT_FALSE(producer->running());
  EXPECT_FALSE(**host.streaming->direct_media_pipeline.lock());
  EXPECT_EQ(run(stop_direct_streaming(host, *host.streaming)).value(), nullptr);
  EXPECT_EQ(log.count("Stopping direct streaming"), 2u);

  host.streaming->direct_video_producer.poison();
  EXPECT_EQ(run(stop_direct_streaming(host, *host.streaming)).error(), "poisoned lock: another task failed inside");
  host.streaming->direct_media_pipeline.poison();
  EXPECT_EQ(run(update_direct_fit_mode(*host.streaming, "x")).error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace direct

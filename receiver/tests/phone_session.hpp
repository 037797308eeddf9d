#pragma once
// One phone session as the fake phone plays it, shared by the loopback and
// the lab tests.
#include "receiver/tests/service_fixture.hpp"

#include <gmock/gmock.h>

#include <filesystem>

namespace receiver::testing {

using ::testing::StartsWith;

struct Media {
  std::filesystem::path dir;
  std::string h264, aac;
};

// A short clip made by Debian's ffmpeg: Annex-B H.264 and ADTS AAC.
inline Media make_media() {
  Media m;
  m.dir = std::filesystem::temp_directory_path() / ("qv-receiver-media-" + std::to_string(::getpid()));
  std::filesystem::create_directories(m.dir);
  m.h264 = (m.dir / "clip.h264").string();
  m.aac = (m.dir / "tone.aac").string();
  const auto v = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=30 -t 2 -c:v libx264 -g 15 "
                 "-bf 0 -f h264 '" + m.h264 + "'";
  const auto a = "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=1:sample_rate=48000 -ac 2 "
                 "-c:a aac -b:a 128k -f adts '" + m.aac + "'";
  EXPECT_EQ(std::system(v.c_str()), 0);
  EXPECT_EQ(std::system(a.c_str()), 0);
  return m;
}

// The phone's whole session against a started receiver; `stranger` checks
// that a host that did not negotiate is refused.
inline void phone_session(ServiceFixture& f, Phone& phone, const Media& media, const std::function<void()>& stranger) {
  const auto port = std::to_string(f.signaling_port());
  auto out = phone.run("negotiate " + f.bind_ip + " " + port);
  const auto reply = line_with(out, "REPLY ");
  ASSERT_THAT(reply, StartsWith("REPLY 200 "));
  const auto doc = nlohmann::json::parse(reply.substr(10));
  EXPECT_EQ(doc["status"], "accept");
  const std::string sid = doc["sessionId"];
  EXPECT_THAT(sid, StartsWith("riftcast_dt_"));
  EXPECT_EQ(doc["tvInfo"]["mac"], "00:00:00:00:00:00");
  EXPECT_EQ(doc["tvInfo"]["ip"], f.bind_ip);
  const auto control_port = doc["ports"]["control"].get<int>();
  // The session task opens the window and plays.
  ASSERT_TRUE(f.backend->wait([](auto& b) { return b.plays == 1; }));
  EXPECT_TRUE(wait_for([&] { return f.window_opens() == 1; }));
  EXPECT_EQ(f.log.count("New session started: " + sid), 1u);

  stranger();

  phone.run("control");
  EXPECT_EQ(phone.next("FRAME "), "FRAME HELLO|role=tv|transport=tcp_multi_port|control=" + std::to_string(control_port));
  phone.run("hello");
  EXPECT_EQ(phone.next("FRAME "), R"(FRAME {"type":"status_request"})");
  phone.run("send PING|x=1|t=77");
  EXPECT_THAT(phone.next("FRAME "), StartsWith("FRAME PONG|t=77|pt="));
  phone.run("udp UDP_BIND");
  phone.run("udp PING|t=5");
  EXPECT_THAT(phone.next("UDP "), StartsWith("UDP PONG|t=5|pt="));
  EXPECT_TRUE(wait_for([&] { return f.log.count("control UDP PING from ") == 1; }));

  // Video and audio reach the backend whole and in order.
  out = phone.run("video " + media.h264 + " 0");
  const auto sent = line_with(out, "VIDEO_SENT ");
  ASSERT_FALSE(sent.empty()) << out.back();
  const auto n = std::stoul(sent.substr(11));
  const auto hash = sent.substr(sent.rfind(' ') + 1);
  EXPECT_GE(n, 55u);
  EXPECT_TRUE(f.backend->wait([&](auto& b) { return b.video_frames == n; }));
  EXPECT_EQ(f.backend->read([](auto& b) { return hex64(b.video_hash); }), hash);
  EXPECT_TRUE(wait_for([&] { return f.status().phase == "connected"; }));
  EXPECT_EQ(f.status().label, "手机已连接 · " + f.bind_ip);
  EXPECT_EQ(f.log.count("[Tidelink Receiver] video frames received: 30 (pts_us=483343, keyframe=false)"), 1u);

  out = phone.run("audio " + media.aac + " 0");
  const auto asent = line_with(out, "AUDIO_SENT ");
  ASSERT_FALSE(asent.empty()) << out.back();
  const auto an = std::stoul(asent.substr(11));
  EXPECT_TRUE(f.backend->wait([&](auto& b) { return b.audio_frames == an && b.configs == 1; }));
  EXPECT_EQ(f.backend->read([](auto& b) { return hex64(b.audio_hash); }), asent.substr(asent.rfind(' ') + 1));
  EXPECT_EQ(f.log.count("[Tidelink Receiver] AAC config received: 2 bytes"), 1u);

  // One length beyond the limit closes that connection.
  out = phone.run("media_raw video 000000000000000000a0000100000000");
  EXPECT_TRUE(has_line(out, "VIDEO_CLOSED"));
  EXPECT_TRUE(wait_for([&] { return f.log.count("Invalid video frame length: 10485761") == 1; }));
  out = phone.run("media_raw audio 01000000000000000000100001");
  EXPECT_TRUE(has_line(out, "AUDIO_CLOSED"));
  EXPECT_TRUE(wait_for([&] { return f.log.count("Invalid audio frame length: 1048577") == 1; }));

  // The first video connection ends: listening again, address only.
  phone.run("close video");
  EXPECT_TRUE(wait_for([&] { return f.status().phase == "listening"; }));
  EXPECT_EQ(f.status().label, "等待手机连接 · " + f.bind_ip);

  // The stop tells the phone remote control is off, then closes its channel.
  f.run(commands::stop_receiver_with_state(f.host, f.rx));
  EXPECT_EQ(phone.next("FRAME "), R"(FRAME {"enabled":false,"type":"control_enable"})");
  EXPECT_EQ(phone.next("CONTROL_CLOSED"), "CONTROL_CLOSED");
}


}  // namespace receiver::testing

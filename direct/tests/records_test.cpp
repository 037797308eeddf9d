// The set-up records: the start's configuration, the request posted to the
// TV, the strict reading of its reply, the result, the clamping to the TV's
// limits and the wake-up datagram.
#include "direct/negotiation.hpp"
#include "direct/services.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

namespace direct {
namespace {

using nlohmann::json;

json config_object() {
  return json::parse(R"({"host":"10.0.0.5","device_name":"Desk","video_width":1920,"video_height":1080,
    "video_fps":60,"bitrate_kbps":8000,"enable_audio":true,"audio_codec":"AAC"})");
}

TEST(Config, ObjectAndArrayForms) {
  auto c = read_direct_negotiation_config(config_object());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->host, "10.0.0.5");
  EXPECT_FALSE(c->device_port);
  EXPECT_EQ(c->video_fps, 60u);

  auto with_nulls = config_object();
  with_nulls["device_port"] = nullptr;
  with_nulls["mode"] = nullptr;
  with_nulls["deviceName"] = "ignored";
  auto n = read_direct_negotiation_config(with_nulls);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->device_port);
  EXPECT_FALSE(n->mode);

  json arr = json::array({"h", nullptr, "d", 1, 2, 3, 4, false, "aac", nullptr, nullptr, "m", nullptr, nullptr, "e"});
  auto a = read_direct_negotiation_config(arr);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->mode, "m");
  EXPECT_EQ(a->encoder, "e");
  EXPECT_FALSE(a->device_port);
}

TEST(Config, Refusals) {
  struct Case {
    std::function<void(json&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](json& j) { j.erase("host"); }, "missing field `host`"},
      {[](json& j) { j.erase("enable_audio"); }, "missing field `enable_audio`"},
      {[](json& j) { j["host"] = 5; }, "invalid type: integer `5`, expected a string"},
      {[](json& j) { j["enable_audio"] = "true"; }, "expected a boolean"},
      {[](json& j) { j["video_fps"] = 29.97; }, "expected u32"},
      {[](json& j) { j["video_width"] = -1; }, "expected u32"},
      {[](json& j) { j["device_port"] = 65536; }, "expected u16"},
      // camelCase keys: "host" reads, "device_name" is missing.
      {[](json& j) {
         j["deviceName"] = j["device_name"];
         j.erase("device_name");
       },
       "missing field `device_name`"},
  };
  for (const auto& c : cases) {
    auto j = config_object();
    c.edit(j);
    auto r = read_direct_negotiation_config(j);
    ASSERT_FALSE(r) << j.dump();
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  json arr14 = json::array();
  for (int i = 0; i < 14; ++i) arr14.push_back(nullptr);
  EXPECT_EQ(read_direct_negotiation_config(arr14).error(),
            "invalid length 14, expected struct DirectNegotiationConfig with 15 elements");
  json arr16 = arr14;
  arr16.push_back(nullptr);
  arr16.push_back(nullptr);
  EXPECT_EQ(read_direct_negotiation_config(arr16).error(), "invalid length 16, expected fewer elements in array");
  EXPECT_FALSE(read_direct_negotiation_config(json("x")));
}

TEST(Request, ExactTextAndEscapes) {
  auto c = read_direct_negotiation_config(config_object());
  c->video_fps = 10;
  EXPECT_EQ(write_negotiate_request(build_negotiate_request(*c)),
            R"({"protocolVersion":1,"deviceName":"Desk","transport":"tcp","video":{"codec":"H264","width":1920,)"
            R"("height":1080,"fps":10,"targetFps":10,"minFps":15,"maxFps":10,"bitrateKbps":8000,"maxBitrateKbps":8000,)"
            R"("bitrateMode":"cbr","preferIntraRefresh":true,"senderControlled":true},"audio":{"enable":true,)"
            R"("codec":"aac","bitrateKbps":128},"control":{"supportBackpressure":true,"supportAdaptiveTargetFps":true,)"
            R"("supportTransportHealthFeedback":true,"playoutMode":"low_latency"}})");
  c->device_name = "a\"b\\c\td\x01/青禾";
  c->enable_audio = false;
  const auto text = write_negotiate_request(build_negotiate_request(*c));
  EXPECT_NE(text.find(R"("deviceName":"a\"b\\c\td\u0001/青禾")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("audio":{"enable":false,"codec":"aac","bitrateKbps":128})"), std::string::npos);
}

TEST(Reply, ReadsWhatATvSends) {
  auto r = read_negotiate_response(
      " \n{\"proto\":{\"version\":1,\"features\":[\"a\"]},\"status\":\"accept\",\"sessionId\":\"abc\",\"ports\":"
      "{\"video\":0,\"audio\":65535,\"control\":27185},\"tvInfo\":{\"sdkInt\":30,\"ip\":null,\"x\":[1]},"
      "\"video\":{},\"rejectReason\":null}\r\n\t");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, "accept");
  EXPECT_EQ(r->ports->video, 0);
  EXPECT_EQ(r->ports->audio, 65535);
  EXPECT_EQ(r->tv_info->sdk_int, 30u);
  EXPECT_FALSE(r->tv_info->ip);
  ASSERT_TRUE(r->video);
  EXPECT_FALSE(r->video->disable_abr);

  auto minimal = read_negotiate_response(R"({"status":"accept"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(judge_reply(*minimal).error_message, "Missing ports in response");
  EXPECT_FALSE(read_negotiate_response(R"({"status":"accept","ports":null})")->ports);
}

TEST(Reply, StrictRefusals) {
  const std::vector<std::string> bad = {
      "",
      "null",
      "[]",
      R"({})",
      R"({"Status":"accept"})",
      R"({"status":null})",
      R"({"status":1})",
      R"({"status":"accept","status":"accept"})",
      R"({"status":"accept","ports":{"video":1,"audio":2}})",
      R"({"status":"accept","ports":{"video":65536,"audio":2,"control":3}})",
      R"({"status":"accept","ports":{"video":-1,"audio":2,"control":3}})",
      R"({"status":"accept","ports":{"video":27184.0,"audio":2,"control":3}})",
      R"({"status":"accept","ports":{"video":2e3,"audio":2,"control":3}})",
      R"({"status":"accept","ports":{"video":"1","audio":2,"control":3}})",
      R"({"status":"accept","ports":5})",
      R"({"status":"accept","tvInfo":{"sdkInt":"30"}})",
      R"({"status":"accept","video":{"disableAbr":1}})",
      R"({"status":"accept","video":{"maxTier":1,"maxTier":1}})",
      R"({"status":"accept"}{"status":"accept"})",
      R"({"status":"accept"} x)",
  };
  for (const auto& b : bad) EXPECT_FALSE(read_negotiate_response(b)) << b;
  const auto missing = read_negotiate_response(R"({"status":"accept","ports":{"video":1,"audio":2}})");
  EXPECT_NE(missing.error().find("control"), std::string::npos) << missing.error();
  // Bounded: a body larger than any TV's answer is refused before parsing.
  EXPECT_FALSE(read_negotiate_response(R"({"status":"accept","x":")" + std::string(kMaxReplyBytes, 'a') + "\"}"));
}

TEST(Result, JudgedAndWritten) {
  NegotiateResponse reject;
  reject.status = "Accept";
  reject.ports = NegotiatePortsResp{1, 2, 3};
  const auto rejected = judge_reply(reject);
  EXPECT_EQ(to_json(rejected).dump(),
            R"({"success":false,"video_port":0,"audio_port":0,"control_port":0,"session_id":null,)"
            R"("error_message":"TV rejected","tv_constraints":null,"tv_info":null})");

  auto ok = read_negotiate_response(R"({"status":"accept","ports":{"video":1,"audio":2,"control":3},)"
                                    R"("video":{"maxTier":2,"bitrateMode":"cbr"},"tvInfo":{"network":"wifi"}})");
  const auto r = judge_reply(*ok);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(to_json(r).dump(),
            R"({"success":true,"video_port":1,"audio_port":2,"control_port":3,"session_id":null,"error_message":null,)"
            R"("tv_constraints":{"target_fps":null,"max_tier":2,"max_bitrate_kbps":null,"bitrate_mode":"cbr",)"
            R"("disable_abr":false},"tv_info":{"sdk_int":null,"version_release":null,"ip":null,"mac":null,)"
            R"("network":"wifi"}})");
  EXPECT_EQ(debug_text(r),
            "DirectNegotiationResult { success: true, video_port: 1, audio_port: 2, control_port: 3, session_id: None, "
            "error_message: None, tv_constraints: Some(TvConstraints { target_fps: None, max_tier: Some(2), "
            "max_bitrate_kbps: None, bitrate_mode: Some(\"cbr\"), disable_abr: false }), tv_info: Some(TvInfo { "
            "sdk_int: None, version_release: None, ip: None, mac: None, network: Some(\"wifi\") }) }");
}

TEST(Constraints, Table) {
  struct Case {
    VideoSettings in;
    std::optional<TvConstraints> c;
    VideoSettings out;
    std::vector<std::string> lines;
  };
  const std::string cap = "tidelink-tcp | TV constraint: max_tier=2, capping to 1280x720";
  auto tier = [](std::uint32_t t) { return TvConstraints{std::nullopt, t, std::nullopt, std::nullopt, false}; };
  const std::vector<Case> cases = {
      {{1920, 1080, 60, 8000}, std::nullopt, {1920, 1080, 60, 8000}, {}},
      {{1920, 1080, 60, 8000}, tier(2), {1280, 720, 60, 8000}, {cap}},
      {{1280, 720, 60, 8000}, tier(2), {1280, 720, 60, 8000}, {}},
      {{720, 1280, 60, 8000}, tier(0), {1280, 720, 60, 8000}, {cap}},
      {{1920, 1080, 60, 8000}, tier(3), {1920, 1080, 60, 8000}, {}},
      {{1920, 1080, 60, 8000}, TvConstraints{30, std::nullopt, 4000, std::nullopt, false}, {1920, 1080, 30, 4000}, {}},
      {{1920, 1080, 24, 3000}, TvConstraints{30, std::nullopt, 4000, std::nullopt, false}, {1920, 1080, 24, 3000}, {}},
      {{1920, 1080, 24, 3000}, TvConstraints{0, std::nullopt, 0, std::nullopt, false}, {1920, 1080, 0, 0}, {}},
      {{1920, 1080, 60, 8000},
       TvConstraints{std::nullopt, 1, std::nullopt, "vbr", true},
       {1280, 720, 60, 8000},
       {cap, "tidelink-tcp | TV requested bitrate mode: vbr", "tidelink-tcp | TV requested disable ABR (fixed tier)"}},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log;
    EXPECT_EQ(apply_tv_constraints(c.in.width, c.in.height, c.in.fps, c.in.bitrate_kbps, c.c), c.out);
    std::vector<std::string> want;
    for (auto& l : c.lines) want.push_back("INFO quorvane_desktop::rtsp " + l);
    EXPECT_EQ(log.lines(), want);
  }
}

TEST(WakeUp, DatagramAndPorts) {
  EXPECT_EQ(wakeup_datagram("青禾 \"PC\""),
            R"({"data":{"action":"start_nv","args":{"cast_protocol":1,"device_name":"青禾 \"PC\"",)"
            R"("from":"tv.brellin.tessaly.tidelink"},"flags":8,"from":"tessaly_mobile","pageTag":"tidelink",)"
            R"("pkg":"tv.brellin.tessaly.tidelink","splash":-1},"device":"device","from":"pc_cast","type":2})");
  EXPECT_EQ(wakeup_ports(std::nullopt), (std::vector<std::uint16_t>{52358, 52359}));
  EXPECT_EQ(wakeup_ports(52359), (std::vector<std::uint16_t>{52359}));
  EXPECT_EQ(wakeup_ports(52358), (std::vector<std::uint16_t>{52358}));
  EXPECT_EQ(wakeup_ports(8080), (std::vector<std::uint16_t>{8080, 52358}));
}

}  // namespace
}  // namespace direct

// The pure pieces of the TV role: feature agreement and the message table,
// the wire formats, the negotiation documents and the control messages.
#include "receiver/control_state.hpp"
#include "receiver/protocol.hpp"
#include "receiver/signaling.hpp"
#include "receiver/tests/log_capture.hpp"
#include "receiver/wire.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace receiver {
namespace {

using namespace protocol;
using testing::LogCapture;

FeatureSet set_of(std::initializer_list<const char*> names) {
  FeatureSet s;
  for (auto n : names) s.emplace(n);
  return s;
}

TEST(Protocol, NegotiateAgreesVersionAndFeatures) {
  const std::string nine = "video_h264,audio_aac,display_info,touch,key_nav,key_enter,text_set,text_ime_fallback,text_state";
  const std::string six = "video_h264,audio_aac,touch,key_nav,key_enter,text_set";
  const struct {
    std::int32_t version;
    std::optional<std::vector<std::string>> list;
    std::int32_t agreed;
    std::string peer, features;
  } cases[] = {
      {5, std::nullopt, 1, nine, six},
      {1, std::vector<std::string>{}, 1, nine, six},
      {1, std::vector<std::string>{"touch", "foo"}, 1, "touch,foo", "touch"},
      {1, std::vector<std::string>{"Touch"}, 1, "Touch", ""},
      {0, std::nullopt, 0, nine, six},
      {-3, std::nullopt, -3, nine, six},
  };
  for (const auto& c : cases) {
    const auto p = NegotiatedProto::negotiate(c.version, c.list);
    EXPECT_EQ(p.version, c.agreed);
    EXPECT_EQ(join_features(p.peer_features), c.peer);
    EXPECT_EQ(join_features(p.features), c.features);
  }
}

TEST(Protocol, FeatureListsParseAndRender) {
  EXPECT_EQ(NegotiatedProto::parse_feature_list(" touch , ,key_nav,touch,"), set_of({"touch", "key_nav"}));
  EXPECT_TRUE(NegotiatedProto::parse_feature_list("").empty());
  EXPECT_EQ(NegotiatedProto::parse_feature_list("\u3000touch\u00a0"), set_of({"touch"}));  // Unicode blanks
  EXPECT_EQ(join_features(set_of({"zeta", "text_state", "alpha", "video_h264"})), "video_h264,text_state,alpha,zeta");
  EXPECT_EQ(join_features({}), "");
  EXPECT_EQ(join_features(local_features()), "video_h264,audio_aac,touch,key_nav,key_enter,text_set");
}

TEST(Protocol, MessageTable) {
  const auto* r = message_spec("touch_result");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->features, std::vector<std::string_view>{"touch"});
  EXPECT_EQ(r->since, 1);
  EXPECT_EQ(r->direction, MessageDirection::phone_to_pc);
  EXPECT_EQ(message_spec("key")->features, (std::vector<std::string_view>{"key_nav", "key_enter"}));
  EXPECT_EQ(message_spec("control_enable")->direction, MessageDirection::pc_to_phone);
  for (auto name : {"Touch", "hello", "", "unsupported", "control_error"}) EXPECT_EQ(message_spec(name), nullptr) << name;
}

// ---- wire ---------------------------------------------------------------------------------

TEST(Wire, ControlFrameLengths) {
  const struct {
    std::array<std::uint8_t, 4> header;
    std::optional<std::uint32_t> length;
  } cases[] = {
      {{0, 0, 0, 0}, std::nullopt},       {{0, 0, 0, 1}, 1u},          {{0, 0, 0xFF, 0xFF}, 0xFFFFu},
      {{0, 1, 0, 0}, std::nullopt},       {{0, 0x0F, 0xFF, 0xFF}, std::nullopt},
      {{0, 0x10, 0, 0}, std::nullopt},    {{0, 0x1E, 0x84, 0x80}, std::nullopt},  // 2,000,000
      {{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto n = wire::control_frame_length(c.header);
    if (c.length) {
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, *c.length);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error(), "invalid control message length");
    }
  }
  EXPECT_EQ(wire::encode_control_frame("PING|t=1"), std::string("\0\0\0\x08PING|t=1", 12));
  EXPECT_EQ(wire::encode_control_frame(""), std::string("\0\0\0\0", 4));
}

TEST(Wire, Utf8Errors) {
  const struct {
    std::string bytes;
    std::optional<std::string> error;
  } cases[] = {
      {"plain", std::nullopt},
      {"中文✓", std::nullopt},
      {"\xF0\x9F\x98\x80", std::nullopt},
      {"hello\xFF", "invalid utf-8 sequence of 1 bytes from index 5"},
      {"ab\xC3", "incomplete utf-8 byte sequence from index 2"},
      {"\xE4\xB8x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(wire::utf8_error(c.bytes), c.error) << c.bytes;
}

TEST(Wire, ClassifyAndPing) {
  using K = wire::PayloadKind;
  EXPECT_EQ(wire::classify("PING|t=1"), K::Ping);
  EXPECT_EQ(wire::classify("PING|"), K::Ping);
  EXPECT_EQ(wire::classify("PING"), K::Other);
  EXPECT_EQ(wire::classify("HELLO"), K::Other);
  EXPECT_EQ(wire::classify("HELLO|"), K::Hello);
  EXPECT_EQ(wire::classify("ping|t=1"), K::Other);

  const struct {
    std::string ping, tcp;
    std::optional<std::string> udp_token;
  } cases[] = {
      {"PING|t=123", "PONG|t=123|pt=42", "123"},
      {"PING|", "PONG|t=|pt=42", std::nullopt},
      {"PING|x=1|t=abc", "PONG|t=abc|pt=42", "abc"},
      {"PING|t=", "PONG|t=|pt=42", ""},
      {"PING|t=1|t=2", "PONG|t=1|pt=42", "1"},
      {"PING|tt=5", "PONG|t=|pt=42", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::tcp_ping_reply(c.ping, 42), c.tcp) << c.ping;
    EXPECT_EQ(wire::udp_ping_token(c.ping), c.udp_token) << c.ping;
  }
  EXPECT_EQ(wire::udp_ping_token("UDP_BIND"), std::nullopt);
  EXPECT_EQ(wire::udp_ping_token("PING|t=\xFF"), std::nullopt);
  EXPECT_EQ(wire::field("HELLO|a=1|sessionId=x|sessionId=y", "sessionId"), "x");
  EXPECT_EQ(wire::field("HELLO|sessionIdx=1", "sessionId"), std::nullopt);
}

TEST(Wire, MediaHeaders) {
  const std::uint8_t video[] = {0, 0, 0, 0, 0, 0, 0x30, 0x39, 0, 0xA0, 0, 0, 0x80, 0, 0, 7};
  const auto v = wire::decode_video_header(video);
  EXPECT_EQ(v.pts_us, 12345u);
  EXPECT_EQ(v.length, 0xA00000u);
  EXPECT_TRUE(wire::video_keyframe(video + 12));
  EXPECT_FALSE(wire::video_keyframe(video + 13));
  for (auto [len, ok] : std::initializer_list<std::pair<std::uint32_t, bool>>{{3, false}, {4, true}, {0xA00000, true}, {0xA00001, false}})
    EXPECT_EQ(wire::video_length_ok(len), ok) << len;
  const std::uint8_t audio[] = {3, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0x10, 0, 0};
  const auto a = wire::decode_audio_header(audio);
  EXPECT_TRUE(a.config);
  EXPECT_EQ(a.pts_us, 9u);
  EXPECT_EQ(a.length, 0x100000u);
  for (std::uint8_t kind : {0, 1, 2, 4, 255}) {
    std::uint8_t h[13] = {kind};
    EXPECT_FALSE(wire::decode_audio_header(h).config) << int(kind);
  }
  for (auto [len, ok] : std::initializer_list<std::pair<std::uint32_t, bool>>{{3, false}, {4, true}, {0x100000, true}, {0x100001, false}})
    EXPECT_EQ(wire::audio_length_ok(len), ok) << len;
}

TEST(Wire, LoggableText) {
  EXPECT_EQ(wire::loggable("a\nb\tc\x01\\"), "a\\nb\\tc\\x01\\\\");
  EXPECT_EQ(wire::loggable(std::string(300, 'x')).size(), 256 + std::string("…").size());
  EXPECT_EQ(wire::loggable("中文中文", 7), "中文…");  // cut on a character boundary
  EXPECT_EQ(wire::loggable("\xFF"), "\xEF\xBF\xBD");
}

// ---- negotiation --------------------------------------------------------------------------

class Negotiation : public ::testing::Test {
 protected:
  void SetUp() override {
    state.ip = "192.168.1.20";
    state.mac = "AA:BB:CC:DD:EE:FF";
    state.video_port = 27183;
    state.audio_port = 27184;
    state.control_port = 27185;
    state.control = control;
    state.new_session_id = [this] { return "riftcast_dt_" + std::to_string(++ids); };
    state.session_tx = [this](const std::string& id) {
      announced.push_back(id);
      return true;
    };
  }
  signaling::Reply run(std::string_view body) { return signaling::handle_negotiation(state, body, "192.168.1.30"); }

  signaling::SignalingState state;
  tcp_server::ControlHandle control = std::make_shared<tcp_server::ControlChannelState>();
  int ids = 0;
  std::vector<std::string> announced;
  LogCapture log;
};

std::string accepted(std::int32_t version, const std::string& sid) {
  return R"({"ports":{"audio":27184,"control":27185,"video":27183},"proto":{"features":["video_h264","audio_aac",)"
         R"("touch","key_nav","key_enter","text_set"],"minVersion":1,"version":)" +
         std::to_string(version) + R"(},"protocolVersion":1,"sessionId":")" + sid +
         R"(","status":"accept","tvInfo":{"ip":"192.168.1.20","mac":"AA:BB:CC:DD:EE:FF","network":"wifi",)"
         R"("sdkInt":30,"versionRelease":"11"},"video":{"bitrateMode":"cbr","maxBitrateKbps":12000,"maxTier":3,)"
         R"("targetFps":60}})";
}
const std::string kPhoneTooOld =
    R"({"message":"手机端版本过低，请升级手机端后再投屏","protocolVersion":1,"rejectReason":"phone_too_old","status":"reject"})";
const std::string kPcTooOld =
    R"({"message":"电脑端版本过低，请升级电脑端后再投屏","protocolVersion":1,"rejectReason":"pc_too_old","status":"reject"})";

TEST_F(Negotiation, RepliesByteForByte) {
  const struct {
    std::string body;
    std::optional<std::string> reject;  // else accepted with version 1
  } cases[] = {
      {"", std::nullopt},
      {"x", std::nullopt},
      {R"({"protocolVersion":0})", kPhoneTooOld},
      {R"({"protocolVersion":-5})", kPhoneTooOld},
      {R"({"proto":{"version":2,"minVersion":2}})", kPcTooOld},
      {R"({"proto":{"version":0,"minVersion":5}})", kPhoneTooOld},
      {R"({"proto":{"version":3,"minVersion":1}})", std::nullopt},
      {R"({"proto":{"version":"2"},"protocolVersion":0})", std::nullopt},
      {R"({"proto":{"minVersion":2},"protocolVersion":1})", kPcTooOld},
      {R"({"protocolVersion":1,"minVersion":5})", std::nullopt},
      {R"({"protocolVersion":1.5})", std::nullopt},
      {R"({"protocolVersion":1e0})", std::nullopt},
      {R"({"protocolVersion":99999999999})", std::nullopt},
      {R"({"protocolVersion":18446744073709551615})", std::nullopt},  // beyond 64 signed bits: 1
      {R"({"protocolVersion":-99999999999})", kPhoneTooOld},
      {R"({"proto":5,"protocolVersion":0})", kPhoneTooOld},  // a "proto" that is no object is absent
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    const int before = ids;
    const auto r = run(c.body);
    if (c.reject) {
      EXPECT_FALSE(r.accepted) << c.body;
      EXPECT_EQ(r.body, *c.reject) << c.body;
      EXPECT_EQ(ids, before) << c.body;
    } else {
      EXPECT_TRUE(r.accepted) << c.body;
      EXPECT_EQ(r.body, accepted(1, "riftcast_dt_" + std::to_string(ids))) << c.body;
    }
  }
  EXPECT_EQ(log.count("Tidelink 协商被拒：手机协议版本 -2147483648 低于本端最低支持的 1"), 1u);
  EXPECT_EQ(log.count("Tidelink 协商被拒：手机要求最低协议版本 2，本端只有 1"), 2u);
}

// One phone at a time: another address is refused while the session peer has
// a connection open, or within the grace time after its negotiation before
// its first connection; the same address renegotiates freely.
TEST_F(Negotiation, AnotherAddressIsRefusedWhileASessionIsActive) {
  const std::string busy = R"({"message":"已有手机正在投屏，请等对方结束投屏后再试","protocolVersion":1,)"
                           R"("rejectReason":"receiver_busy","status":"reject"})";
  std::vector<std::string> refused;
  state.on_busy = [&](const std::string& ip) { refused.push_back(ip); };
  auto from = [&](const char* ip) { return signaling::handle_negotiation(state, "{}", ip); };
  ASSERT_TRUE(from("192.168.1.30").accepted);
  // Negotiated, no connection yet: within the grace time.
  auto r = from("192.168.1.66");
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.body, busy);
  EXPECT_TRUE(from("192.168.1.30").accepted);  // the phone itself, again
  // Its connection is open: still busy after the grace time.
  {
    std::lock_guard l(control->mutex);
    control->session_pending_since.reset();
    auto& p = control->open_peers["192.168.1.30"];
    p.media = 1;
    p.last_seen_ms->store(tcp_server::steady_millis(std::chrono::steady_clock::now()));
  }
  EXPECT_EQ(from("192.168.1.66").body, busy);
  // Another host's own open connection (refused ones are not counted) changes nothing.
  {
    std::lock_guard l(control->mutex);
    control->open_peers.clear();
    control->open_peers["192.168.1.66"].control = 1;
  }
  EXPECT_TRUE(from("192.168.1.66").accepted);
  {
    std::lock_guard l(control->mutex);
    EXPECT_EQ(control->session_peer, "192.168.1.66");
  }
  // A phone that left the network with its connections still open does not
  // block the next one for ever: only connections that carried a frame lately count.
  {
    std::lock_guard l(control->mutex);
    control->session_pending_since.reset();
    auto& p = control->open_peers["192.168.1.66"];
    p.media = 1;
    const auto now = std::chrono::steady_clock::now();
    p.last_seen_ms->store(tcp_server::steady_millis(now));
    EXPECT_TRUE(tcp_server::session_active(*control, now, std::chrono::milliseconds(0)));
    EXPECT_TRUE(tcp_server::session_active(*control, now + std::chrono::seconds(29), std::chrono::milliseconds(0)));
    EXPECT_FALSE(tcp_server::session_active(*control, now + std::chrono::seconds(31), std::chrono::milliseconds(0)));
  }
  // The grace time passed without a connection: the next phone is welcome.
  state.session_grace = std::chrono::milliseconds(0);
  {
    std::lock_guard l(control->mutex);
    control->open_peers.clear();
  }
  EXPECT_TRUE(from("192.168.1.30").accepted);
  EXPECT_EQ(refused, (std::vector<std::string>{"192.168.1.66", "192.168.1.66"}));
  EXPECT_EQ(log.count("Tidelink 协商被拒：192.168.1.30 正在投屏，拒绝来自 192.168.1.66 的协商（接收端忙）"), 2u);
  EXPECT_EQ(ids, 4);
}

TEST_F(Negotiation, AcceptanceStoresTheSessionAndAnnouncesIt) {
  {
    std::lock_guard l(control->mutex);
    control->authenticated = true;
    control->remote_enabled = true;
  }
  auto r = run(R"({"proto":{"version":1,"features":["touch",5,"text_state","touch"]},"features":["key_nav"]})");
  ASSERT_TRUE(r.accepted);
  EXPECT_EQ(log.count("Tidelink 协议协商：手机声明 version=1 minVersion=1，有效版本=1；手机能力=[touch,text_state]，交集=[touch]"), 1u);
  {
    std::lock_guard l(control->mutex);
    EXPECT_EQ(control->session_id, "riftcast_dt_1");
    EXPECT_EQ(control->session_peer, "192.168.1.30");
    EXPECT_FALSE(control->authenticated);
    EXPECT_FALSE(control->remote_enabled);
    EXPECT_EQ(join_features(control->negotiated.features), "touch");
  }
  r = run(R"({"proto":{"version":1,"features":[]}})");
  EXPECT_EQ(log.count("手机能力=[video_h264,audio_aac,display_info,touch,key_nav,key_enter,text_set,text_ime_fallback,"
                      "text_state]，交集=[video_h264,audio_aac,touch,key_nav,key_enter,text_set]"),
            1u);
  EXPECT_EQ(announced, (std::vector<std::string>{"riftcast_dt_1", "riftcast_dt_2"}));
  // Peer feature names reach the log escaped.
  run(R"({"proto":{"features":["a\nb"]}})");
  EXPECT_EQ(log.count("手机能力=[a\\nb]"), 1u);
}

TEST(SessionIds, RandomAndWellFormed) {
  const auto a = signaling::random_session_id(), b = signaling::random_session_id();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_TRUE(id.starts_with("riftcast_dt_"));
    const auto hex = id.substr(12);
    EXPECT_FALSE(hex.empty());
    EXPECT_LE(hex.size(), 16u);
    EXPECT_NE(hex[0], '0');
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// ---- control messages ---------------------------------------------------------------------

struct RecordingBounds : media::ReceiverMediaBackend {
  std::vector<std::optional<media::VideoContentBounds>> calls;
  std::expected<void, std::string> play() override { return {}; }
  std::expected<void, std::string> stop() override { return {}; }
  void set_muted(bool) override {}
  std::optional<media::VideoContentBounds> video_content_bounds() override { return std::nullopt; }
  void set_video_content_bounds(std::optional<media::VideoContentBounds> b) override { calls.push_back(b); }
  void push_video(std::vector<std::uint8_t>, std::uint64_t) override {}
  void push_audio(std::vector<std::uint8_t>, std::uint64_t, bool) override {}
  std::expected<void, std::string> set_video_surface(const media::VideoSurface&) override { return {}; }
};

class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard l(state->mutex);
    state->session_id = "riftcast_dt_abc";
  }
  std::vector<std::string> send(std::string_view text) { return tcp_server::process_control_message(state, text, backend_handle); }
  std::string one(std::string_view text) {
    auto r = send(text);
    return r.size() == 1 ? r[0] : "<" + std::to_string(r.size()) + " replies>";
  }
  void authenticate() { ASSERT_EQ(one("HELLO|sessionId=riftcast_dt_abc"), R"({"type":"status_request"})"); }

  tcp_server::ControlHandle state = std::make_shared<tcp_server::ControlChannelState>();
  std::shared_ptr<RecordingBounds> backend = std::make_shared<RecordingBounds>();
  media::BackendHandle backend_handle = backend;
  LogCapture log;
};

TEST_F(Control, PingNeedsNoAuthenticationAndUnknownTextIsIgnored) {
  EXPECT_TRUE(one("PING|t=123").starts_with("PONG|t=123|pt="));
  EXPECT_TRUE(one("PING|").starts_with("PONG|t=|pt="));
  for (auto text : {"PING", "HELLO", "AUDIO_READY|codec=aac|sampleRate=48000|channels=2", "PONG|t=1|pt=2", "not json"}) {
    EXPECT_TRUE(send(text).empty()) << text;
  }
  EXPECT_EQ(log.count("Ignoring unknown Tidelink control message: PING"), 1u);  // "PING" is not "PING|"
}

TEST_F(Control, HelloChecksTheSession) {
  const std::string reject = R"({"message":"session authentication failed","type":"control_error"})";
  for (auto hello : {"HELLO|role=phone", "HELLO|sessionId=riftcast_dt_abd", "HELLO|sessionId=riftcast_dt_ab",
                     "HELLO|sessionId= riftcast_dt_abc"}) {
    EXPECT_EQ(one(hello), reject) << hello;
    std::lock_guard l(state->mutex);
    EXPECT_FALSE(state->authenticated);
    EXPECT_EQ(state->error, "控制连接会话校验失败，请重新开始镜像");
    EXPECT_EQ(state->error_operation, "hello");
  }
  // JSON before a passing HELLO does nothing.
  EXPECT_TRUE(send(R"({"type":"control_status","accessibilityEnabled":true})").empty());
  authenticate();
  std::lock_guard l(state->mutex);
  EXPECT_TRUE(state->authenticated);
  EXPECT_FALSE(state->error);
  EXPECT_FALSE(state->accessibility_enabled);
}

TEST_F(Control, HelloBeforeAnyNegotiationFails) {
  {
    std::lock_guard l(state->mutex);
    state->session_id.reset();
  }
  EXPECT_EQ(one("HELLO|sessionId="), R"({"message":"session authentication failed","type":"control_error"})");
}

TEST_F(Control, HelloNarrowsVersionAndFeatures) {
  EXPECT_EQ(one("HELLO|sessionId=riftcast_dt_abc|protoVersion= +7 "), R"({"type":"status_request"})");
  EXPECT_EQ(log.count("HELLO 的 protoVersion=7 高于信令阶段协商出的 1，按更保守的 1 走"), 1u);
  EXPECT_EQ(one("HELLO|sessionId=riftcast_dt_abc|features=|protoVersion=x"), R"({"type":"status_request"})");
  EXPECT_EQ(log.count("能力位"), 0u);
  EXPECT_EQ(one("HELLO|sessionId=riftcast_dt_abc|features=touch,foo,key_nav"), R"({"type":"status_request"})");
  EXPECT_EQ(log.count("HELLO 声明的能力位 [touch,key_nav,foo] 与信令阶段 [video_h264,audio_aac,display_info,touch,"
                      "key_nav,key_enter,text_set,text_ime_fallback,text_state] 不一致，取交集 [touch,key_nav]"),
            1u);
  {
    std::lock_guard l(state->mutex);
    EXPECT_EQ(join_features(state->negotiated.features), "touch,key_nav");
  }
  EXPECT_EQ(one("HELLO|sessionId=riftcast_dt_abc|protoVersion=0"), R"({"type":"status_request"})");
  EXPECT_EQ(log.count("HELLO 的 protoVersion=0 低于信令阶段协商出的 1，取更低者"), 1u);
  EXPECT_EQ(one(R"({"type":"control_status"})"), R"({"of":"control_status","seq":0,"type":"unsupported"})");
  EXPECT_EQ(one(R"({"type":"touch_result","seq":9})"), R"({"of":"touch_result","seq":9,"type":"unsupported"})");
  EXPECT_EQ(one(R"({"type":"touch","seq":3})"), R"({"of":"touch","seq":3,"type":"unsupported"})");  // since before direction
}

TEST_F(Control, IgnoredMessages) {
  authenticate();
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {R"({"type":"touch"})", "忽略手机发来的本端方向消息 type=touch（分发表标为 pc_to_phone）"},
      {R"({"type":"nope"})", "Ignoring unknown Tidelink control message type=nope"},
      {R"([1,2])", "Ignoring Tidelink control message without type: [1,2]"},
      {R"({"type":5})", "Ignoring Tidelink control message without type: {\"type\":5}"},
      {R"({"type":""})", "Ignoring Tidelink control message without type: {\"type\":\"\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(send(c.text).empty()) << c.text;
    EXPECT_EQ(log.count(c.line), 1u) << c.text;
  }
}

TEST_F(Control, PhoneReportsUpdateTheState) {
  authenticate();
  send(R"({"type":"control_status","accessibilityEnabled":true,"imeEnabled":1,"imeSelected":true,"remoteEnabled":true})");
  {
    std::lock_guard l(state->mutex);
    EXPECT_TRUE(state->accessibility_enabled);
    EXPECT_FALSE(state->ime_enabled);
    EXPECT_TRUE(state->ime_selected);
    EXPECT_TRUE(state->remote_enabled);
  }
  send(R"({"type":"control_ack","operation":"control_enable","ok":false,"message":"denied","seq":4})");
  {
    std::lock_guard l(state->mutex);
    EXPECT_FALSE(state->remote_enabled);
    EXPECT_EQ(state->error, "denied");
    EXPECT_EQ(state->error_operation, "control_enable");
  }
  send(R"({"type":"control_ack","operation":"touch","ok":true,"seq":12})");
  {
    std::lock_guard l(state->mutex);
    EXPECT_FALSE(state->error);
    EXPECT_EQ(state->last_touch_seq, 12u);
    EXPECT_EQ(state->last_touch_status, "手机已接收触摸指令");
  }
  const struct {
    const char* text;
    std::uint64_t seq;
    const char* status;
    bool error;
  } results[] = {
      {R"({"type":"touch_result","seq":13,"phase":"completed","ok":true})", 13, "手机已完成触摸手势", false},
      {R"({"type":"touch_result","seq":14,"ok":true})", 14, "手机正在执行触摸手势", false},
      {R"({"type":"touch_result","seq":-1,"phase":"cancelled","ok":false})", 0, "触摸手势被 Android 系统取消", true},
      {R"({"type":"touch_result","seq":1.5,"ok":false,"message":"busy"})", 0, "busy", true},
      {R"({"type":"touch_result","seq":16})", 16, "手机执行触摸失败", true},
  };
  for (const auto& r : results) {
    {
      std::lock_guard l(state->mutex);
      state->error.reset();
    }
    send(r.text);
    std::lock_guard l(state->mutex);
    EXPECT_EQ(state->last_touch_seq, r.seq) << r.text;
    EXPECT_EQ(state->last_touch_status, r.status) << r.text;
    EXPECT_EQ(state->error.has_value(), r.error) << r.text;
    if (r.error) {
      EXPECT_EQ(state->error, r.status) << r.text;
    }
  }
  std::uint64_t rev;
  {
    std::lock_guard l(state->mutex);
    rev = state->text_state_revision;
  }
  const struct {
    const char* text;
    tcp_server::ReceiverTextState want;
  } texts[] = {
      {R"({"type":"text_state","text":"你好","cursor":-4})", {true, "你好", 0}},
      {R"({"type":"text_state","focused":false,"cursor":99999999999})", {false, "", 2147483647}},
      {R"({"type":"text_state","cursor":18446744073709551615})", {true, "", 0}},
      {R"({"type":"text_state","cursor":2.5})", {true, "", 0}},
  };
  for (const auto& t : texts) {
    send(t.text);
    std::lock_guard l(state->mutex);
    EXPECT_EQ(state->text_state, t.want) << t.text;
    EXPECT_EQ(state->text_state_revision, ++rev) << t.text;
  }
}

TEST_F(Control, DisplayInfoIsCheckedBeforeTheBackendSeesIt) {
  authenticate();
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {R"({"type":"display_info","frameWidth":1080,"frameHeight":2400,"contentX":0,"contentY":100,"contentWidth":1080,"contentHeight":2200})", true},
      {R"({"type":"display_info","frameWidth":1080,"frameHeight":2400,"contentX":1,"contentY":0,"contentWidth":1080,"contentHeight":2400})", false},
      {R"({"type":"display_info","frameWidth":1080,"frameHeight":2400,"contentX":0,"contentY":0,"contentWidth":0,"contentHeight":2400})", false},
      {R"({"type":"display_info","frameWidth":1080,"frameHeight":2400,"contentX":-1,"contentY":0,"contentWidth":10,"contentHeight":10})", false},
      // Low 32 bits of 4294968376 are 1080; a huge pair cannot wrap past the checks.
      {R"({"type":"display_info","frameWidth":4294968376,"frameHeight":2400,"contentX":0,"contentY":0,"contentWidth":1080,"contentHeight":2400})", true},
      {R"({"type":"display_info","frameWidth":2147483647,"frameHeight":2147483647,"contentX":2147483647,"contentY":0,"contentWidth":2147483647,"contentHeight":1})", false},
      {R"({"type":"display_info","frameWidth":1080.0,"frameHeight":2400,"contentX":0,"contentY":0,"contentWidth":1080,"contentHeight":2400})", false},
  };
  std::size_t calls = 0;
  for (const auto& c : cases) {
    send(c.text);
    calls += c.accepted;
    EXPECT_EQ(backend->calls.size(), calls) << c.text;
  }
  ASSERT_FALSE(backend->calls.empty());
  EXPECT_EQ(media::debug_text(backend->calls.front()),
            "Some(VideoContentBounds { frame_width: 1080, frame_height: 2400, content_x: 0, content_y: 100, "
            "content_width: 1080, content_height: 2200 })");
  EXPECT_EQ(media::debug_text(std::optional<media::VideoContentBounds>{}), "None");
}

// The phone's messages are flat: anything nested deeper than the bound is
// dropped while it is parsed, before it is built.
TEST(ControlJson, DepthIsBounded) {
  const struct {
    std::string text;
    bool kept, too_deep;
  } cases[] = {
      {R"({"type":"control_status","accessibilityEnabled":true})", true, false},
      {R"({"a":[{"b":[1]}]})", true, false},  // four levels: the bound
      {R"({"a":[{"b":[[1]]}]})", false, true},
      {std::string(100000, '['), false, true},
      {std::string(4, '[') + std::string(4, ']'), true, false},
      {R"({"a":)", false, false},
      {"[1,2", false, false},
      {"\"x\"", true, false},
  };
  for (const auto& c : cases) {
    bool too_deep = false;
    const auto j = tcp_server::parse_bounded_json(c.text, tcp_server::kMaxControlJsonDepth, &too_deep);
    EXPECT_EQ(!j.is_discarded(), c.kept) << c.text.substr(0, 40);
    EXPECT_EQ(too_deep, c.too_deep) << c.text.substr(0, 40);
    if (c.kept) {
      EXPECT_EQ(j, nlohmann::json::parse(c.text)) << c.text;
    }
  }
}

TEST_F(Control, NestedMessagesAreIgnoredAndTheConnectionGoesOn) {
  authenticate();
  EXPECT_TRUE(send(R"({"type":"control_status","x":[[[[1]]]],"accessibilityEnabled":true})").empty());
  {
    std::lock_guard l(state->mutex);
    EXPECT_FALSE(state->accessibility_enabled);
  }
  EXPECT_EQ(log.count("Ignoring Tidelink control message nested deeper than 4: "), 1u);
  EXPECT_TRUE(one("PING|t=1").starts_with("PONG|t=1|pt="));
}

// A phone that reconnects during its session gets remote control back as
// soon as it allows it, if the user had it on.
TEST_F(Control, RemoteControlComesBackOnANewConnection) {
  authenticate();
  const std::string status = R"({"type":"control_status","accessibilityEnabled":true})";
  EXPECT_TRUE(send(status).empty());  // never switched on: nothing comes back
  {
    std::lock_guard l(state->mutex);
    state->remote_wanted = true;
    state->remote_enabled = false;  // a new connection starts with it off
  }
  EXPECT_TRUE(send(R"({"type":"control_status","accessibilityEnabled":false})").empty());
  EXPECT_EQ(one(status), R"({"enabled":true,"type":"control_enable"})");
  {
    std::lock_guard l(state->mutex);
    EXPECT_TRUE(state->remote_enabled);
  }
  EXPECT_EQ(log.count("[Tidelink Control] remote control restored on the phone's new control connection"), 1u);
}

TEST_F(Control, ResetKeepsTheSessionAndTheLastTouch) {
  boost::asio::io_context io;
  auto [tx, rx] = common::make_channel<std::string>(io.get_executor());
  {
    std::lock_guard l(state->mutex);
    tcp_server::prepare_for_connection(*state, tx);
    EXPECT_EQ(state->last_touch_status, "等待鼠标操作");
  }
  authenticate();
  send(R"({"type":"touch_result","seq":5,"ok":true,"phase":"completed"})");
  send(R"({"type":"text_state","text":"x"})");
  EXPECT_TRUE(tcp_server::send_control_message(state, "m1"));
  {
    std::lock_guard l(state->mutex);
    tcp_server::reset_control_channel_state(*state, backend);
    EXPECT_FALSE(state->outgoing);
    EXPECT_FALSE(state->authenticated);
    EXPECT_FALSE(state->text_state);
    EXPECT_EQ(state->session_id, "riftcast_dt_abc");
    EXPECT_EQ(state->last_touch_seq, 5u);
    EXPECT_EQ(state->last_touch_status, "手机已完成触摸手势");
    EXPECT_EQ(state->text_state_revision, 3u);  // accept, report, reset
  }
  EXPECT_EQ(backend->calls.back(), std::nullopt);
  auto r = tcp_server::send_control_message(state, "m2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "手机控制通道尚未连接");
  {
    std::lock_guard l(state->mutex);
    state->outgoing = tx;
  }
  rx.close();
  r = tcp_server::send_control_message(state, "m3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "手机控制通道已断开");
}

}  // namespace
}  // namespace receiver

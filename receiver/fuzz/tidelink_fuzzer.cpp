// libFuzzer target for what the TV role reads from the LAN: the negotiation
// request, a control connection's byte stream (frame headers, UTF-8, text
// messages and JSON control messages), UDP datagrams and the video and audio
// frame headers, and the control channel's depth-bounded JSON reader. The
// first byte picks the reader; besides the sanitizers'
// checks, every negotiation reply must be one of the two documents and a
// control message never gets more than one reply.
#include "common/log.hpp"
#include "receiver/control_state.hpp"
#include "receiver/protocol.hpp"
#include "receiver/signaling.hpp"
#include "receiver/wire.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using namespace receiver;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tidelink_fuzzer: %s\n", what);
  std::abort();
}

struct Bounds final : media::ReceiverMediaBackend {
  std::expected<void, std::string> play() override { return {}; }
  std::expected<void, std::string> stop() override { return {}; }
  void set_muted(bool) override {}
  std::optional<media::VideoContentBounds> video_content_bounds() override { return b; }
  void set_video_content_bounds(std::optional<media::VideoContentBounds> v) override {
    if (v && (v->content_x < 0 || v->content_width <= 0 ||
              std::int64_t{v->content_x} + v->content_width > v->frame_width))
      fail("bounds outside the frame reached the backend");
    b = v;
  }
  void push_video(std::vector<std::uint8_t>, std::uint64_t) override {}
  void push_audio(std::vector<std::uint8_t>, std::uint64_t, bool) override {}
  std::expected<void, std::string> set_video_surface(const media::VideoSurface&) override { return {}; }
  std::optional<media::VideoContentBounds> b;
};

void negotiation(std::string_view body) {
  static auto control = std::make_shared<tcp_server::ControlChannelState>();
  signaling::SignalingState s;
  s.ip = "10.0.0.1";
  s.mac = "00:00:00:00:00:00";
  s.control = control;
  s.new_session_id = [] { return std::string("riftcast_dt_1"); };
  const auto r = signaling::handle_negotiation(s, body, "10.0.0.2");
  const auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) fail("reply is not a JSON object");
  const auto status = doc.value("status", std::string());
  if (r.accepted != (status == "accept") || (!r.accepted && status != "reject")) fail("reply status");
  if (r.accepted && doc["proto"]["version"].get<int>() > 1) fail("agreed version above ours");
}

void control_stream(std::string_view bytes, bool authenticated) {
  static auto backend = std::make_shared<Bounds>();
  auto state = std::make_shared<tcp_server::ControlChannelState>();
  state->session_id = "riftcast_dt_1";
  state->authenticated = authenticated;
  while (bytes.size() >= 4) {
    std::array<std::uint8_t, 4> head;
    std::memcpy(head.data(), bytes.data(), 4);
    bytes.remove_prefix(4);
    auto n = wire::control_frame_length(head);
    if (!n) return;
    if (*n > bytes.size()) return;
    const auto payload = bytes.substr(0, *n);
    bytes.remove_prefix(*n);
    if (wire::utf8_error(payload)) return;
    const auto replies = tcp_server::process_control_message(state, payload, backend);
    if (replies.size() > 1) fail("more than one reply");
    for (const auto& r : replies)
      if (wire::utf8_error(r)) fail("reply is not UTF-8");
    std::lock_guard l(state->mutex);
    if (state->negotiated.version > 1) fail("version above ours");
  }
}

void datagrams_and_headers(std::string_view bytes) {
  (void)wire::udp_ping_token(bytes);
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (bytes.size() >= wire::kVideoHeader + 4) {
    const auto h = wire::decode_video_header(p);
    (void)wire::video_length_ok(h.length);
    (void)wire::video_keyframe(p + wire::kVideoHeader);
  }
  if (bytes.size() >= wire::kAudioHeader) (void)wire::audio_length_ok(wire::decode_audio_header(p).length);
  const auto set = protocol::NegotiatedProto::parse_feature_list(bytes);
  for (const auto& f : set)
    if (f.empty()) fail("empty feature name");
  (void)protocol::join_features(set);
  const auto line = wire::loggable(bytes, 64);
  for (unsigned char c : line)
    if (c < 0x20 || c == 0x7F) fail("control character in a log line");
}

// Nesting depth of a parsed document, without recursion.
std::size_t depth_of(const nlohmann::json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [j, d] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& e : *j) todo.emplace_back(&e, d + 1);
  }
  return deepest;
}

// The control channel's bounded JSON reader against the library's own
// parser: never deeper than the bound, the same document whenever the
// bound allows it, refused only for depth or invalid input.
void bounded_json(std::string_view text) {
  constexpr auto kMax = tcp_server::kMaxControlJsonDepth;
  bool too_deep = false;
  const auto bounded = tcp_server::parse_bounded_json(text, kMax, &too_deep);
  const auto full = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!bounded.is_discarded()) {
    if (too_deep) fail("a kept document marked too deep");
    if (depth_of(bounded) > kMax) fail("bounded document nests too deep");
    if (full.is_discarded() || full != bounded) fail("bounded parse differs from the full one");
  } else if (!full.is_discarded()) {
    if (!too_deep) fail("a valid document refused");
    if (depth_of(full) <= kMax) fail("a document within the bound refused as too deep");
  } else if (too_deep && text.find('"') == std::string_view::npos) {
    // Invalid and too deep at once: fine, as long as the bound was really passed.
    std::size_t open = 0, most = 0;
    for (char c : text) {
      if (c == '[' || c == '{') most = std::max(most, ++open);
      if ((c == ']' || c == '}') && open > 0) --open;
    }
    if (most <= kMax) fail("too deep without enough brackets");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    common::logging::set_sink([](common::logging::Level, std::string_view, std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: negotiation(rest); break;
    case 1: control_stream(rest, false); break;
    case 2: control_stream(rest, true); break;
    case 3: datagrams_and_headers(rest); break;
    default: bounded_json(rest); break;
  }
  return 0;
}

#include "receiver/control_state.hpp"

#include "common/debug_form.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "receiver/wire.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace receiver::tcp_server {

using common::debug_flag;

namespace {

using Json = nlohmann::json;
using protocol::NegotiatedProto;
namespace log = common::logging;

constexpr std::string_view kHelloFailed = "控制连接会话校验失败，请重新开始镜像";


// Members as the phone writes them; absent or of another type: the default.
bool member_bool(const Json& o, const char* key, bool def) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : def;
}
std::optional<std::string> member_string(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Non-negative integers within 64 bits; anything else is 0.
std::uint64_t member_u64(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}
// Integers within the signed 64-bit range, kept as their low 32 bits.
std::int32_t member_low32(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  std::int64_t v;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    v = static_cast<std::int64_t>(u);
  } else if (it->is_number_integer()) {
    v = it->get<std::int64_t>();
  } else {
    return 0;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}
std::int32_t member_cursor(const Json& o) {
  auto it = o.find("cursor");
  if (it == o.end()) return 0;
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int32_t>(u);
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 0) return 0;
    return v > kMax ? kMax : static_cast<std::int32_t>(v);
  }
  return 0;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Everything a connection's end or start forgets, except the queue itself.
void clear_connection_fields(ControlChannelState& s) {
  s.authenticated = false;
  s.remote_enabled = false;
  s.negotiated = NegotiatedProto::negotiate(1, std::nullopt);
  s.accessibility_enabled = false;
  s.ime_enabled = false;
  s.ime_selected = false;
  s.error.reset();
  s.error_operation.reset();
  s.display_info.reset();
  s.text_state.reset();
  ++s.text_state_revision;
}

std::string hello(ControlChannelState& s, std::string_view text) {
  const auto sid = wire::field(text, "sessionId");
  if (!s.session_id || !sid || *sid != *s.session_id) {
    s.authenticated = false;
    s.error = std::string(kHelloFailed);
    s.error_operation = "hello";
    log::warn(kTarget, "Rejected unauthenticated Tidelink control HELLO");
    return R"({"message":"session authentication failed","type":"control_error"})";
  }
  s.authenticated = true;
  s.error.reset();
  s.error_operation.reset();

  if (auto pv = wire::field(text, "protoVersion")) {
    const auto t = common::utf8::trim(*pv);
    std::string_view digits = t;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    bool ok = !digits.empty() && digits.size() <= 11;
    std::int64_t v = 0;
    for (char c : digits) {
      if (!ok) break;
      if (c < '0' || c > '9') ok = false;
      else v = v * 10 + (c - '0');
    }
    if (neg) v = -v;
    if (ok && v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
      const auto h = static_cast<std::int32_t>(v);
      const auto agreed = s.negotiated.version;
      if (h < agreed) {
        log::info(kTarget, "[Tidelink Control] HELLO 的 protoVersion=" + std::to_string(h) + " 低于信令阶段协商出的 " +
                               std::to_string(agreed) + "，取更低者");
        s.negotiated.version = h;
      } else if (h > agreed) {
        log::info(kTarget, "[Tidelink Control] HELLO 的 protoVersion=" + std::to_string(h) + " 高于信令阶段协商出的 " +
                               std::to_string(agreed) + "，按更保守的 " + std::to_string(agreed) + " 走");
      }
    }
  }

  if (auto fl = wire::field(text, "features")) {
    const auto declared = NegotiatedProto::parse_feature_list(*fl);
    if (!declared.empty()) {
      const auto narrowed = protocol::intersect(declared, s.negotiated.peer_features);
      if (narrowed != s.negotiated.peer_features)
        log::info(kTarget, "[Tidelink Control] HELLO 声明的能力位 [" + wire::loggable(protocol::join_features(declared)) +
                               "] 与信令阶段 [" + protocol::join_features(s.negotiated.peer_features) + "] 不一致，取交集 [" +
                               protocol::join_features(narrowed) + "]");
      s.negotiated.peer_features = narrowed;
      s.negotiated.features = protocol::intersect(narrowed, protocol::local_features());
    }
  }
  return R"({"type":"status_request"})";
}

void control_ack(ControlChannelState& s, const Json& m) {
  const auto operation = member_string(m, "operation").value_or("");
  const auto seq = member_u64(m, "seq");
  const bool ok = member_bool(m, "ok", false);
  const auto path = member_string(m, "path");
  log::info(kTarget, "[Tidelink Control] phone acknowledged operation=" + wire::loggable(operation) +
                         " seq=" + std::to_string(seq) + " ok=" + debug_flag(ok) +
                         " path=" + (path ? wire::loggable(*path) : std::string("-")));
  if (ok) {
    s.error.reset();
    s.error_operation.reset();
    if (operation == "touch") {
      s.last_touch_seq = seq;
      s.last_touch_status = "手机已接收触摸指令";
      log::info(kTarget, "[Tidelink Control] phone acknowledged touch seq=" + std::to_string(seq));
    }
    return;
  }
  if (operation == "control_enable") s.remote_enabled = false;
  s.error = member_string(m, "message");
  s.error_operation = operation;
}

void touch_result(ControlChannelState& s, const Json& m) {
  const auto seq = member_u64(m, "seq");
  const auto phase = member_string(m, "phase").value_or("unknown");
  const bool ok = member_bool(m, "ok", false);
  s.last_touch_seq = seq;
  std::string status;
  if (ok)
    status = phase == "completed" ? "手机已完成触摸手势" : "手机正在执行触摸手势";
  else if (phase == "cancelled")
    status = "触摸手势被 Android 系统取消";
  else
    status = member_string(m, "message").value_or("手机执行触摸失败");
  s.last_touch_status = status;
  if (!ok) {
    s.error = status;
    s.error_operation = "touch";
  }
  log::info(kTarget, "[Tidelink Control] touch result seq=" + std::to_string(seq) + " phase=" + wire::loggable(phase) +
                         " ok=" + debug_flag(ok));
}

void json_message(ControlChannelState& s, std::string_view text, const Json& m,
                  const media::BackendHandle& backend, std::vector<std::string>& replies) {
  if (!s.authenticated) return;
  const Json* type_member = nullptr;
  if (m.is_object())
    if (auto it = m.find("type"); it != m.end()) type_member = &*it;
  if (!type_member || !type_member->is_string() || type_member->get_ref<const std::string&>().empty()) {
    log::debug(kTarget, "Ignoring Tidelink control message without type: " + wire::loggable(text));
    return;
  }
  const auto& type = type_member->get_ref<const std::string&>();
  const auto* spec = protocol::message_spec(type);
  if (!spec) {
    log::debug(kTarget, "Ignoring unknown Tidelink control message type=" + wire::loggable(type));
    return;
  }
  if (spec->since > s.negotiated.version) {
    log::warn(kTarget, "[Tidelink Control] 收到高于本端协议版本的消息 type=" + type + " since=" +
                           std::to_string(spec->since) + " version=" + std::to_string(s.negotiated.version) +
                           "，回 unsupported");
    replies.push_back(Json{{"of", type}, {"seq", member_u64(m, "seq")}, {"type", "unsupported"}}.dump());
    return;
  }
  if (spec->direction == protocol::MessageDirection::pc_to_phone) {
    log::debug(kTarget, "[Tidelink Control] 忽略手机发来的本端方向消息 type=" + type + "（分发表标为 pc_to_phone）");
    return;
  }
  if (type == "control_status") {
    s.accessibility_enabled = member_bool(m, "accessibilityEnabled", false);
    s.ime_enabled = member_bool(m, "imeEnabled", false);
    s.ime_selected = member_bool(m, "imeSelected", false);
    s.remote_enabled = member_bool(m, "remoteEnabled", false);
    log::info(kTarget, "[Tidelink Control] phone status accessibility=" + debug_flag(s.accessibility_enabled) +
                           " ime_enabled=" + debug_flag(s.ime_enabled) + " ime_selected=" + debug_flag(s.ime_selected) +
                           " remote_enabled=" + debug_flag(s.remote_enabled));
    // A phone that reconnected during its session (a Wi-Fi glitch) gets
    // remote control back as soon as it allows it, without the user.
    if (s.remote_wanted && s.accessibility_enabled && !s.remote_enabled) {
      s.remote_enabled = true;
      log::info(kTarget, "[Tidelink Control] remote control restored on the phone's new control connection");
      replies.push_back(R"({"enabled":true,"type":"control_enable"})");
    }
  } else if (type == "control_ack") {
    control_ack(s, m);
  } else if (type == "touch_result") {
    touch_result(s, m);
  } else if (type == "text_state") {
    ReceiverTextState t;
    t.focused = member_bool(m, "focused", true);
    t.text = member_string(m, "text").value_or("");
    t.cursor = member_cursor(m);
    const auto len = char_count(t.text);
    s.text_state = std::move(t);
    ++s.text_state_revision;
    log::debug(kTarget, "[Tidelink Control] phone text state revision=" + std::to_string(s.text_state_revision) +
                            " focused=" + debug_flag(s.text_state->focused) + " cursor=" +
                            std::to_string(s.text_state->cursor) + " len=" + std::to_string(len));
  } else if (type == "display_info") {
    const std::int64_t fw = member_low32(m, "frameWidth"), fh = member_low32(m, "frameHeight");
    const std::int64_t cx = member_low32(m, "contentX"), cy = member_low32(m, "contentY");
    const std::int64_t cw = member_low32(m, "contentWidth"), ch = member_low32(m, "contentHeight");
    if (fw <= 0 || fh <= 0 || cw <= 0 || ch <= 0 || cx < 0 || cy < 0 || cx + cw > fw || cy + ch > fh) return;
    media::VideoContentBounds b{static_cast<std::int32_t>(fw), static_cast<std::int32_t>(fh),
                                static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy),
                                static_cast<std::int32_t>(cw), static_cast<std::int32_t>(ch)};
    s.display_info = b;
    if (backend) backend->set_video_content_bounds(b);
  }
}

// The DOM builder behind a depth check: the parser itself keeps its own
// stack, so nothing here recurses, and a document that nests too deep ends
// the parse at the first level too many.
class BoundedSax {
 public:
  BoundedSax(Json& root, std::size_t max_depth) : dom_(root, false), max_(max_depth) {}
  bool too_deep() const { return too_deep_; }

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& e) {
    return dom_.parse_error(pos, token, e);
  }

 private:
  bool enter() {
    if (++depth_ > max_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t max_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

nlohmann::json parse_bounded_json(std::string_view text, std::size_t max_depth, bool* too_deep) {
  Json root;
  BoundedSax sax(root, max_depth);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
  if (too_deep) *too_deep = sax.too_deep();
  if (!ok || sax.too_deep()) return Json(Json::value_t::discarded);
  return root;
}

std::int64_t steady_millis(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bool session_active(const ControlChannelState& state, std::chrono::steady_clock::time_point now,
                    std::chrono::milliseconds grace, std::chrono::milliseconds idle) {
  if (!state.session_peer) return false;
  if (auto it = state.open_peers.find(*state.session_peer); it != state.open_peers.end())
    if (it->second.control + it->second.media > 0 && steady_millis(now) - it->second.last_seen_ms->load() < idle.count())
      return true;
  return state.session_pending_since && now - *state.session_pending_since < grace;
}

std::expected<void, std::string> send_control_message(const ControlHandle& state, std::string message) {
  std::optional<OutgoingSender> queue;
  {
    std::lock_guard l(state->mutex);
    if (!state->outgoing) return std::unexpected(std::string("手机控制通道尚未连接"));
    queue = *state->outgoing;
  }
  switch (queue->try_send(std::move(message))) {
    case OutgoingSender::TrySend::Sent: return {};
    case OutgoingSender::TrySend::Full: return std::unexpected(std::string("手机控制通道拥塞，消息未发送"));
    case OutgoingSender::TrySend::Closed: break;
  }
  return std::unexpected(std::string("手机控制通道已断开"));
}

std::vector<std::string> process_control_message(const ControlHandle& state, std::string_view text,
                                                 const media::BackendHandle& backend) {
  std::vector<std::string> replies;
  switch (wire::classify(text)) {
    case wire::PayloadKind::Ping:
      replies.push_back(wire::tcp_ping_reply(text, wire::wall_micros()));
      return replies;
    case wire::PayloadKind::Hello: {
      std::lock_guard l(state->mutex);
      replies.push_back(hello(*state, text));
      return replies;
    }
    case wire::PayloadKind::Other: break;
  }
  bool too_deep = false;
  auto m = parse_bounded_json(text, kMaxControlJsonDepth, &too_deep);
  if (m.is_discarded()) {
    if (too_deep)
      log::debug(kTarget, "Ignoring Tidelink control message nested deeper than " +
                              std::to_string(kMaxControlJsonDepth) + ": " + wire::loggable(text));
    else
      log::debug(kTarget, "Ignoring unknown Tidelink control message: " + wire::loggable(text));
    return replies;
  }
  std::lock_guard l(state->mutex);
  json_message(*state, text, m, backend, replies);
  return replies;
}

void reset_control_channel_state(ControlChannelState& state, const media::BackendHandle& backend) {
  state.outgoing.reset();
  clear_connection_fields(state);
  if (backend) backend->set_video_content_bounds(std::nullopt);
}

void prepare_for_connection(ControlChannelState& state, OutgoingSender outgoing) {
  state.outgoing = std::move(outgoing);
  clear_connection_fields(state);
  state.last_touch_seq = 0;
  state.last_touch_status = "等待鼠标操作";
}

}  // namespace receiver::tcp_server

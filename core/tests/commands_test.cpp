// Walks the command table: every name with valid, missing, wrong-typed,
// out-of-range, null and bytes payloads, with the exact argument-error texts.
#include "common/json_text.hpp"
#include "core/command_contract_results.hpp"
#include "core/commands.hpp"
#include "core/frame_tick.hpp"
#include "core/tests/loopback_exchange.hpp"
#include "core/tests/fake_host.hpp"
#include "tests/support/time_factor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

using namespace core;
using namespace core::commands;
using core::args::Param;
using core::args::Type;
using Json = nlohmann::json;

namespace {

// Replies from sync calls arrive before dispatch returns; async ones later.
struct Result {
  bool routed = false;
  std::optional<Outcome> outcome;
};

Result call(fakes::FakeHost& host, std::string_view name, const Json& payload, bool bytes = false) {
  // The ADB scan and the device search sweep the /24 of every address of
  // this machine (the search also broadcasts and multicasts): only inside
  // the lab, whose hosts are ours. Elsewhere they are not started.
  auto text_or_null = [&](const char* key) {
    return !payload.is_object() || !payload.contains(key) || payload[key].is_string() || payload[key].is_null();
  };
  const bool search = name == "search_devices" && !bytes && text_or_null("mode") && text_or_null("knownIp");
  // The search's own lab tests cover it end to end; here its reply window
  // (seconds per call) would only slow the table down.
  if (search || (name == "scan_local_network" && !std::getenv("NETLAB_NAME"))) return {true, Outcome(Json::array())};
  // Shared with the reply: one that comes after the wait below gave up must
  // not land in a promise that is gone.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto fut = promise->get_future();
  Result r;
  r.routed = dispatch(host, name, payload, bytes, [promise](const Outcome& o) { promise->set_value(o); });
  if (!r.routed) return r;
  // Generous: the mirroring start tries its modes one after another, each
  // waiting for its stream to appear before it counts as up. This thread is
  // the main thread meanwhile: window commands run their work there.
  const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(90));
  while (fut.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    host.drain_main();
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << name << ": no reply";
      return r;
    }
  }
  r.outcome = fut.get();
  return r;
}

Json valid_value(const Param& p) {
  switch (p.type) {
    case Type::Text: return "-probe";  // never a real path; tools refuse a leading "-"
    case Type::Bool: return false;
    case Type::U16:
    case Type::U32:
    case Type::U64: return 7;
    case Type::I32: return -7;
    case Type::Number: return 0.5;
    case Type::TextList: return Json::array({"a", "b"});
    case Type::TextMap: return Json::object({{"k", "v"}});
    case Type::Record:
      // Records with a reader of their own need their required fields; the
      // datagram of send_command stays on loopback.
      if (p.record == "SendCommandParams")
        return {{"device_ip", "127.0.0.1"}, {"device_port", 9}, {"event_name", "probe"}, {"event_data", nullptr}};
      if (p.record == "MirrorFailureAutoUploadContext")
        return {{"protocol", "webrtc"}, {"stage", "probe"}, {"error", "probe"}, {"triggered_at", "probe"}};
      if (p.record == "NativeWebRTCConfig")
        return {{"device_id", "tv"}, {"width", 1}, {"height", 1}, {"framerate", 1}, {"bitrate_kbps", 1},
                {"audio_enabled", false}};
      if (p.record == "DirectNegotiationConfig")  // nothing listens on loopback: refused at once
        return {{"host", "127.0.0.1"},     {"device_name", "probe"}, {"video_width", 1},   {"video_height", 1},
                {"video_fps", 1},          {"bitrate_kbps", 1},      {"enable_audio", false}, {"audio_codec", "aac"}};
      if (p.record == "TranscodeOptions")
        return {{"input_path", "-probe"}, {"output_dir", "-probe"}, {"format", "mp4"}, {"resolution", "720p"},
                {"quality", "high"}, {"hdr_to_sdr", false}};
      return Json::object();
    case Type::CutoutList: return Json::array({{{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}});
  }
  return nullptr;
}

Json wrong_type(const Param& p) {
  switch (p.type) {
    case Type::Text: return 5;
    case Type::Bool: return "true";
    case Type::U16:
    case Type::U32:
    case Type::U64:
    case Type::I32: return 1.5;
    case Type::Number: return "1";
    case Type::TextList: return Json::array({"a", 1});
    case Type::TextMap: return Json::object({{"k", 1}});
    case Type::Record: return "x";  // an array may be a record's field list
    case Type::CutoutList: return Json::array({{{"x", 1}, {"y", 2}, {"width", 3}, {"height", "4"}}});
  }
  return nullptr;
}

std::optional<Json> out_of_range(const Param& p) {
  switch (p.type) {
    case Type::U16: return 70000;
    case Type::U32: return 4294967296ull;
    case Type::U64: return -1;
    case Type::I32: return 2147483648ll;
    default: return std::nullopt;
  }
}

Json valid_payload(const Command& c) {
  Json j = Json::object();
  for (const auto& p : c.params) j[std::string(p.key)] = valid_value(p);
  return j;
}

std::string prefix(const Command& c, const Param& p) {
  return "invalid args `" + std::string(p.key) + "` for command `" + std::string(c.name) + "`: ";
}

std::string err(const Result& r) {
  return r.outcome && !r.outcome->has_value() ? r.outcome->error() : std::string("<no error>");
}

// The contract's bit for a reply's top-level JSON kind (a record carried as its
// JSON text counts as what the text holds).
unsigned kind_of(const nlohmann::ordered_json& v) {
  if (common::is_json_text(v)) return kind_of(nlohmann::ordered_json::parse(common::json_text_of(v)));
  if (v.is_null()) return contract::kNull;
  if (v.is_boolean()) return contract::kBool;
  if (v.is_number()) return contract::kNumber;
  if (v.is_string()) return contract::kString;
  if (v.is_array()) return contract::kArray;
  return contract::kObject;
}

// Where a value differs from its described shape (see the contract's results header):
// a kind it may not have, a field the page reads that is missing, or a field the
// description does not have; nested records and lists are walked too.
void shape_faults(const Json& shape, const nlohmann::ordered_json& value, const std::string& at,
                  std::vector<std::string>& faults) {
  if (common::is_json_text(value))
    return shape_faults(shape, nlohmann::ordered_json::parse(common::json_text_of(value)), at, faults);
  const unsigned kinds = shape.at("kinds").get<unsigned>();
  if (!(kinds & kind_of(value))) {
    faults.push_back(at + ": " + value.dump() + " is not of the described kinds " + std::to_string(kinds));
    return;
  }
  if (value.is_object() && shape.contains("fields")) {
    const auto& fields = shape.at("fields");
    for (const auto& [name, field] : fields.items()) {
      if (value.contains(name))
        shape_faults(field.at("shape"), value.at(name), at + "." + name, faults);
      else if (!field.at("optional").get<bool>())
        faults.push_back(at + "." + name + ": missing");
    }
    if (!shape.value("open", false))
      for (const auto& [name, v] : value.items())
        if (!fields.contains(name)) faults.push_back(at + "." + name + ": sent but not described");
  }
  if (value.is_array() && shape.contains("items"))
    for (std::size_t i = 0; i < value.size(); ++i)
      shape_faults(shape.at("items"), value[i], at + "[" + std::to_string(i) + "]", faults);
}

std::vector<std::string> shape_faults(std::string_view shape, const nlohmann::ordered_json& value,
                                      const std::string& root = "reply") {
  std::vector<std::string> faults;
  shape_faults(Json::parse(shape), value, root, faults);
  return faults;
}

bool is_arg_error(const Result& r) {
  return r.outcome && !r.outcome->has_value() && r.outcome->error().starts_with("invalid args ");
}

class CommandTable : public ::testing::Test {
 protected:
  // The commands run for real: their records and archives go to a throw-away HOME.
  void SetUp() override {
    char tmpl[] = "/tmp/qv-core-cmd-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    ::setenv("HOME", home_.c_str(), 1);
    // The data folders follow HOME too (the clear command removes some), and
    // the WebDAV servers the media commands start stay on loopback.
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);
    files::set_listen_address("127.0.0.1");
    // Relative paths in the payloads land in the throw-away folder too.
    previous_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(home_);
  }
  std::string home_;
  std::filesystem::path previous_cwd_;
  void TearDown() override {
    (void)stop_frame_tick(host.state<FrameTickState>());
    // Servers a test started hold this host: stop them before it goes. The
    // mirroring's media server would otherwise outlive the process (a child
    // is reaped, not killed, when its last handle goes) and keep its fixed
    // ports from the tests that follow.
    for (const char* name : {"stop_mirroring", "stop_media_server", "stop_transfer_server"}) {
      auto done = std::make_shared<std::promise<void>>();
      auto fut = done->get_future();
      if (dispatch(host, name, Json::object(), false, [done](const Outcome&) { done->set_value(); }))
        fut.wait_for(std::chrono::seconds(10));
    }
    std::error_code ec;
    std::filesystem::current_path(previous_cwd_, ec);
    std::filesystem::remove_all(home_, ec);
  }
  fakes::FakeHost host;
};

}  // namespace

TEST_F(CommandTable, HasTheRoutesOfAllNames) {
  const auto t = table();
  ASSERT_EQ(t.size(), 124u);
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& c : t) {
    EXPECT_TRUE(names.insert(c.name).second) << "duplicate " << c.name;
    EXPECT_GE(c.name.size(), 11u) << c.name;
    EXPECT_LE(c.name.size(), 47u) << c.name;
    EXPECT_EQ(c.route == Route::Sync, c.sync != nullptr) << c.name;
    EXPECT_EQ(c.route == Route::Async, c.async != nullptr) << c.name;
    sync += c.route == Route::Sync;
    EXPECT_EQ(find(c.name), &c);
  }
  EXPECT_EQ(sync, 43);
  EXPECT_EQ(t.size() - sync, 81u);
  // A few routes and declarations the interface relies on.
  EXPECT_EQ(find("start_frame_tick")->route, Route::Sync);
  EXPECT_EQ(find("create_tv_window")->route, Route::Async);
  // Declared sync, run off the main thread: a preview of 50 MiB would stall every window.
  EXPECT_EQ(find("read_local_file_bytes")->route, Route::Async);
  EXPECT_EQ(find("search_devices")->route, Route::Async);
  const auto& text = *find("send_receiver_text");
  ASSERT_EQ(text.params.size(), 5u);
  EXPECT_EQ(text.params[2].key, "cursor");
  EXPECT_TRUE(text.params[2].optional);
  EXPECT_EQ(text.params[2].type, Type::I32);
}

TEST_F(CommandTable, NamesMatchExactlyOrFallThrough) {
  for (const char* name : {"Get_local_host_name", "get_local_host_name ", " get_local_host_name", "get_local_host",
                           "", "x", "plugin:os|platform", "get_local_host_namex"}) {
    auto r = call(host, name, Json::object());
    EXPECT_FALSE(r.routed) << name;
  }
  EXPECT_TRUE(call(host, "get_local_host_name", Json::object()).routed);
}

TEST_F(CommandTable, EveryCommandAcceptsItsValidPayload) {
  for (const auto& c : table()) {
    auto r = call(host, c.name, valid_payload(c));
    ASSERT_TRUE(r.routed) << c.name;
    ASSERT_TRUE(r.outcome) << c.name;
    EXPECT_FALSE(is_arg_error(r)) << c.name << ": " << r.outcome->error();
    if (!r.outcome->has_value()) {
      EXPECT_THAT(r.outcome->error(), ::testing::Not(::testing::HasSubstr("panicked")));
    } else {
      // The page's types say what a reply is: a reply of another kind would reach it unseen.
      const auto shape = std::find_if(contract::kResults.begin(), contract::kResults.end(),
                                      [&](const auto& s) { return s.command == c.name; });
      ASSERT_NE(shape, contract::kResults.end()) << c.name;
      EXPECT_TRUE(shape->kinds & kind_of(**r.outcome)) << c.name << " replied " << r.outcome->value().dump();
      // And field by field: a field an encoder drops, renames or writes as another kind.
      EXPECT_THAT(shape_faults(shape->shape, **r.outcome), ::testing::IsEmpty()) << c.name;
    }
  }
  // The events the commands sent on the way, as the page's listeners take them.
  for (const auto& e : host.events()) {
    const auto shape = std::find_if(contract::kEvents.begin(), contract::kEvents.end(),
                                    [&](const auto& s) { return s.event == e.name; });
    if (shape == contract::kEvents.end()) continue;
    EXPECT_THAT(shape_faults(shape->shape, nlohmann::ordered_json(e.payload), "payload"), ::testing::IsEmpty())
        << e.name;
  }
}

// The comparison itself: what it must find, on records written as the encoders would.
TEST(ReplyShape, FindsMissingExtraAndMistypedFields) {
  const auto* results = &contract::kResults;
  auto shape_of = [&](std::string_view command) {
    return std::find_if(results->begin(), results->end(), [&](const auto& s) { return s.command == command; })->shape;
  };
  using OJ = nlohmann::ordered_json;
  const OJ status = {{"phase", "idle"}, {"label", "x"}, {"bindIp", nullptr}, {"signalingPort", nullptr},
                     {"ssid", nullptr}, {"connected", false}, {"error", nullptr}};
  EXPECT_THAT(shape_faults(shape_of("get_receiver_status"), status), ::testing::IsEmpty());
  EXPECT_THAT(shape_faults(shape_of("get_receiver_status"), common::json_text(status)), ::testing::IsEmpty());
  struct Case {
    const char* command;
    OJ reply;
    const char* fault;
  };
  OJ no_label = status, extra = status, wrong = status;
  no_label.erase("label");
  extra["running"] = true;
  wrong["connected"] = "yes";
  const OJ device = {{"id", nullptr}, {"name", "tv"}, {"ip", "10.0.0.2"}, {"port", 8}, {"model", nullptr},
                     {"device_type", nullptr}, {"service_role", nullptr}, {"platform", nullptr}};
  OJ portless = device;
  portless["port"] = "8";
  const OJ size = {{"videos", 1}, {"music", 0}, {"images", 0}, {"documents", 0}, {"total_size", 12}};
  const Case cases[] = {
      {"get_receiver_status", no_label, "reply.label: missing"},
      {"get_receiver_status", extra, "reply.running: sent but not described"},
      {"get_receiver_status", wrong, "reply.connected: \"yes\" is not of the described kinds 2"},
      {"search_devices", OJ::array({device, portless}), "reply[1].port: \"8\" is not of the described kinds 5"},
      {"scan_media_folder", size, "reply.total_size: 12 is not of the described kinds 8"},
      {"stop_mirroring", OJ(true), "reply: true is not of the described kinds 1"},
      // Always an error on this platform: any success is a fault.
      {"start_native_webrtc", OJ(nullptr), "reply: null is not of the described kinds 0"},
  };
  for (const auto& c : cases) EXPECT_THAT(shape_faults(shape_of(c.command), c.reply), ::testing::ElementsAre(c.fault)) << c.command;
  // Optional fields may be absent; a free-form value takes anything.
  OJ lean = status;
  lean.erase("bindIp");
  EXPECT_THAT(shape_faults(shape_of("get_receiver_status"), lean), ::testing::IsEmpty());
  EXPECT_THAT(shape_faults(shape_of("get_device_details"), OJ::object({{"model", "x"}})), ::testing::IsEmpty());
}

TEST_F(CommandTable, MissingRequiredKeysAndNonObjectPayloads) {
  for (const auto& c : table()) {
    for (std::size_t i = 0; i < c.params.size(); ++i) {
      const auto& p = c.params[i];
      if (p.optional) continue;
      auto payload = valid_payload(c);
      payload.erase(std::string(p.key));
      payload[std::string(p.key) + "X"] = valid_value(p);  // another word form is not the key
      auto r = call(host, c.name, payload);
      ASSERT_TRUE(r.outcome) << c.name;
      EXPECT_EQ(err(r), prefix(c, p) + "command " + std::string(c.name) + " missing required key " +
                                             std::string(p.key));
    }
    // A payload that is not an object fails the first required key as missing.
    auto first = std::find_if(c.params.begin(), c.params.end(), [](const Param& p) { return !p.optional; });
    auto r = call(host, c.name, Json::array({1, 2}));
    ASSERT_TRUE(r.outcome) << c.name;
    if (first != c.params.end() && first == c.params.begin()) {
      EXPECT_EQ(err(r), prefix(c, *first) + "command " + std::string(c.name) +
                                             " missing required key " + std::string(first->key));
    } else {
      EXPECT_FALSE(is_arg_error(r) && first == c.params.end()) << c.name;
    }
  }
}

TEST_F(CommandTable, WrongTypesOutOfRangeAndNull) {
  for (const auto& c : table()) {
    for (const auto& p : c.params) {
      auto payload = valid_payload(c);
      payload[std::string(p.key)] = wrong_type(p);
      auto r = call(host, c.name, payload);
      ASSERT_TRUE(r.outcome) << c.name;
      EXPECT_THAT(err(r), ::testing::StartsWith(prefix(c, p) + "invalid type: ")) << c.name;

      if (auto big = out_of_range(p)) {
        payload[std::string(p.key)] = *big;
        r = call(host, c.name, payload);
        EXPECT_EQ(err(r), prefix(c, p) + "invalid value: integer `" + big->dump() + "`, expected " +
                                               (p.type == Type::U16   ? "u16"
                                                : p.type == Type::U32 ? "u32"
                                                : p.type == Type::U64 ? "u64"
                                                                      : "i32"))
            << c.name;
      }

      payload[std::string(p.key)] = nullptr;
      r = call(host, c.name, payload);
      if (p.optional) {
        EXPECT_FALSE(is_arg_error(r)) << c.name << "." << p.key << ": null is absent";
      } else {
        EXPECT_THAT(err(r), ::testing::StartsWith(prefix(c, p) + "invalid type: null, expected"))
            << c.name;
      }
    }
  }
}

TEST_F(CommandTable, BytesPayloadFailsTheFirstDeclaredKey) {
  for (const auto& c : table()) {
    auto r = call(host, c.name, Json::binary({1, 2, 3}), true);
    ASSERT_TRUE(r.outcome) << c.name;
    if (c.params.empty()) {
      EXPECT_FALSE(is_arg_error(r)) << c.name;
    } else {
      const auto& p = c.params.front();
      EXPECT_EQ(err(r), prefix(c, p) + "command " + std::string(c.name) + " expected a value for key " +
                                             std::string(p.key) + " but the IPC call used a bytes payload");
    }
  }
}

TEST_F(CommandTable, EdgeCasesOfTheInterface) {
  auto r = call(host, "log_message", Json::object());
  EXPECT_EQ(err(r),
            "invalid args `msg` for command `log_message`: command log_message missing required key msg");
  EXPECT_FALSE(is_arg_error(call(host, "log_message", {{"msg", "hi"}})));

  r = call(host, "set_receiver_muted", {{"muted", "true"}});
  EXPECT_EQ(err(r),
            "invalid args `muted` for command `set_receiver_muted`: invalid type: string \"true\", expected a boolean");

  r = call(host, "start_signaling_server", {{"port", 70000}});
  EXPECT_EQ(err(r),
            "invalid args `port` for command `start_signaling_server`: invalid value: integer `70000`, expected u16");

  EXPECT_FALSE(is_arg_error(call(host, "send_receiver_touch_event", {{"action", "down"}, {"x", 0}, {"y", 1}, {"seq", 1}})));
  EXPECT_FALSE(is_arg_error(call(host, "wait_for_rtsp_player_ready", {{"rtspUrl", "rtsp://x"}, {"timeoutMs", nullptr}})));
  r = call(host, "wait_for_rtsp_player_ready", {{"rtspUrl", "rtsp://x"}, {"timeoutMs", -5}});
  EXPECT_TRUE(is_arg_error(r));
  for (const Json& any : {Json::object(), Json::array(), Json("x"), Json(nullptr)})
    EXPECT_FALSE(is_arg_error(call(host, "get_network_adapters", any)));
  // Keys the command does not declare are ignored, whatever they hold.
  EXPECT_FALSE(is_arg_error(call(host, "search_devices", {{"Mode", 5}, {"known_ip", Json::array()}})));
  r = call(host, "update_receiver_video_surface",
           {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"visible", true}, {"cutouts", {{{"x", 1}}}}});
  EXPECT_EQ(err(r), "invalid args `cutouts` for command `update_receiver_video_surface`: missing field `y`");
  // A cut-out may come as its four fields in order, as a sequence; only of that length.
  const Json surface = {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"visible", true}};
  auto with_cutouts = [&](Json list) {
    Json a = surface;
    a["cutouts"] = std::move(list);
    return call(host, "update_receiver_video_surface", a);
  };
  EXPECT_FALSE(is_arg_error(with_cutouts(Json::array({Json::array({8, 8, 100, 40}), {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}))));
  EXPECT_EQ(err(with_cutouts(Json::array({Json::array({8, 8, 100})}))),
            "invalid args `cutouts` for command `update_receiver_video_surface`: invalid length 3, expected struct Cutout "
            "with 4 elements");
  EXPECT_TRUE(is_arg_error(with_cutouts(Json::array({Json::array({8, 8, 100, 1.5})}))));
  r = call(host, "get_local_host_name", {{"ignored", 1}});
  ASSERT_TRUE(r.outcome);
  // Fractions, negatives and big numbers are refused for unsigned keys, integers are valid numbers.
  EXPECT_TRUE(is_arg_error(call(host, "start_frame_tick", {{"fps", 30.0}})));
  EXPECT_TRUE(is_arg_error(call(host, "start_frame_tick", {{"fps", -1}})));
  // The first failing key stops the reading.
  r = call(host, "send_receiver_text", {{"text", 1}, {"seq", "x"}});
  EXPECT_THAT(err(r), ::testing::StartsWith("invalid args `text`"));
}

TEST_F(CommandTable, FixedAnswersOfThisPlatform) {
  auto r = call(host, "describe_foreground_window", Json::object());
  EXPECT_EQ(r.outcome->value_or(nullptr), Json("非 Windows 平台不做前台窗口诊断"));
  r = call(host, "read_clipboard_file_paths", Json::object());
  EXPECT_EQ(r.outcome->value_or(nullptr), Json::array());
  r = call(host, "start_native_webrtc",
           {{"config",
             {{"device_id", "tv"}, {"width", 1920}, {"height", 1080}, {"framerate", 30}, {"bitrate_kbps", 8000},
              {"audio_enabled", true}}}});
  EXPECT_EQ(err(r), "Native WebRTC 仅在 Windows 版本启用，macOS 当前不支持该链路");
  r = call(host, "stop_native_webrtc", Json::object());
  EXPECT_EQ(r.outcome->value_or(1), Json(nullptr));
  r = call(host, "clear_native_webrtc_launch_recommendation_cache", Json::object());
  EXPECT_EQ(r.outcome->value_or(nullptr), Json(false));
  r = call(host, "get_rtsp_player_session_count", {{"rtspUrl", "rtsp://x"}});
  EXPECT_EQ(err(r), "invalid rtsp url: rtsp://x");
  setenv("COMPUTERNAME", "  desk-1 ", 1);
  r = call(host, "get_local_host_name", Json::object());
  EXPECT_EQ(r.outcome->value_or(nullptr), Json("desk-1"));
  unsetenv("COMPUTERNAME");
}

TEST(CommandPanics, AnExceptionIsAnsweredAndTheDispatcherGoesOn) {
  fakes::FakeHost host;
  host.states.by_type.erase(std::type_index(typeid(files::MediaServerState)));
  auto r = call(host, "set_tray_mirror_text", {{"text", "x"}});
  EXPECT_THAT(err(r), ::testing::StartsWith("command `set_tray_mirror_text` panicked: "));
  r = call(host, "check_media_server_status", Json::object());
  EXPECT_THAT(err(r), ::testing::StartsWith("command `check_media_server_status` panicked: "));
  r = call(host, "read_clipboard_file_paths", Json::object());
  EXPECT_EQ(r.outcome->value_or(nullptr), Json::array());
}

namespace {
class ThrowingWindows : public fakes::FakeWindows {
 public:
  std::expected<void, std::string> create(const WindowSpec&) override { throw std::runtime_error("no display"); }
};
class ThrowingHost : public fakes::FakeHost {
 public:
  ThrowingWindows throwing;
  WindowSystem& windows() override { return throwing; }
};
}  // namespace

TEST(CommandPanics, AWindowJobThatThrowsOnTheMainThreadIsAnsweredThere) {
  ThrowingHost host;
  auto r = call(host, "create_tv_window", Json::object());
  EXPECT_EQ(err(r), "command `create_tv_window` panicked: no display");
  // The main thread (this one) goes on, and so do later window commands.
  host.throwing.windows.emplace("tv-console", fakes::FakeWindow{});
  r = call(host, "create_tv_window", Json::object());
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->value_or(1), Json(nullptr));
}

namespace {

// Windows whose creation waits until released: a main thread held busy.
class GatedWindows : public fakes::FakeWindows {
 public:
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  std::expected<void, std::string> create(const WindowSpec& spec) override {
    std::unique_lock lock(m);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    lock.unlock();
    return FakeWindows::create(spec);
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

// Four runtime threads and a main thread that runs what is posted to it.
class GatedHost : public fakes::FakeHost {
 public:
  GatedHost() : FakeHost(4), main_([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        drain_main();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }) {}
  ~GatedHost() override {
    gated.release();
    main_.request_stop();
    main_.join();
  }
  GatedWindows gated;
  WindowSystem& windows() override { return gated; }

 private:
  std::jthread main_;
};

}  // namespace

TEST(CommandConcurrency, AMainThreadHeldByWindowWorkLeavesTheRuntimeFree) {
  GatedHost host;
  // More window commands than runtime threads: each one waiting on a runtime
  // thread for the main thread would take them all.
  constexpr int kWindows = 6;
  std::vector<std::promise<Outcome>> replies(kWindows + 1);
  for (int i = 0; i < kWindows; ++i)
    ASSERT_TRUE(dispatch(host, "create_tv_window", Json::object(), false,
                         [&, i](const Outcome& o) { replies[i].set_value(o); }));
  ASSERT_TRUE(dispatch(host, "create_file_browser_window", Json::object(), false,
                       [&](const Outcome& o) { replies[kWindows].set_value(o); }));
  {
    std::unique_lock lock(host.gated.m);
    ASSERT_TRUE(host.gated.cv.wait_for(lock, test_support::scaled(std::chrono::seconds(10)),
                                       [&] { return host.gated.inside == 1; }))
        << "the first window is being built on the main thread";
  }
  // The main thread is held; the runtime still serves a network exchange and
  // an async command, and a sync command answers inside the call.
  auto exchange = boost::asio::co_spawn(host.executor(), test_support::loopback_round_trip(), boost::asio::use_future);
  ASSERT_EQ(exchange.wait_for(test_support::scaled(std::chrono::seconds(10))), std::future_status::ready)
      << "the runtime is stalled by the busy main thread";
  EXPECT_EQ(exchange.get(), "pong");
  std::promise<Outcome> ip;
  ASSERT_TRUE(dispatch(host, "get_local_mac_address", Json::object(), false, [&](const Outcome& o) { ip.set_value(o); }));
  EXPECT_EQ(ip.get_future().wait_for(test_support::scaled(std::chrono::seconds(10))), std::future_status::ready);
  bool answered = false;
  dispatch(host, "read_clipboard_file_paths", Json::object(), false, [&](const Outcome&) { answered = true; });
  EXPECT_TRUE(answered);
  {
    std::lock_guard lock(host.gated.m);
    EXPECT_EQ(host.gated.inside, 1) << "window work runs one at a time, on the main thread";
  }
  host.gated.release();
  for (auto& r : replies) {
    auto f = r.get_future();
    ASSERT_EQ(f.wait_for(test_support::scaled(std::chrono::seconds(10))), std::future_status::ready);
    EXPECT_EQ(f.get().value_or(1), Json(nullptr));
  }
  EXPECT_TRUE(host.gated.exists("tv-console"));
  EXPECT_TRUE(host.gated.exists("file-browser-window"));
}

#include "discovery/native_webrtc.hpp"
#include "tests/support/file_io.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace native_webrtc {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kRefusal = "Native WebRTC 仅在 Windows 版本启用，macOS 当前不支持该链路";

TEST(NativeWebRtc, RefusalTextIs74Bytes) {
  EXPECT_EQ(kUnsupported, kRefusal);
  EXPECT_EQ(kUnsupported.size(), 74u);
}

TEST(NativeWebRtc, Rfc3339UtcWithFewestFractionDigits) {
  using namespace std::chrono;
  const auto base = sys_days{2026y / 12 / 15} + 8h + 5min + 9s;
  const std::pair<system_clock::duration, const char*> cases[] = {
      {0ns, "2026-12-15T08:05:09+00:00"},
      {120ms, "2026-12-15T08:05:09.120+00:00"},
      {1us, "2026-12-15T08:05:09.000001+00:00"},
      {123456789ns, "2026-12-15T08:05:09.123456789+00:00"},
      {5000ns, "2026-12-15T08:05:09.000005+00:00"},
  };
  for (auto [extra, text] : cases)
    EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(base) + extra), text);
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{} - 1s), "1969-12-31T23:59:59+00:00");
}

const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

TEST(NativeWebRtc, RecordsInDeclaredOrder) {
  EXPECT_EQ(launch_recommendation("T").dump(),
            R"({"strategy_id":"non_windows_unsupported","source_kind":"display","capture_backend":null,)"
            R"("capture_api":null,"preferred_encoder_override":null,"reason":")" +
                kRefusal + R"(","risk_level":"high","is_cached":false,"detected_at":"T",)"
                           R"("environment_signature":"non_windows"})");
  EXPECT_EQ(boot_policy().dump(), R"({"native_allowed":false,"preferred_protocol":"webview_webrtc",)"
                                  R"("strategy_id":"non_windows_unsupported","risk_level":"high","reason":")" +
                                      kRefusal + R"("})");
  EXPECT_EQ(hardware_diagnostics("T").dump(),
            R"({"generated_at":"T","report_text":")" + kRefusal +
                R"(","report":{"generated_at":"T","native_webrtc":{"reason":")" + kRefusal +
                R"(","supported":false},"platform":"non_windows"}})");
  EXPECT_EQ(configure_bundled_gstreamer(), Json({{"mode", "non_windows"}}));
  EXPECT_TRUE(std::regex_match(now_rfc3339_utc(), kTime));
}

TEST(NativeWebRtc, SnapshotHasTheTwentyThreeKeys) {
  const auto s = debug_snapshot("T");
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("generated_at", "session_id", "running", "config", "bundled_gstreamer",
                                           "host_fingerprint", "monitor_inventory", "available_encoders",
                                           "selected_encoder", "encoder_details", "capture_src", "video_fit_segment",
                                           "video_queue_segment", "rtp_queue_segment", "audio_chain", "pipeline_str",
                                           "low_latency_mode", "last_layout", "negotiation", "last_error",
                                           "last_stop_reason", "stopped_at", "recent_events"));
  EXPECT_EQ(s["config"], nullptr);
  EXPECT_EQ(s["recent_events"], OrderedJson::array());
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["last_error"], kRefusal);
  EXPECT_EQ(s["bundled_gstreamer"].dump(), R"({"mode":"non_windows"})");
  EXPECT_EQ(s["negotiation"].dump(),
            R"({"negotiation_needed_count":0,"negotiation_needed_at":null,"offer_created_at":null,)"
            R"("local_description_set_at":null,"answer_received_at":null,"remote_description_set_at":null,)"
            R"("local_candidates_emitted":0,"remote_candidates_received":0,"last_local_candidate_type":null,)"
            R"("last_remote_candidate_type":null})");
}

using test_support::read_file;

TEST(NativeWebRtc, SnapshotExportReplacesTheFile) {
  const fs::path dir = fs::temp_directory_path() / ("qv-native-snapshot-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto path = dir / "native_webrtc_debug_snapshot.json";
  {
    std::ofstream(path) << std::string(10000, 'x');
  }
  ASSERT_TRUE(export_native_webrtc_debug_snapshot_to_path(path));
  const auto first = read_file(path);
  ASSERT_TRUE(export_native_webrtc_debug_snapshot_to_path(path));
  const auto second = read_file(path);
  EXPECT_TRUE(first.starts_with("{\n  \"generated_at\": \""));
  EXPECT_NE(first.back(), '\n');
  EXPECT_NE(first.find("\n  \"recent_events\": []\n}"), std::string::npos);
  auto without_time = [](std::string s) { return std::regex_replace(s, std::regex("\"generated_at\": \"[^\"]*\""), ""); };
  EXPECT_EQ(without_time(first), without_time(second));
  EXPECT_EQ(Json::parse(second).size(), 23u);

  auto failed = export_native_webrtc_debug_snapshot_to_path(dir / "missing" / "x.json");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to write Native WebRTC debug snapshot " + (dir / "missing" / "x.json").string() +
                                ": No such file or directory (os error 2)");
  fs::remove_all(dir);
}

TEST(NativeWebRtcConfig, RequiredOptionalAndTypes) {
  const Json required = {{"device_id", "tv-1"}, {"width", 1920},          {"height", 1080},
                         {"framerate", 30},     {"bitrate_kbps", 8000}, {"audio_enabled", true}};
  auto only_required = read_native_webrtc_config(required);
  ASSERT_TRUE(only_required) << only_required.error();
  EXPECT_EQ(only_required->width, 1920u);
  EXPECT_FALSE(only_required->source_id || only_required->monitor_handle || only_required->compatibility_strategy);

  auto with = [&](const char* key, Json v) {
    Json j = required;
    j[key] = std::move(v);
    return j;
  };
  auto without = [&](const char* key) {
    Json j = required;
    j.erase(key);
    return j;
  };
  struct Case {
    Json input;
    std::string error;
  };
  const Case cases[] = {
      {with("future_field", Json::array()), ""},
      {with("source_id", nullptr), ""},
      {with("monitor_handle", 4294967296ull), ""},
      {with("monitor_index", nullptr), ""},
      {without("device_id"), "missing field `device_id`"},
      {without("audio_enabled"), "missing field `audio_enabled`"},
      {with("width", 4294967296ull), "invalid value: integer `4294967296`, expected u32"},
      {with("width", nullptr), "invalid type: null, expected u32"},
      {with("framerate", 29.97), "invalid type: floating point `29.97`, expected u32"},
      {with("audio_enabled", "yes"), R"(invalid type: string "yes", expected a boolean)"},
      {with("fit_mode", 3), "invalid type: integer `3`, expected a string"},
      {with("source_width", -1), "invalid value: integer `-1`, expected u32"},
      {Json::array({"tv", nullptr, nullptr, nullptr, 1, 2, 3, 4, false, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr}),
       ""},
      {Json::array({"tv", nullptr, nullptr, nullptr, 1, 2, 3, 4, false}),
       "invalid length 9, expected struct NativeWebRTCConfig with 18 elements"},
      {Json("tv"), R"(invalid type: string "tv", expected struct NativeWebRTCConfig)"},
  };
  for (const auto& c : cases) {
    auto r = read_native_webrtc_config(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.input.dump() << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.input.dump();
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto big = read_native_webrtc_config(with("monitor_handle", 4294967296ull));
  EXPECT_EQ(big->monitor_handle, 4294967296ull);
  EXPECT_EQ(to_json(*only_required).size(), 18u);
  EXPECT_EQ(to_json(*read_native_webrtc_config(to_json(*big))), to_json(*big));
}

}  // namespace
}  // namespace native_webrtc

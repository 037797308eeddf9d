// The mirroring request's two JSON forms, the pipeline plan and its log
// lines, and the smoke test's request, configuration filling, report and
// normalisers.
#include "capture/tests/fake_screen_capture.hpp"
#include "common/json.hpp"
#include "rtsp/pipeline_plan.hpp"
#include "rtsp/smoke_test.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lr = publisher::legacy_rtsp;
using nlohmann::json;

namespace {
json parse(const std::string& text) {
  auto j = common::json::parse_strict(text);
  EXPECT_TRUE(j) << j.error();
  return j ? *j : json();
}
}  // namespace

TEST(MirrorConfigReader, ObjectAndArrayForms) {
  auto full = lr::read_mirror_config(parse(
      R"({"width":1920,"height":1080,"framerate":30,"bitrate":"6000k","rtsp_profile":"p","fit_mode":"contain",)"
      R"("audio_enabled":true,"audio_device":"BlackHole 2ch","source_id":"monitor-1","monitor_index":1,)"
      R"("monitor_handle":18446744073709551615,"crop_x":-100,"crop_y":-2147483648,"crop_w":0,"crop_h":4294967295,)"
      R"("frame_rate":60})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->framerate, 30u);  // the misspelt key is skipped
  EXPECT_EQ(full->monitor_handle, 18446744073709551615ull);
  EXPECT_EQ(full->crop_x, -100);
  EXPECT_EQ(full->crop_h, 4294967295u);
  EXPECT_EQ(full->audio_device, "BlackHole 2ch");

  auto as_array = lr::read_mirror_config(parse(
      R"([1920,1080,30,"6000k","p","contain",true,"BlackHole 2ch","monitor-1",1,18446744073709551615,-100,-2147483648,0,4294967295])"));
  ASSERT_TRUE(as_array) << as_array.error();
  EXPECT_EQ(*as_array, *full);

  auto empty = lr::read_mirror_config(parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, lr::MirrorConfig{});
  EXPECT_EQ(*lr::read_mirror_config(parse(R"({"audio_enabled":null,"width":null})")), lr::MirrorConfig{});
  EXPECT_EQ(*lr::read_mirror_config(json(std::vector<json>(15, nullptr))), lr::MirrorConfig{});
}

TEST(MirrorConfigReader, RejectsWithTheReadersWording) {
  struct Case {
    std::string input, error;
  } cases[] = {
      {R"({"monitor_handle":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"width":1920.5})", "invalid type: floating point `1920.5`, expected u32"},
      {R"({"width":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"crop_x":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"bitrate":6000})", "invalid type: integer `6000`, expected a string"},
      {R"({"audio_enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"[" + std::string(13 * 5, ' ') + "null,null,null,null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 14, expected struct MirrorConfig with 15 elements"},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 16, expected fewer elements in array"},
      {"\"config\"", "invalid type: string \"config\", expected struct MirrorConfig"},
  };
  for (const auto& c : cases) {
    auto r = lr::read_mirror_config(parse(c.input));
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
  // A repeated key never reaches the reader: the strict parser refuses it.
  EXPECT_FALSE(common::json::parse_strict(R"({"bitrate":"1k","bitrate":"2k"})"));
}

TEST(PipelinePlan, SourceKindAudioAndTheFiveLogLines) {
  lr::MirrorConfig none;
  auto plan = rtsp::build_rtsp_pipeline_plan(none);
  EXPECT_EQ(plan.source_kind, rtsp::CaptureSourceKind::Display);
  EXPECT_FALSE(plan.audio_requested);
  EXPECT_TRUE(rtsp::plan_runs_encoder_probe(plan));
  EXPECT_EQ(rtsp::publisher_backend_refusal(plan.publisher_backend), "");

  lr::MirrorConfig crop_w0;
  crop_w0.crop_w = 0;
  EXPECT_EQ(rtsp::build_rtsp_pipeline_plan(crop_w0).source_kind, rtsp::CaptureSourceKind::Area);
  lr::MirrorConfig xy;
  xy.crop_x = 5;
  xy.crop_y = -3;
  xy.audio_enabled = false;
  EXPECT_EQ(rtsp::build_rtsp_pipeline_plan(xy).source_kind, rtsp::CaptureSourceKind::Display);
  EXPECT_FALSE(rtsp::build_rtsp_pipeline_plan(xy).audio_requested);
  xy.audio_enabled = true;
  EXPECT_TRUE(rtsp::build_rtsp_pipeline_plan(xy).audio_requested);

  auto lines = rtsp::rtsp_pipeline_plan_log_lines(none, plan);
  EXPECT_EQ(lines[0], "[RTSP] source=None monitor_index=None crop=(None,None,None,None)");
  EXPECT_EQ(lines[1], "[RTSP] active_capture_backend=legacy_ffmpeg preferred_native_backend=macos_screencapturekit "
                      "publisher_backend=legacy_sidecar_rtsp native_target_backend=macos_screencapturekit");
  EXPECT_EQ(lines[2], "[RTSP] video_encoder active=legacy_ffmpeg_x264 preferred=macos_videotoolbox_h264 "
                      "encoder_target_capture_backend=macos_screencapturekit keeps_legacy_ffmpeg_bridge=true");
  EXPECT_EQ(lines[3], "[RTSP] protocol=Rtsp source_kind=Display audio_requested=false legacy_sidecars=true");
  EXPECT_EQ(lines[4], "[RTSP] current migration stage keeps publisher protocol=Rtsp capture_backend=legacy_ffmpeg "
                      "target_capture_backend=macos_screencapturekit active_encoder=legacy_ffmpeg_x264 "
                      "preferred_encoder=macos_videotoolbox_h264");
  lr::MirrorConfig named;
  named.source_id = "mon\"itor-1";
  named.monitor_index = 1;
  named.crop_x = -100;
  named.crop_w = 640;
  auto area = rtsp::build_rtsp_pipeline_plan(named);
  auto l2 = rtsp::rtsp_pipeline_plan_log_lines(named, area);
  EXPECT_EQ(l2[0], "[RTSP] source=Some(\"mon\\\"itor-1\") monitor_index=Some(1) crop=(Some(-100),None,Some(640),None)");
  EXPECT_EQ(l2[3], "[RTSP] protocol=Rtsp source_kind=Area audio_requested=false legacy_sidecars=true");

  EXPECT_EQ(rtsp::publisher_backend_refusal(rtsp::PublisherBackend::NativeRtsp), "原生 RTSP 发布链路尚未接入");
  EXPECT_EQ(rtsp::publisher_backend_refusal(rtsp::PublisherBackend::NativeWebrtc), "RTSP 请求落到了错误的 WebRTC 发布链路");
  EXPECT_EQ(rtsp::publisher_backend_refusal(rtsp::PublisherBackend::Unsupported), "当前平台暂不支持该 RTSP 发布链路");
  rtsp::RtspPipelinePlan legacy;
  legacy.preferred_encoder = rtsp::VideoEncoderBackend::LegacyFfmpegX264;
  EXPECT_FALSE(rtsp::plan_runs_encoder_probe(legacy));
}

TEST(SmokeTestRequest, ObjectAndArrayForms) {
  auto obj = rtsp::read_rtsp_smoke_test_request(parse(R"({"config":{"width":1280},"run_duration_ms":2500,"x":1})"));
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_FALSE(obj->rtsp_url);
  EXPECT_EQ(obj->config.width, 1280u);
  EXPECT_EQ(obj->run_duration_ms, 2500u);
  auto arr = rtsp::read_rtsp_smoke_test_request(parse(R"(["rtsp://127.0.0.1:8554/live/a",{}])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->rtsp_url, "rtsp://127.0.0.1:8554/live/a");
  EXPECT_FALSE(arr->run_duration_ms);
  struct Case {
    std::string input, error;
  } cases[] = {
      {R"({"rtsp_url":null})", "missing field `config`"},
      {R"({"config":{},"run_duration_ms":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"config":{},"run_duration_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"config":7})", "invalid type: integer `7`, expected struct MirrorConfig"},
      {R"([null])", "invalid length 1, expected struct RtspSmokeTestRequest with 3 elements"},
      {R"([null,{},1,2])", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = rtsp::read_rtsp_smoke_test_request(parse(c.input));
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(SmokeTestConfig, FilledFromTheFirstDisplayOnlyWhenNothingIsNamed) {
  capture::testing::FakeScreenCapture broken;
  broken.content = std::unexpected(std::string("capture refused"));
  lr::MirrorConfig named;
  named.monitor_index = 2;
  ASSERT_TRUE(rtsp::hydrate_rtsp_smoke_test_config(named, broken));  // not asked
  EXPECT_FALSE(named.source_id);
  lr::MirrorConfig open;
  // The source report's own errors come back unchanged.
  EXPECT_EQ(rtsp::hydrate_rtsp_smoke_test_config(open, broken).error(), "ScreenCaptureKit unavailable: capture refused");

  capture::testing::FakeScreenCapture none;
  EXPECT_EQ(rtsp::hydrate_rtsp_smoke_test_config(open, none).error(), "ScreenCaptureKit did not return any displays");

  capture::testing::FakeScreenCapture one;
  one.content->displays = {capture::testing::display(5, 0, 0, 1280, 720)};
  one.monitor_list = std::vector{capture::testing::monitor(5, "Main", true, 0, 0, 1280, 720)};
  auto report = capture::sources::build_screencapturekit_source_report(one);
  ASSERT_TRUE(report && !report->mappings.empty());
  const auto& src = report->mappings.front().source;
  lr::MirrorConfig keep_width;
  keep_width.width = 800;
  ASSERT_TRUE(rtsp::hydrate_rtsp_smoke_test_config(keep_width, one));
  EXPECT_EQ(keep_width.source_id, src.id);
  EXPECT_EQ(keep_width.monitor_index, src.monitor_index);
  EXPECT_EQ(keep_width.width, 800u);
  EXPECT_EQ(keep_width.height, src.height.value_or(1080));
}

TEST(SmokeTestNormalisers, MergeByKeyKeepingPositionAndTheLongestTexts) {
  using S = lr::RtspSenderStateEvent;
  auto merged = rtsp::normalize_rtsp_smoke_sender_states({S{3, "streaming", "a", "x", std::nullopt, false},
                                                          S{3, "preparing", "a", std::nullopt, std::nullopt, true},
                                                          S{3, "streaming", "a", "xyz", "e", true},
                                                          S{3, "streaming", "b", "q", std::nullopt, false}});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0], (S{3, "streaming", "a", "xyz", "e", true}));
  EXPECT_EQ(merged[2].backend, "b");
  auto reversed = rtsp::normalize_rtsp_smoke_sender_states(
      {S{3, "streaming", "a", "xyz", std::nullopt, false}, S{3, "streaming", "a", "abc", std::nullopt, false},
       S{3, "streaming", "a", std::nullopt, std::nullopt, false}});
  ASSERT_EQ(reversed.size(), 1u);
  EXPECT_EQ(reversed[0].detail, "xyz");  // equal length and absent texts keep the entry's

  using R = lr::RtspRuntimeStatsEvent;
  R a{4, "streaming", "native_rtsp_publish", false, 640, 360, 25.0, std::nullopt, 100.0, std::nullopt, 100.0, 12, std::nullopt};
  R b{4, "streaming", "native_rtsp_publish", true, std::nullopt, 400, std::nullopt, 10.0, 200.0, 5.0, 205.0, std::nullopt, "e"};
  auto stats = rtsp::normalize_rtsp_smoke_runtime_stats({a, b});
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0], (R{4, "streaming", "native_rtsp_publish", true, 640, 400, 25.0, 10.0, 200.0, 5.0, 205.0, 12, "e"}));

  using T = lr::RtspStartupStageEvent;
  auto stages = rtsp::normalize_rtsp_smoke_startup_stages(
      {T{0, "preflight", "running", "native_preflight", "s1", std::nullopt, std::nullopt},
       T{2, "sender", "running", "rtsp_startup", "s2", "d", std::nullopt},
       T{0, "preflight", "passed", "native_preflight", "s3", std::nullopt, std::nullopt}});
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0], (T{0, "preflight", "passed", "native_preflight", "s3", std::nullopt, std::nullopt}));
}

TEST(SmokeTestReport, SessionFromStatesThenStatsAndCopiesOfEveryList) {
  lr::StreamingState state;
  auto r0 = rtsp::snapshot_rtsp_smoke_test_report(state, "rtsp://u");
  ASSERT_TRUE(r0);
  EXPECT_EQ(common::json::OrderedJson(rtsp::to_json(*r0)).dump(),
            R"({"rtsp_url":"rtsp://u","session_id":null,"logs":[],"states":[],"stats":[],"startup_stages":[]})");

  (*state.recent_logs.lock())->push_back("line");
  (*state.sender_state_history.lock())->push_back({0, "preparing", "native_preflight", {}, {}, true});
  (*state.runtime_stats_history.lock())->push_back({4, "starting", "native_rtsp_publish", false, {}, {}, {}, {}, {}, {}, {}, {}, {}});
  auto r1 = rtsp::snapshot_rtsp_smoke_test_report(state, "rtsp://u");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->session_id, 4u);
  EXPECT_EQ(r1->logs, std::vector<std::string>{"line"});
  for (std::uint64_t id : {2u, 5u}) (*state.sender_state_history.lock())->push_back({id, "streaming", "x", {}, {}, false});
  auto r2 = rtsp::snapshot_rtsp_smoke_test_report(state, "rtsp://u");
  EXPECT_EQ(r2->session_id, 5u);
  const auto j = rtsp::to_json(*r2);
  EXPECT_EQ(j["states"][0].dump(), R"({"session_id":0,"state":"preparing","backend":"native_preflight","detail":null,"last_error":null,"recoverable":true})");

  state.runtime_stats_history.poison();
  auto poisoned = rtsp::snapshot_rtsp_smoke_test_report(state, "rtsp://u");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
}

TEST(EventCopies, StartupStagesOfOneSessionWithTheSessionlessOnes) {
  std::deque<lr::RtspStartupStageEvent> h = {{0, "preflight", "passed", "native_preflight", "a", {}, {}},
                                             {1, "sender", "failed", "rtsp_startup", "b", {}, {}},
                                             {2, "sender", "running", "rtsp_startup", "c", {}, {}},
                                             {0, "probe", "warning", "macos_videotoolbox_h264", "d", {}, {}}};
  auto got = rtsp::collect_startup_stages(h, 2);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].summary, "a");
  EXPECT_EQ(got[1].summary, "c");
  EXPECT_EQ(got[2].summary, "d");
}

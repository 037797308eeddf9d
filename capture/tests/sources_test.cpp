// Sources, the display mapping, target resolution and thumbnails against a
// fake screen-capture facility; the PNG is decoded back with libavcodec.
#include "capture/macos.hpp"
#include "capture/sources.hpp"
#include "capture/tests/fake_screen_capture.hpp"
#include "common/base64.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using namespace capture;
using capture::testing::display;
using capture::testing::FakeScreenCapture;
using capture::testing::monitor;
namespace psc = platform::screen_capture;

// Displays: matched to monitor 1 (primary, nameless), a half-pixel origin
// matched to monitor 0, a mirror of display 0, an unmatched one, one with a
// negative size.
FakeScreenCapture mapping_fixture() {
  FakeScreenCapture f;
  f.content->displays = {display(11, 1920, 0, 1280, 720), display(12, -0.5, 1440.5, 1920, 1080),
                         display(13, 1920, 0, 1280, 720), display(14, 5000, 5000, 800, 600),
                         display(15, 0, 0, -1, 600)};
  psc::Monitor broken = monitor(99, "broken", false, 1920, 0, 1280, 720);
  broken.width = std::unexpected(std::string("no width"));
  f.monitor_list = std::vector<psc::Monitor>{monitor(201, "HDMI-1", false, -1, 1441, 1920, 1080), broken,
                                             monitor(202, std::nullopt, true, 1920, 0, 1280, 720)};
  return f;
}

TEST(SourceReport, MatchesDisplaysToMonitorsByRoundedGeometry) {
  auto f = mapping_fixture();
  auto report = sources::build_screencapturekit_source_report(f);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->mappings.size(), 5u);
  EXPECT_TRUE(report->winlist_available);
  EXPECT_EQ(report->winlist_monitor_count, 3u);
  struct Want {
    std::string id, name, strategy;
    std::optional<std::uint64_t> handle;
    std::optional<std::uint32_t> matched;
    std::optional<std::uint32_t> width;
  };
  const Want want[] = {
      {"monitor-2", "屏幕 3 (主屏)", "matched_winlist_geometry", 202, 2, 1280},  // monitor 1 skipped: no width
      {"monitor-0", "HDMI-1", "matched_winlist_geometry", 201, 0, 1920},
      {"monitor-2", "屏幕 3 (主屏)", "matched_winlist_geometry", 202, 2, 1280},  // mirror: same monitor again
      {"monitor-3", "屏幕 4", "fallback_display_order", std::nullopt, std::nullopt, 800},
      {"monitor-4", "屏幕 5", "fallback_display_order", std::nullopt, std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& e = report->mappings[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.display_index, i);
    EXPECT_EQ(e.display_id, 11 + i);
    EXPECT_EQ(e.source.id, want[i].id);
    EXPECT_EQ(e.source.name, want[i].name);
    EXPECT_EQ(e.source.type, "monitor");
    EXPECT_EQ(e.match_strategy, want[i].strategy);
    EXPECT_EQ(e.source.monitor_handle, want[i].handle);
    EXPECT_EQ(e.matched_winlist_monitor_index, want[i].matched);
    EXPECT_EQ(e.source.width, want[i].width);
    EXPECT_EQ("monitor-" + std::to_string(*e.source.monitor_index), e.source.id);
    EXPECT_EQ(report->sources[i].id, e.source.id);
  }
  EXPECT_EQ(report->mappings[1].source.x, -1);
  EXPECT_EQ(report->mappings[1].source.y, 1441);
  EXPECT_EQ(report->mappings[0].matched_winlist_monitor_name, "屏幕 3");
  EXPECT_EQ(report->mappings[0].matched_winlist_is_primary, true);
  EXPECT_EQ(report->mappings[1].matched_winlist_is_primary, false);
  EXPECT_EQ(report->mappings[4].source.height, 600u);
}

TEST(SourceReport, JsonKeepsFieldOrderAndNulls) {
  FakeScreenCapture f;
  f.content->displays = {display(7, 0, 0, 1920, 1080)};
  f.monitor_list = std::unexpected(std::string("no monitors"));
  auto report = sources::build_screencapturekit_source_report(f);
  ASSERT_TRUE(report);
  EXPECT_EQ(sources::to_json(*report).dump(),
            R"({"backend":"macos_screencapturekit","winlist_available":false,"winlist_monitor_count":0,)"
            R"("sources":[{"id":"monitor-0","name":"屏幕 1","type":"monitor","thumbnail":null,"app_icon":null,)"
            R"("monitor_index":0,"monitor_handle":null,"x":0,"y":0,"width":1920,"height":1080}],)"
            R"("mappings":[{"display_index":0,"display_id":7,"source":{"id":"monitor-0","name":"屏幕 1",)"
            R"("type":"monitor","thumbnail":null,"app_icon":null,"monitor_index":0,"monitor_handle":null,"x":0,)"
            R"("y":0,"width":1920,"height":1080},"matched_winlist_monitor_index":null,)"
            R"("matched_winlist_monitor_name":null,"matched_winlist_is_primary":null,)"
            R"("match_strategy":"fallback_display_order"}]})");
}

TEST(VideoSources, FallBackToTheWindowListWhenTheSnapshotFails) {
  FakeScreenCapture f;
  f.monitor_list = std::vector<psc::Monitor>{monitor(5, "DP-1", true, 0, 0, 1920, 1080),
                                             monitor(6, std::nullopt, std::nullopt, 1920, 0, 800, 600)};
  psc::ListedWindow both, title_only, app_only, none, unreadable;
  both = {.id = 40, .title = "Doc", .app_name = "Editor"};
  both.x = 3;
  title_only = {.id = 41, .title = "Only title", .app_name = ""};
  app_only = {.id = 42, .title = std::unexpected(std::string("x")), .app_name = "Term"};
  none = {.id = 43, .title = "", .app_name = ""};
  unreadable = {.id = 44};
  f.window_list = std::vector<psc::ListedWindow>{both, title_only, app_only, none, unreadable};

  // With displays in the snapshot only displays are listed.
  f.content->displays = {display(5, 0, 0, 1920, 1080)};
  auto listed = sources::get_video_sources(f);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "DP-1 (主屏)");

  for (auto failing : {std::expected<psc::ShareableContent, std::string>(psc::ShareableContent{}),
                       std::expected<psc::ShareableContent, std::string>(std::unexpected(std::string("denied")))}) {
    f.content = failing;
    auto list = sources::get_video_sources(f);
    std::vector<std::string> names, ids;
    for (const auto& s : list) {
      names.push_back(s.name);
      ids.push_back(s.id);
    }
    EXPECT_THAT(names, ::testing::ElementsAre("DP-1 (主屏)", "屏幕 2", "[窗口] Doc - Editor", "[窗口] Only title",
                                              "[窗口] Term"));
    EXPECT_THAT(ids, ::testing::ElementsAre("monitor-0", "monitor-1", "window-40", "window-41", "window-42"));
    EXPECT_EQ(list[1].monitor_handle, 6u);
    EXPECT_EQ(list[2].type, "window");
    EXPECT_EQ(list[2].x, 3);
    EXPECT_EQ(list[2].y, std::nullopt);
    EXPECT_EQ(list[2].monitor_index, std::nullopt);
  }

  f.monitor_list = std::unexpected(std::string("x"));
  f.window_list = std::unexpected(std::string("x"));
  EXPECT_TRUE(sources::get_video_sources(f).empty());
}

TEST(Snapshot, CommandsReportTheFacilityAndItsErrors) {
  FakeScreenCapture f;
  f.content->displays = {display(3, 10, 20, 640, 480)};
  f.content->applications = {{"xterm", "XTerm", 77}};
  f.content->windows = {{1, "t", 0, {1, 2, 3, 4}, true, true}, {2, std::nullopt, 5, {}, false, false}};
  auto snap = macos::list_native_capture_sources(f);
  ASSERT_TRUE(snap);
  EXPECT_EQ(macos::to_json(*snap).dump(),
            R"({"backend":"macos_screencapturekit","displays":[{"display_id":3,"width":640,"height":480,"x":10.0,"y":20.0}],)"
            R"("applications":[{"process_id":77,"bundle_identifier":"xterm","application_name":"XTerm"}],)"
            R"("windows":[{"window_id":1,"title":"t","owning_application_name":"XTerm","owning_bundle_identifier":"xterm",)"
            R"("is_on_screen":true,"is_active":true,"x":1.0,"y":2.0,"width":3.0,"height":4.0},)"
            R"({"window_id":2,"title":null,"owning_application_name":null,"owning_bundle_identifier":null,)"
            R"("is_on_screen":false,"is_active":false,"x":0.0,"y":0.0,"width":0.0,"height":0.0}]})");
  auto probe = macos::probe_native_capture_backend(f);
  ASSERT_TRUE(probe);
  const auto pj = macos::to_json(*probe);
  EXPECT_EQ(pj["window_count"], 2);
  EXPECT_EQ(pj["display_count"], 1);
  EXPECT_EQ(pj["application_count"], 1);
  EXPECT_EQ(pj["permission_granted"], true);
  EXPECT_EQ(pj["notes"].size(), 3u);

  f.content = std::unexpected(std::string("no X display (DISPLAY is not set)"));
  const std::string text = "ScreenCaptureKit unavailable: no X display (DISPLAY is not set)";
  EXPECT_EQ(macos::list_native_capture_sources(f).error(), text);
  EXPECT_EQ(macos::probe_native_capture_backend(f).error(), text);
  EXPECT_EQ(sources::build_screencapturekit_source_report(f).error(), text);
  EXPECT_EQ(macos::resolve_native_display_target(std::nullopt, std::nullopt, f).error(), text);

  f.content = psc::ShareableContent{};
  EXPECT_EQ(sources::build_screencapturekit_source_report(f).error(), "ScreenCaptureKit did not return any displays");
  EXPECT_EQ(macos::probe_native_capture_backend(f)->display_count, 0u);
}

TEST(TargetResolution, PicksByIdThenIndexThenFirst) {
  auto f = mapping_fixture();
  auto report = sources::build_screencapturekit_source_report(f);
  ASSERT_TRUE(report);
  using R = macos::NativeCaptureSmokeTestRequest;
  struct Case {
    std::optional<std::string> source_id;
    std::optional<std::uint32_t> monitor_index;
    std::optional<std::uint32_t> display;  // none: fails
    std::string selection_or_error;
  };
  const Case cases[] = {
      {"monitor-2", std::nullopt, 11, "requested source_id=monitor-2"},  // first of two with that id
      {"monitor-0", 2, 12, "requested source_id=monitor-0"},
      {"monitor-9", 0, std::nullopt,
       "Unable to resolve native capture target from source_id=Some(\"monitor-9\") monitor_index=Some(0)"},
      {"Monitor-0", std::nullopt, std::nullopt,
       "Unable to resolve native capture target from source_id=Some(\"Monitor-0\") monitor_index=None"},
      {" monitor-0", std::nullopt, std::nullopt,
       "Unable to resolve native capture target from source_id=Some(\" monitor-0\") monitor_index=None"},
      {"window-42", std::nullopt, std::nullopt,
       "Unable to resolve native capture target from source_id=Some(\"window-42\") monitor_index=None"},
      {"a\"b\\c\n", std::nullopt, std::nullopt,
       "Unable to resolve native capture target from source_id=Some(\"a\\\"b\\\\c\\n\") monitor_index=None"},
      {std::nullopt, 3, 14, "requested monitor_index=3"},
      {std::nullopt, 7, std::nullopt, "Unable to resolve native capture target from source_id=None monitor_index=Some(7)"},
      {std::nullopt, std::nullopt, 11, "defaulted to first mapped display"},
  };
  for (const auto& c : cases) {
    R request;
    request.source_id = c.source_id;
    request.monitor_index = c.monitor_index;
    auto r = macos::resolve_requested_mapping(report->mappings, request);
    if (c.display) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->display_id, *c.display);
      EXPECT_EQ(r->selection_strategy, c.selection_or_error);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.selection_or_error);
    }
  }
  EXPECT_EQ(macos::resolve_requested_mapping({}, {}).error(),
            "Unable to resolve native capture target from source_id=None monitor_index=None");

  auto target = macos::resolve_native_display_target(std::string("monitor-0"), std::nullopt, f);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->display_id, 12u);
  EXPECT_EQ(target->source_name, "HDMI-1");
  EXPECT_EQ(target->strategy, "matched_winlist_geometry");
  EXPECT_EQ(target->monitor_index, 0u);
  EXPECT_EQ(target->x, -1);
  EXPECT_EQ(target->width, 1920u);
}

TEST(SmokeTestRequest, ReadsObjectsAndArrays) {
  auto r = macos::parse_smoke_test_request(nlohmann::json::parse(R"({"source_id":"monitor-1","monitor_index":null,"x":1})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source_id, "monitor-1");
  EXPECT_FALSE(r->monitor_index);
  r = macos::parse_smoke_test_request(nlohmann::json::parse(R"([null, 2, 1280, 720, 30, true, 900])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->monitor_index, 2u);
  EXPECT_EQ(r->duration_ms, 900u);
  EXPECT_EQ(r->audio_enabled, true);
  EXPECT_FALSE(macos::parse_smoke_test_request(nlohmann::json::parse(R"({"monitor_index":-1})")));
  EXPECT_FALSE(macos::parse_smoke_test_request(nlohmann::json::parse(R"({"width":4294967296})")));
  EXPECT_FALSE(macos::parse_smoke_test_request(nlohmann::json::parse(R"("x")")));
}

TEST(Thumbnails, SourceIdsAndGrabs) {
  FakeScreenCapture f;
  f.monitor_list = std::vector<psc::Monitor>{monitor(1, "A", true, 0, 0, 1920, 1080), monitor(2, "B", false, 1920, 0, 1080, 1920)};
  psc::ListedWindow w{.id = 42, .title = "T", .app_name = "A"};
  w.width = 100;
  w.height = 50;
  f.window_list = std::vector<psc::ListedWindow>{w};
  struct Case {
    std::string id;
    std::optional<std::string> grabbed;
  };
  const Case cases[] = {
      {"monitor-0", "monitor:1"}, {"monitor-+1", "monitor:2"}, {"monitor-2", std::nullopt},
      {"monitor-", std::nullopt}, {"monitor--1", std::nullopt}, {"monitor-1a", std::nullopt},
      {"monitor-18446744073709551616", std::nullopt}, {"window-", std::nullopt}, {"window-42", "window:42"},
      {"window-43", std::nullopt}, {"window-4294967296", std::nullopt}, {"display-0", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    f.captured.clear();
    auto img = sources::capture_source_image(c.id, f);
    ASSERT_TRUE(img) << c.id;
    EXPECT_EQ(img->has_value(), c.grabbed.has_value()) << c.id;
    if (c.grabbed) {
      EXPECT_THAT(f.captured, ::testing::ElementsAre(*c.grabbed)) << c.id;
    }
  }
  f.capture_error = "X GetImage failed";
  EXPECT_EQ(sources::capture_source_image("window-42", f).error(), "X GetImage failed");
  f.monitor_list = std::unexpected(std::string("cannot list"));
  EXPECT_EQ(sources::capture_source_image("monitor-0", f).error(), "cannot list");
  // An unreadable number is null before anything is listed.
  auto unread = sources::capture_source_image("monitor-x", f);
  ASSERT_TRUE(unread);
  EXPECT_FALSE(*unread);
}

TEST(Thumbnails, AppIconIsNullOrAParseError) {
  struct Case {
    std::string id;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"monitor-0", std::nullopt},
      {"win", std::nullopt},
      {"window-42", std::nullopt},
      {"window-+42", std::nullopt},
      {"window-", "Invalid window source id: cannot parse integer from empty string"},
      {"window-+", "Invalid window source id: invalid digit found in string"},
      {"window-4x", "Invalid window source id: invalid digit found in string"},
      {"window-4294967296", "Invalid window source id: number too large to fit in target type"},
      {"window-4294967295", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = sources::get_source_app_icon(c.id);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.id;
    } else {
      ASSERT_TRUE(r) << c.id;
      EXPECT_FALSE(*r) << c.id;
    }
  }
}

psc::RgbaImage decode_png(const std::string& png) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  pkt->data = reinterpret_cast<std::uint8_t*>(const_cast<char*>(png.data()));
  pkt->size = int(png.size());
  psc::RgbaImage out;
  if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0) {
    EXPECT_EQ(frame->format, AV_PIX_FMT_RGBA);
    out.width = std::uint32_t(frame->width);
    out.height = std::uint32_t(frame->height);
    for (int y = 0; y < frame->height; ++y)
      out.pixels.insert(out.pixels.end(), frame->data[0] + y * frame->linesize[0],
                        frame->data[0] + y * frame->linesize[0] + frame->width * 4);
  }
  pkt->data = nullptr;
  pkt->size = 0;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

TEST(Thumbnails, FitInsideTheBoxAndDecodeAsPng) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  for (auto c : {Case{1920, 1080, 320, 180}, Case{1080, 1920, 180, 320}, Case{100, 50, 320, 160},
                 Case{1, 1000, 1, 320}, Case{320, 320, 320, 320}, Case{3, 2, 320, 213}}) {
    auto scaled = sources::scale_thumbnail(FakeScreenCapture::image(c.w, c.h));
    EXPECT_EQ(scaled.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(scaled.height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(scaled.pixels.size(), std::size_t(c.want_w) * c.want_h * 4);
  }
  // Columns alternating black and white average to grey; the left and right
  // halves of a two-coloured picture stay apart.
  psc::RgbaImage stripes{640, 360, std::vector<std::uint8_t>(640 * 360 * 4)};
  for (std::uint32_t y = 0; y < 360; ++y)
    for (std::uint32_t x = 0; x < 640; ++x) {
      std::uint8_t* p = &stripes.pixels[(y * 640 + x) * 4];
      const std::uint8_t v = (x % 2) ? 255 : 0;
      p[0] = x < 320 ? v : 200;
      p[1] = x < 320 ? v : 10;
      p[2] = x < 320 ? v : 30;
      p[3] = 255;
    }
  auto b64 = sources::thumbnail_base64(stripes);
  ASSERT_TRUE(b64) << b64.error();
  auto png = common::base64::decode(*b64);
  ASSERT_TRUE(png);
  ASSERT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto img = decode_png(*png);
  ASSERT_EQ(img.width, 320u);
  ASSERT_EQ(img.height, 180u);
  const std::uint8_t* left = &img.pixels[(90 * 320 + 40) * 4];
  const std::uint8_t* right = &img.pixels[(90 * 320 + 300) * 4];
  EXPECT_EQ(int(left[0]), 128);
  EXPECT_EQ(int(left[3]), 255);
  EXPECT_EQ(int(right[0]), 200);
  EXPECT_EQ(int(right[1]), 10);
  EXPECT_EQ(int(right[2]), 30);
  EXPECT_FALSE(sources::encode_png(psc::RgbaImage{}));
}

}  // namespace

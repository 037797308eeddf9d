// The X11 capture facility and the source commands on a private Xvfb with
// two RandR monitors and two titled windows.
#include "capture/macos.hpp"
#include "capture/services.hpp"
#include "capture/sources.hpp"
#include "capture/tests/child.hpp"
#include "common/json_text.hpp"
#include "common/base64.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using namespace capture;
using capture::testing::Child;
using capture::testing::run;

common::Outcome await(boost::asio::awaitable<common::Outcome> op) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return f.get();
}

nlohmann::json plain(const common::Outcome& o) { return common::plain_json(*o); }

// Width and height of a PNG from its header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  auto be = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(png[at])) << 24 | std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  if (png.size() < 24 || png.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return {0, 0};
  return {be(16), be(20)};
}

// Decodes the PNG and returns the RGBA pixel at (x, y).
std::array<int, 4> png_pixel(const std::string& png, int x, int y) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  pkt->data = reinterpret_cast<std::uint8_t*>(const_cast<char*>(png.data()));
  pkt->size = int(png.size());
  std::array<int, 4> px{-1, -1, -1, -1};
  if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0) {
    const std::uint8_t* p = frame->data[0] + y * frame->linesize[0] + x * 4;
    px = {p[0], p[1], p[2], p[3]};
  }
  pkt->data = nullptr;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return px;
}

class X11Capture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Our own server: monitors are set per test program, and -noreset keeps
    // them when a client (xrandr) disconnects.
    server_ = new Child({"Xvfb", "-displayfd", "3", "-screen", "0", "3840x1080x24", "-nolisten", "tcp", "-noreset"},
                        true);
    auto n = server_->ready_line(std::chrono::seconds(20));
    ASSERT_TRUE(n) << "Xvfb did not start";
    display_ = ":" + *n;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ASSERT_EQ(run({"xrandr", "--setmonitor", "*LEFT", "1920/508x1080/286+0+0", "screen"}), 0);
    ASSERT_EQ(run({"xrandr", "--setmonitor", "RIGHT", "1920/508x1080/286+1920+0", "none"}), 0);

    c_ = xcb_connect(display_.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c_));
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    alpha_ = make_window("Alpha Notes", std::string("alpha\0Alpha\0", 12), 100, 100, 400, 300, 0x3366cc);
    beta_ = make_window("Beta Player", std::string("beta\0Beta\0", 10), 2100, 200, 300, 200, 0xcc3322);
    xcb_aux_sync();
  }
  static void TearDownTestSuite() {
    if (c_) xcb_disconnect(c_);
    delete server_;
    ::unsetenv("DISPLAY");
  }
  void SetUp() override { ::setenv("DISPLAY", display_.c_str(), 1); }

  static xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }

  static xcb_window_t make_window(const std::string& title, const std::string& cls, int x, int y, int w, int h,
                                  std::uint32_t colour) {
    xcb_window_t win = xcb_generate_id(c_);
    const std::uint32_t values[] = {colour};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen_->root, std::int16_t(x), std::int16_t(y),
                      std::uint16_t(w), std::uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL, values);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        std::uint32_t(title.size()), title.data());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        std::uint32_t(cls.size()), cls.data());
    const std::uint32_t pid = std::uint32_t(::getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c_, win);
    xcb_clear_area(c_, 0, win, 0, 0, 0, 0);
    return win;
  }
  static void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  static inline Child* server_ = nullptr;
  static inline std::string display_;
  static inline xcb_connection_t* c_ = nullptr;
  static inline xcb_screen_t* screen_ = nullptr;
  static inline xcb_window_t alpha_ = 0, beta_ = 0;
};

TEST_F(X11Capture, ListsBothMonitorsAndTheTitledWindows) {
  auto snap = macos::list_native_capture_sources();
  ASSERT_TRUE(snap) << snap.error();
  ASSERT_EQ(snap->displays.size(), 2u);
  EXPECT_EQ(snap->displays[0].x, 0);
  EXPECT_EQ(snap->displays[1].x, 1920);
  EXPECT_EQ(snap->displays[1].width, 1920);
  std::map<std::string, macos::NativeCaptureWindow> by_title;
  for (const auto& w : snap->windows)
    if (w.title) by_title[*w.title] = w;
  ASSERT_TRUE(by_title.count("Alpha Notes"));
  ASSERT_TRUE(by_title.count("Beta Player"));
  EXPECT_EQ(by_title["Alpha Notes"].owning_application_name, "Alpha");
  EXPECT_EQ(by_title["Alpha Notes"].owning_bundle_identifier, "alpha");
  EXPECT_EQ(by_title["Beta Player"].x, 2100);
  EXPECT_EQ(by_title["Beta Player"].width, 300);
  EXPECT_TRUE(by_title["Beta Player"].is_on_screen);

  // The command answers the displays only, as matched RandR monitors.
  auto listed = await(capture::get_video_sources());
  ASSERT_TRUE(listed);
  auto j = plain(listed);
  ASSERT_EQ(j.size(), 2u) << j.dump();
  EXPECT_EQ(j[0]["id"], "monitor-0");
  EXPECT_EQ(j[0]["name"], "LEFT (主屏)");
  EXPECT_EQ(j[1]["id"], "monitor-1");
  EXPECT_EQ(j[1]["name"], "RIGHT");
  EXPECT_EQ(j[1]["x"], 1920);
  EXPECT_EQ(j[0]["monitor_handle"], atom("LEFT"));

  // The window list (the fallback listing) carries the windows after the monitors.
  std::vector<std::string> names;
  for (const auto& s : sources::get_video_sources_from_winlist()) names.push_back(s.name);
  EXPECT_THAT(names, ::testing::IsSupersetOf({"LEFT (主屏)", "RIGHT", "[窗口] Alpha Notes - Alpha",
                                              "[窗口] Beta Player - Beta"}));
  EXPECT_EQ(names[0], "LEFT (主屏)");

  auto report = await(capture::debug_video_source_mapping());
  ASSERT_TRUE(report);
  EXPECT_EQ(plain(report)["mappings"][1]["match_strategy"], "matched_winlist_geometry");

  auto probe = capture::probe_native_capture_backend();
  ASSERT_TRUE(probe);
  EXPECT_EQ(plain(probe)["display_count"], 2);

  auto target = macos::resolve_native_display_target(std::string("monitor-1"), std::nullopt);
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->display_id, atom("RIGHT"));
  EXPECT_EQ(target->source_name, "RIGHT");
}

TEST_F(X11Capture, ThumbnailsOfAMonitorAndAWindow) {
  auto thumb = await(capture::get_thumbnail("monitor-0"));
  ASSERT_TRUE(thumb) << thumb.error();
  ASSERT_TRUE(thumb->is_string());
  auto png = common::base64::decode(thumb->get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_EQ(png_size(*png), std::make_pair(320u, 180u));
  // The window at 100,100 (400x300) is 1/6 of that: around (50, 40).
  EXPECT_EQ(png_pixel(*png, 50, 40), (std::array<int, 4>{0x33, 0x66, 0xcc, 255}));

  std::optional<std::uint32_t> beta_id;
  for (const auto& s : sources::get_video_sources_from_winlist())
    if (s.name == "[窗口] Beta Player - Beta") beta_id = std::stoul(s.id.substr(7));
  ASSERT_TRUE(beta_id);
  auto wthumb = await(capture::get_thumbnail("window-" + std::to_string(*beta_id)));
  ASSERT_TRUE(wthumb) << wthumb.error();
  auto wpng = common::base64::decode(wthumb->get<std::string>());
  ASSERT_TRUE(wpng);
  EXPECT_EQ(png_size(*wpng), std::make_pair(320u, 213u));
  EXPECT_EQ(png_pixel(*wpng, 160, 100), (std::array<int, 4>{0xcc, 0x33, 0x22, 255}));

  for (const char* id : {"monitor-2", "window-1", "screen-0"}) {
    auto none = await(capture::get_thumbnail(id));
    ASSERT_TRUE(none) << id;
    EXPECT_TRUE(none->is_null()) << id;
  }
}

// The grab reads the screen in bands: every row of a window must land where
// it is, the last short band included, and a grab shrunk as it is read must
// match the whole picture shrunk afterwards.
TEST_F(X11Capture, BandedGrabsAtFullSizeAndShrunk) {
  auto& x = platform::screen_capture::x11();
  auto monitors = x.monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  struct Case {
    std::size_t monitor;
    int left, top, width, height;  // the window inside the monitor
    std::array<std::uint8_t, 3> rgb;
  };
  for (const auto& c : {Case{0, 100, 100, 400, 300, {0x33, 0x66, 0xcc}}, Case{1, 180, 200, 300, 200, {0xcc, 0x33, 0x22}}}) {
    auto full = x.capture_monitor((*monitors)[c.monitor], 0);
    ASSERT_TRUE(full) << full.error();
    ASSERT_EQ(full->width, 1920u);
    ASSERT_EQ(full->height, 1080u);
    auto at = [&](int px, int py) {
      const auto* p = &full->pixels[(std::size_t(py) * full->width + std::size_t(px)) * 4];
      return std::array<std::uint8_t, 3>{p[0], p[1], p[2]};
    };
    // The window's rows and columns and the line of root around it.
    int wrong = 0;
    for (int py = c.top - 1; py <= c.top + c.height; ++py)
      for (int px = c.left - 1; px <= c.left + c.width; ++px) {
        const bool in = py >= c.top && py < c.top + c.height && px >= c.left && px < c.left + c.width;
        if ((at(px, py) == c.rgb) != in) ++wrong;
      }
    EXPECT_EQ(wrong, 0) << "monitor " << c.monitor;
    // The bottom row of the screen (the last band's) is the root's, not left empty.
    EXPECT_EQ(full->pixels[(std::size_t(1079) * 1920 + 5) * 4 + 3], 255);

    auto shrunk = x.capture_monitor((*monitors)[c.monitor], 320);
    ASSERT_TRUE(shrunk) << shrunk.error();
    const auto want = sources::scale_thumbnail(*full);
    EXPECT_EQ(shrunk->width, want.width);
    EXPECT_EQ(shrunk->height, want.height);
    EXPECT_TRUE(shrunk->pixels == want.pixels) << "monitor " << c.monitor;
  }
}

TEST_F(X11Capture, WindowManagerClientListAndActiveWindow) {
  const xcb_atom_t list = atom("_NET_CLIENT_LIST"), active = atom("_NET_ACTIVE_WINDOW");
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen_->root, list, XCB_ATOM_WINDOW, 32, 1, &beta_);
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen_->root, active, XCB_ATOM_WINDOW, 32, 1, &beta_);
  xcb_aux_sync();
  auto snap = macos::list_native_capture_sources();
  xcb_delete_property(c_, screen_->root, list);
  xcb_delete_property(c_, screen_->root, active);
  xcb_aux_sync();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->windows.size(), 1u);
  EXPECT_EQ(snap->windows[0].window_id, beta_);
  EXPECT_TRUE(snap->windows[0].is_active);
  EXPECT_EQ(snap->applications.size(), 1u);
}

// A window manager with no clients yet sets an empty list: the windows are
// then found as without a manager (and the empty property is read safely).
TEST_F(X11Capture, AnEmptyClientListFallsBackToTheTopLevelWindows) {
  const xcb_atom_t list = atom("_NET_CLIENT_LIST");
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen_->root, list, XCB_ATOM_WINDOW, 32, 0, nullptr);
  xcb_aux_sync();
  auto snap = macos::list_native_capture_sources();
  xcb_delete_property(c_, screen_->root, list);
  xcb_aux_sync();
  ASSERT_TRUE(snap) << snap.error();
  std::set<std::string> titles;
  for (const auto& w : snap->windows)
    if (w.title) titles.insert(*w.title);
  EXPECT_TRUE(titles.count("Alpha Notes") && titles.count("Beta Player")) << snap->windows.size();
}

TEST_F(X11Capture, WithoutADisplayTheSnapshotCommandsFail) {
  for (const char* value : {static_cast<const char*>(nullptr), ":4242"}) {
    if (value) ::setenv("DISPLAY", value, 1);
    else ::unsetenv("DISPLAY");
    const std::string cause =
        value ? "cannot connect to X display \":4242\"" : "no X display (DISPLAY is not set)";
    EXPECT_EQ(capture::list_native_capture_sources().error(), "ScreenCaptureKit unavailable: " + cause);
    EXPECT_EQ(capture::probe_native_capture_backend().error(), "ScreenCaptureKit unavailable: " + cause);
    EXPECT_EQ(await(capture::debug_video_source_mapping()).error(), "ScreenCaptureKit unavailable: " + cause);
    EXPECT_EQ(macos::resolve_native_display_target(std::nullopt, std::nullopt).error(),
              "ScreenCaptureKit unavailable: " + cause);
    auto listed = await(capture::get_video_sources());
    ASSERT_TRUE(listed);
    EXPECT_EQ(plain(listed), nlohmann::json::array());
    EXPECT_EQ(await(capture::get_thumbnail("monitor-0")).error(), cause);
  }
}

}  // namespace

// The phone picture in a real window: the receiver service with the desktop
// backend, the fake phone streaming a 1080x2400 clip with black bars at
// 60 fps, the overlay above a web view with two cut-outs. The screenshot is
// read back from the X server; the pointer is moved with xcb.
#include "receiver/media/h264_format.hpp"
#include "receiver/media/surface.hpp"
#include "receiver/media/video_layer.hpp"
#include "receiver/tests/service_fixture.hpp"
#include "shell/video_overlay.hpp"
#include "tests/support/file_io.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <QWidget>

#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

namespace receiver::testing {
namespace {

namespace fs = std::filesystem;

// Runs the event loop until `cond` holds or the time is up.
bool spin_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
void spin_for(std::chrono::milliseconds t) {
  spin_until([] { return false; }, t);
}

// A fake phone command on a thread of its own while the event loop runs.
std::vector<std::string> run_phone(Phone& phone, const std::string& line) {
  std::vector<std::string> out;
  std::atomic<bool> done{false};
  std::thread t([&] {
    out = phone.run(line);
    done = true;
  });
  spin_until([&] { return done.load(); }, std::chrono::seconds(60));
  t.join();
  return out;
}

struct Rgb {
  int r, g, b;
};
Rgb pixel(const QImage& img, int x, int y) {
  const QRgb p = img.pixel(x, y);
  return {qRed(p), qGreen(p), qBlue(p)};
}
bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) < 60 && std::abs(a.g - b.g) < 60 && std::abs(a.b - b.b) < 60; }
std::string text(Rgb c) {
  return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

constexpr Rgb kPage{255, 0, 255}, kRed{255, 0, 0}, kBlue{0, 0, 255};

class Overlay : public ServiceFixture {
 public:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("overlay");
    clip_ = (dir_->path / "phone.h264").string();
    // A portrait phone picture (red over blue, 1080x2160) with 120-pixel black bars above and below.
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i color=c=red:s=1080x1080:r=60 -f lavfi -i color=c=blue:s=1080x1080:r=60 "
        "-filter_complex \"[0][1]vstack,pad=1080:2400:0:120:black,format=yuv420p\" -t 6 -c:v libx264 "
        "-preset veryfast -g 30 -keyint_min 30 -sc_threshold 0 -bf 0 -x264-params repeat-headers=1 -f h264 " +
        clip_;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    ServiceFixture::SetUp();
    rx->hooks.create_backend = [this]() -> std::expected<media::BackendHandle, std::string> {
      auto b = media::create();
      if (b) real = *b;
      return b;
    };
    window = std::make_unique<QWidget>();
    window->resize(540, 1070);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    view = new QWebEngineView(window.get());
    layout->addWidget(view);
    bool loaded = false;
    QObject::connect(view, &QWebEngineView::loadFinished, [&loaded](bool) { loaded = true; });
    view->setHtml("<html><body style='margin:0;background:#ff00ff;height:100vh'>"
                  "<script>window.clicks=0;document.addEventListener('mousedown',()=>window.clicks++);</script>"
                  "</body></html>");
    window->show();
    ASSERT_TRUE(spin_until([&] { return loaded; }, std::chrono::seconds(30)));
    shell::OverlayHostHooks hooks;
    hooks.find_window = [this](std::string_view label) -> QWidget* {
      return label == "phone-receiver-window" ? window.get() : nullptr;
    };
    hooks.post = [](std::function<void()> fn) {
      QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
    };
    overlay = shell::make_video_overlay_host(hooks);
    overlay->on_scroll(media::add_scroll);
    overlay->on_left_button(media::note_left_button);
    media::set_overlay_host(overlay);
  }
  void TearDown() override {
    ServiceFixture::TearDown();
    media::set_overlay_host(nullptr);
    spin_for(std::chrono::milliseconds(50));
    window.reset();
  }

  // Clicks the page saw, read from the page.
  int page_clicks() {
    // Shared: an answer after the wait ran out must not write to this frame.
    auto n = std::make_shared<int>(-1);
    view->page()->runJavaScript("window.clicks", [n](const QVariant& v) { *n = v.toInt(); });
    spin_until([&] { return *n >= 0; }, std::chrono::seconds(5));
    return *n;
  }
  // The page's count once it has reached `n` (or after 10 s): a click reaches the
  // page's script through the engine's renderer, which a busy machine makes late.
  int page_clicks_reaching(int n) {
    int got = -1;
    spin_until([&] { return (got = page_clicks()) >= n; }, std::chrono::seconds(10));
    return got;
  }
  void click(int x, int y) {
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, QPoint(x, y));
    spin_for(std::chrono::milliseconds(150));
  }

  QImage screenshot() {
    return QGuiApplication::primaryScreen()->grabWindow(window->winId()).toImage();
  }

  // Waits for `want` at (x, y); what was read last goes into the failure.
  ::testing::AssertionResult shows(Rgb want, int x, int y) {
    QImage shot;
    if (spin_until([&] {
          shot = screenshot();
          return near(pixel(shot, x, y), want);
        }, std::chrono::seconds(30)))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the picture reads " << text(pixel(shot, x, y));
  }

  static inline test_support::TempDir* dir_ = nullptr;
  static inline std::string clip_;
  std::unique_ptr<QWidget> window;
  QWebEngineView* view = nullptr;
  std::shared_ptr<host::VideoOverlayHost> overlay;
  media::BackendHandle real;
};

TEST_F(Overlay, PictureFillsTheSurfaceWithCutoutsOpen) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(real);
  Phone phone(false);
  run_phone(phone, "negotiate 127.0.0.1 " + std::to_string(signaling_port()));
  ASSERT_TRUE(spin_until([&] { return log.count("New session started: ") >= 1; }, std::chrono::seconds(10)));

  // The surface has the phone picture's aspect (1:2); a strip on top and a
  // square near the bottom stay page.
  const int sx = 20, sy = 40, sw = 500, sh = 1000;
  media::VideoSurface surface{sx, sy, sw, sh, true, {{0, 0, 500, 80}, {200, 850, 100, 100}}, std::nullopt};
  media::update_video_surface(surface);
  spin_for(std::chrono::milliseconds(100));

  // Six seconds at 60 fps (a key frame each half second); frames 90..104
  // carry a pts 1 s ahead. The stream goes on after the jump, as a phone's
  // does: a receiver that a loaded machine holds up still meets key frames.
  auto out = run_phone(phone, "paced_video " + clip_ + " 0 60 90 15 1000000");
  ASSERT_TRUE(has_line(out, "VIDEO_SENT 360")) << ::testing::PrintToString(out);
  // The jump's flush (its lead past 1 s, where a stall as the stream began
  // would show a smaller one) and the resume after it; sanitizer builds may
  // still be decoding.
  const auto jump_and_resume = [&] {
    const auto lines = log.lines();
    std::optional<std::size_t> flush_at, resume_at;
    int jumps = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (const auto at = lines[i].find("视频超前 "); at != std::string::npos &&
                                                   lines[i].find("ms 超过上限，清空图层队列并跳到下一个关键帧") != std::string::npos) {
        if (std::stoi(lines[i].substr(at + std::string("视频超前 ").size())) >= 900) {
          ++jumps;
          flush_at = i;
        }
      }
      if (flush_at && !resume_at && lines[i].find("收到关键帧，视频恢复入队（已回到直播沿）") != std::string::npos) resume_at = i;
    }
    return std::tuple{jumps, flush_at.has_value(), resume_at.has_value()};
  };
  spin_until([&] {
    auto [jumps, flushed, resumed] = jump_and_resume();
    return flushed && resumed && real->video_content_bounds();
  }, std::chrono::seconds(30));
  spin_for(std::chrono::milliseconds(500));

  EXPECT_EQ(log.count("H.264 格式描述已建立（SPS"), 1u);
  EXPECT_EQ(log.count("画布 1080x2400"), 2u);  // the description and the probe
  const auto [jumps, flushed, resumed] = jump_and_resume();
  EXPECT_EQ(jumps, 1);  // one flush for the jump's fifteen frames
  EXPECT_TRUE(flushed && resumed) << "the jump's flush, then a key frame that resumes";

  // The video size the interface polls: the scanned picture with two sampling steps of margin.
  const auto size = real->video_content_bounds();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (media::VideoContentBounds{1080, 2400, 0, 108, 1080, 2179})) << media::debug_text(size);
  EXPECT_EQ(media::video_size_json(size).dump(),
            R"({"frameWidth":1080,"frameHeight":2400,"contentX":0,"contentY":108,"contentWidth":1080,"contentHeight":2179})");

  // On a loaded machine the last pictures may still be on their way.
  QImage shot;
  spin_until([&] {
    shot = screenshot();
    return near(pixel(shot, sx + 250, sy + 200), kRed);
  }, std::chrono::seconds(5));
  const auto where = fs::current_path() / "overlay_gui_screenshot.png";
  shot.save(QString::fromStdString(where.string()));
  std::printf("screenshot: %s\n", where.c_str());
  struct Probe {
    const char* what;
    int x, y;
    Rgb want;
  };
  const Probe probes[] = {
      {"top cut-out shows the page", sx + 250, sy + 40, kPage},
      {"bottom cut-out shows the page", sx + 250, sy + 900, kPage},
      {"picture top half below the strip", sx + 250, sy + 200, kRed},
      {"picture left edge", sx + 8, sy + 300, kRed},
      {"picture right edge", sx + sw - 8, sy + 700, kBlue},
      {"picture bottom half beside the square", sx + 100, sy + 900, kBlue},
      {"picture near the bottom edge: no black bar", sx + 250, sy + sh - 12, kBlue},
      {"outside the surface: the page", sx + 250, sy + sh + 15, kPage},
      {"left of the surface: the page", 8, sy + 500, kPage},
  };
  for (const auto& p : probes) {
    const Rgb c = pixel(shot, p.x, p.y);
    EXPECT_TRUE(near(c, p.want)) << p.what << " at " << p.x << "," << p.y << ": " << text(c);
  }

  // The pointer over the middle of the picture, moved on the X server.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_warp_pointer(c, XCB_NONE, xcb_window_t(window->winId()), 0, 0, 0, 0, sx + 250, sy + 500);
  xcb_flush(c);
  spin_for(std::chrono::milliseconds(100));
  const auto pointer = media::receiver_pointer_state_json();
  EXPECT_EQ(pointer["x"], sx + 250);
  EXPECT_EQ(pointer["y"], sy + 500);
  EXPECT_TRUE(pointer["insidePhone"].get<bool>());
  EXPECT_NEAR(pointer["phoneX"].get<double>(), 0.5, 0.01);
  EXPECT_NEAR(pointer["phoneY"].get<double>(), 0.5, 0.01);
  EXPECT_FALSE(pointer["leftDown"].get<bool>());
  xcb_disconnect(c);

  // Clicks: a cut-out and the page outside reach the web view; the picture swallows
  // them. The page takes clicks in order, so the count after the click beside the
  // surface also tells that none of the picture's reached it.
  const int before = page_clicks();
  click(sx + 250, sy + 40);  // top cut-out
  EXPECT_EQ(page_clicks_reaching(before + 1), before + 1);
  EXPECT_EQ(log.count("hitTest 状态沿 2（0=浮层外 1=吞掉 2=洞放行）hidden=false"), 1u);
  click(sx + 250, sy + 300);  // picture
  click(sx + 250, sy + 310);  // again: no new edge
  EXPECT_EQ(page_clicks(), before + 1);
  EXPECT_EQ(log.count("hitTest 状态沿 1（0=浮层外 1=吞掉 2=洞放行）"), 1u);
  click(8, sy + 500);  // beside the surface
  EXPECT_EQ(page_clicks_reaching(before + 2), before + 2);
  EXPECT_EQ(log.count("hitTest 状态沿 0（0=浮层外 1=吞掉 2=洞放行）"), 1u);

  // A click on the picture shorter than the pointer poll (the X button state
  // never shows it): the next sample reports it pressed and released.
  (void)media::receiver_pointer_state_json();  // takes the edges of the clicks above
  click(sx + 250, sy + 500);
  const auto tap = media::receiver_pointer_state_json();
  EXPECT_TRUE(tap["leftPressed"].get<bool>());
  EXPECT_TRUE(tap["surfacePressed"].get<bool>());
  EXPECT_TRUE(tap["leftReleased"].get<bool>());
  EXPECT_FALSE(tap["leftDown"].get<bool>());
  EXPECT_FALSE(media::receiver_pointer_state_json()["leftPressed"].get<bool>());

  // Hidden: the overlay leaves the window and the page shows everywhere.
  surface.visible = false;
  media::update_video_surface(surface);
  spin_for(std::chrono::milliseconds(300));
  const QImage hidden = screenshot();
  EXPECT_TRUE(near(pixel(hidden, sx + 250, sy + 200), kPage)) << text(pixel(hidden, sx + 250, sy + 200));
  run_phone(phone, "close video");
}

// The clip's access units, as the phone sends them one by one.
std::vector<std::vector<std::uint8_t>> access_units(const std::string& path) {
  const auto data = test_support::read_file(path);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> cur;
  bool has_slice = false;
  for (auto u : media::macos::split_nal_units(bytes)) {
    const int t = u[0] & 0x1F;
    const bool first_slice = (t == 1 || t == 5) && u.size() > 1 && (u[1] & 0x80);
    if (has_slice && (t == 6 || t == 7 || t == 8 || t == 9 || first_slice)) {
      out.push_back(std::move(cur));
      cur.clear();
      has_slice = false;
    }
    static constexpr std::uint8_t sc[4] = {0, 0, 0, 1};
    cur.insert(cur.end(), sc, sc + 4);
    cur.insert(cur.end(), u.begin(), u.end());
    if (t == 1 || t == 5) has_slice = true;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Sends the first `n` units at 60 fps as a phone does, from a thread of its
// own while the test's loop runs; those due in the first `held` reach the
// receiver at once when it ends (a receiver held up as the stream begins).
template <class Backend>
void send_as_a_phone(Backend& backend, const std::vector<std::vector<std::uint8_t>>& units, std::size_t n,
                     std::chrono::milliseconds held = {}) {
  std::atomic<bool> sent{false};
  std::thread phone([&] {
    const auto begin = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      std::this_thread::sleep_until(std::max(begin + held, begin + std::chrono::microseconds(i * 1000000 / 60)));
      backend->push_video(units[i], std::uint64_t(i) * 1000000 / 60);
    }
    sent = true;
  });
  spin_until([&] { return sent.load(); }, std::chrono::seconds(60));
  phone.join();
}

// A receiver held up as the stream begins takes the first half second late
// and in a burst, the first frame setting the timeline: every frame after the
// burst is then due more than the ceiling ahead. The next key frame still
// ahead takes the live edge, and the picture comes (it never would on a
// stream that does not end, were the timeline left as it was).
TEST_F(Overlay, APictureComesAfterAStallAsTheStreamBegins) {
  const auto units = access_units(clip_);
  ASSERT_GE(units.size(), 240u);
  const int sx = 20, sy = 40, sw = 500, sh = 1000;
  const int px = sx + 250, py = sy + 200;  // the red half of the picture
  auto made = media::create();
  ASSERT_TRUE(made) << made.error();
  auto backend = *made;
  ASSERT_TRUE(backend->play());
  media::update_video_surface({sx, sy, sw, sh, true, {}, std::nullopt});
  // Four seconds; the first 600 ms reach the receiver at once at their end.
  send_as_a_phone(backend, units, 240, std::chrono::milliseconds(600));
  EXPECT_TRUE(shows(kRed, px, py));
  EXPECT_GE(log.count("ms 超过上限，清空图层队列并跳到下一个关键帧"), 1u);
  EXPECT_GE(log.count("ms，视频时间轴重新锚定"), 1u);
  EXPECT_GE(log.count("收到关键帧，视频恢复入队（已回到直播沿）"), 1u);
  ASSERT_TRUE(backend->stop());
}

// A restart of the receiver (the watchdog's, or the user's) makes a new
// backend in the same process: its pictures reach the window as the first's did.
TEST_F(Overlay, ABackendMadeAfterAStopPaintsAgain) {
  const auto units = access_units(clip_);
  ASSERT_GE(units.size(), 90u);
  const int sx = 20, sy = 40, sw = 500, sh = 1000;
  const int px = sx + 250, py = sy + 200;  // the red half of the picture
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("backend " + std::to_string(round));
    auto made = media::create();
    ASSERT_TRUE(made) << made.error();
    auto backend = *made;
    ASSERT_TRUE(backend->play());
    media::update_video_surface({sx, sy, sw, sh, true, {}, std::nullopt});
    send_as_a_phone(backend, units, 90);  // one and a half seconds
    EXPECT_TRUE(shows(kRed, px, py));
    const auto layer = media::macos::current_display_layer();
    ASSERT_TRUE(layer);
    EXPECT_GT(layer->stats().presented, 0u);
    ASSERT_TRUE(backend->stop());
    // The stop takes the picture off the screen.
    EXPECT_TRUE(spin_until([&] { return !near(pixel(screenshot(), px, py), kRed); }, std::chrono::seconds(5)));
  }
}

}  // namespace
}  // namespace receiver::testing

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

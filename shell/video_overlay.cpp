#include "shell/video_overlay.hpp"

#include "common/log.hpp"
#include "shell/app.hpp"
#include "shell/web_window.hpp"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QRegion>
#include <QTimer>
#include <QWebEngineView>
#include <QWheelEvent>
#include <QWidget>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace shell {
namespace {

constexpr std::string_view kOverlayLog = "quorvane_desktop::receiver::media::macos";
using Clock = std::chrono::steady_clock;

struct HoleRect {
  double x, y, w, h;  // points, in the overlay's own top-left coordinates
};

std::atomic<std::uint8_t> g_hit_state{0};  // HIT_TEST_LAST_STATE

// Turns decoded pictures into window pixels at the size they are shown, on a
// thread of its own, so the GUI thread only blits: the newest request wins,
// one that was not started yet is replaced.
class PictureConverter {
 public:
  struct Request {
    std::shared_ptr<const host::OverlayPicture> picture;
    QRect dst;  // logical pixels in the overlay
    int width = 0, height = 0;  // device pixels
    double src_x = 0, src_y = 0, src_w = 0, src_h = 0;
    double ratio = 1;
  };
  struct Result {
    std::shared_ptr<const host::OverlayPicture> picture;
    QRect dst;
    QImage image;
  };
  explicit PictureConverter(std::function<void(Result)> done) : done_(std::move(done)), thread_([this] { run(); }) {}
  ~PictureConverter() { stop(); }
  // Ends the thread; no result is handed over after it returns.
  void stop() {
    {
      std::lock_guard l(m_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void submit(Request r) {
    {
      std::lock_guard l(m_);
      pending_ = std::move(r);
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return quit_ || pending_; });
      if (quit_) return;
      Request r = std::move(*pending_);
      pending_.reset();
      l.unlock();
      QImage image(r.width, r.height, QImage::Format_RGB32);
      if (r.picture->render(image.bits(), int(image.bytesPerLine()), r.width, r.height, r.src_x, r.src_y, r.src_w,
                            r.src_h)) {
        image.setDevicePixelRatio(r.ratio);
        done_(Result{std::move(r.picture), r.dst, std::move(image)});
      }
      l.lock();
    }
  }
  std::function<void(Result)> done_;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Request> pending_;
  bool quit_ = false;
  std::thread thread_;  // last: starts after the fields above exist
};

// The overlay view: black where no picture is, the layer's picture placed by
// the content bounds, holes that are not part of the widget at all (its mask),
// so that the page beneath shows and takes the clicks there. A paint only
// blits the last converted picture; a new one is converted once, off the GUI
// thread, and painted when it is ready.
class OverlayView final : public QWidget {
 public:
  explicit OverlayView(QWidget* host)
      : QWidget(host), host_(host), converter_([this](PictureConverter::Result r) {
          // Back on the GUI thread; dropped if the view is gone by then.
          QMetaObject::invokeMethod(this, [this, r = std::move(r)]() mutable { converted(std::move(r)); },
                                    Qt::QueuedConnection);
        }) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::NoFocus);
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(4);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
  }

  // The conversion thread ends while the view is still whole: it posts to it.
  ~OverlayView() override { converter_.stop(); }

  QWidget* host_view() const { return host_; }

  void set_layer(std::shared_ptr<host::OverlayVideoLayer> layer) {
    layer_ = std::move(layer);
    shown_.reset();
    requested_serial_ = 0;
    sync_timer();
    update();
  }
  void set_layer_visible(bool v) {
    layer_visible_ = v;
    requested_serial_ = 0;
    sync_timer();
    update();
  }
  void set_holes(std::vector<HoleRect> holes) {
    {
      std::lock_guard l(m_);
      holes_ = std::move(holes);
    }
    apply_mask();
  }
  void apply_mask() {
    QRegion r(rect());
    std::lock_guard l(m_);
    for (auto& h : holes_)
      r -= QRegion(QRect(int(std::floor(h.x)), int(std::floor(h.y)), int(std::ceil(h.w)), int(std::ceil(h.h))));
    if (holes_.empty())
      clearMask();
    else
      setMask(r);
  }
  // The content bounds or the size changed: the picture on screen is converted again.
  void relayout() {
    requested_serial_ = 0;
    if (shown_ && layer_ && layer_visible_) request(shown_->picture);
    update();
  }
  void set_scroll_sink(std::function<void(double, double)> sink) { scroll_ = std::move(sink); }
  void set_button_sink(std::function<void(bool)> sink) { button_ = std::move(sink); }

  // 0 outside, 1 swallowed, 2 let through a hole; `p` in the host's coordinates.
  std::uint8_t hit_state(QPoint p) {
    std::lock_guard l(m_);
    const QRect g = geometry();
    if (!isVisible() || !g.contains(p)) return 0;
    const double qx = p.x() - g.x(), qy = p.y() - g.y();
    for (auto& h : holes_)
      if (h.x <= qx && qx < h.x + h.w && h.y <= qy && qy < h.y + h.h) return 2;
    return 1;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (!layer_ || !layer_visible_ || !shown_) {
      p.fillRect(rect(), Qt::black);
      return;
    }
    // Black only around the picture; the picture is the converted image as it is,
    // or, while a new size is being converted, the last one stretched.
    QRegion around(rect());
    around -= QRegion(shown_->dst);
    for (const QRect& r : around) p.fillRect(r, Qt::black);
    p.drawImage(QRectF(shown_->dst), shown_->image);
    if (shown_->picture->serial() != presented_serial_) {
      presented_serial_ = shown_->picture->serial();
      layer_->presented(*shown_->picture, Clock::now());
    }
  }

  void wheelEvent(QWheelEvent* e) override {
    e->accept();
    if (e->phase() == Qt::ScrollMomentum || !scroll_) return;
    if (!e->pixelDelta().isNull())
      scroll_(e->pixelDelta().x(), e->pixelDelta().y());
    else
      scroll_(e->angleDelta().x() / 120.0 * 10.0, e->angleDelta().y() / 120.0 * 10.0);
  }
  void mousePressEvent(QMouseEvent* e) override {
    e->accept();
    if (e->button() == Qt::LeftButton && button_) button_(true);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    e->accept();
    if (e->button() == Qt::LeftButton && button_) button_(false);
  }
  void mouseMoveEvent(QMouseEvent* e) override { e->accept(); }
  void resizeEvent(QResizeEvent*) override {
    apply_mask();
    relayout();
  }

 private:
  // Where the whole decoded frame goes so that its content rectangle fills
  // the overlay centred without distortion; without bounds, aspect fit.
  QRectF layer_frame(const host::OverlayPicture& pic) {
    const double W = width(), H = height();
    const auto b = layer_->content_bounds();
    if (b && b->content_width > 0 && b->content_height > 0) {
      double k = W / b->content_width;
      const double k2 = H / b->content_height;
      if (std::isnan(k) || k2 < k) k = k2;
      const double ox = (W - b->content_width * k) / 2, oy = (H - b->content_height * k) / 2;
      return {ox - b->content_x * k, oy - b->content_y * k, b->frame_width * k, b->frame_height * k};
    }
    const double k = std::min(W / pic.width(), H / pic.height());
    const double fw = pic.width() * k, fh = pic.height() * k;
    return {(W - fw) / 2, (H - fh) / 2, fw, fh};
  }
  // Only the part that lands inside the overlay is converted, at its final size.
  void request(std::shared_ptr<const host::OverlayPicture> pic) {
    requested_serial_ = pic->serial();
    const QRectF frame = layer_frame(*pic);
    const QRectF visible = frame.intersected(QRectF(rect()));
    if (visible.isEmpty()) return;
    PictureConverter::Request r;
    r.dst = visible.toAlignedRect().intersected(rect());
    const double sx = pic->width() / frame.width(), sy = pic->height() / frame.height();
    r.ratio = devicePixelRatioF();
    r.width = std::max(1, int(std::lround(r.dst.width() * r.ratio)));
    r.height = std::max(1, int(std::lround(r.dst.height() * r.ratio)));
    r.src_x = (r.dst.x() - frame.x()) * sx;
    r.src_y = (r.dst.y() - frame.y()) * sy;
    r.src_w = r.dst.width() * sx;
    r.src_h = r.dst.height() * sy;
    r.picture = std::move(pic);
    converter_.submit(std::move(r));
  }
  void converted(PictureConverter::Result r) {
    if (!layer_ || !layer_visible_) return;
    // A conversion that finishes after a newer one was asked for is still
    // shown when it is newer than what is on screen.
    if (shown_ && shown_->picture->serial() > r.picture->serial()) return;
    const QRect dirty = shown_ ? (shown_->dst | r.dst) : rect();
    shown_ = std::move(r);
    repaint(dirty);  // the picture is due now
  }
  void tick() {
    if (!layer_) return;
    auto pic = layer_->picture_at(Clock::now());
    if (pic && pic->serial() != requested_serial_) {
      request(std::move(pic));
    } else if (!pic && shown_) {
      shown_.reset();
      requested_serial_ = 0;
      update();
    }
  }
  void sync_timer() {
    if (layer_ && layer_visible_ && isVisible())
      timer_.start();
    else
      timer_.stop();
  }
  void showEvent(QShowEvent*) override { sync_timer(); }
  void hideEvent(QHideEvent*) override { sync_timer(); }

  QWidget* host_;
  std::mutex m_;  // holes_, and geometry reads from the hit test
  std::vector<HoleRect> holes_;
  std::shared_ptr<host::OverlayVideoLayer> layer_;
  bool layer_visible_ = true;
  std::uint64_t requested_serial_ = 0;
  std::uint64_t presented_serial_ = 0;
  std::optional<PictureConverter::Result> shown_;
  QTimer timer_;
  std::function<void(double, double)> scroll_;
  std::function<void(bool)> button_;
  PictureConverter converter_;  // last: its thread stops before the rest goes
};

// Logs the hit-test state edges of presses in the receiver window.
class HitLogger final : public QObject {
 public:
  explicit HitLogger(std::function<OverlayView*()> overlay) : overlay_(std::move(overlay)) {}
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::MouseButtonPress) return false;
    auto* w = qobject_cast<QWidget*>(o);
    auto* ov = overlay_();
    if (!w || !ov || w->window() != ov->host_view()->window()) return false;
    auto* me = static_cast<QMouseEvent*>(e);
    const QPoint in_host = ov->host_view()->mapFromGlobal(me->globalPosition().toPoint());
    const std::uint8_t state = ov->hit_state(in_host);
    if (g_hit_state.exchange(state) != state)
      common::logging::info(kOverlayLog, "[Tidelink macOS] hitTest 状态沿 " + std::to_string(state) +
                                         "（0=浮层外 1=吞掉 2=洞放行）hidden=" + (ov->isHidden() ? "true" : "false"));
    return false;
  }

 private:
  std::function<OverlayView*()> overlay_;
};

class QtOverlayHost final : public host::VideoOverlayHost, public std::enable_shared_from_this<QtOverlayHost> {
 public:
  explicit QtOverlayHost(OverlayHostHooks hooks) : hooks_(std::move(hooks)) {}

  void update_surface(host::SurfaceRequest r) override {
    auto self = shared_from_this();
    hooks_.post([self, r = std::move(r)] { self->apply(r); });
  }
  void attach_layer(std::shared_ptr<host::OverlayVideoLayer> layer) override {
    auto self = shared_from_this();
    hooks_.post([self, layer = std::move(layer)] {
      self->layer_ = layer;
      if (self->overlay_) {
        self->overlay_->set_layer(layer);
        self->overlay_->set_layer_visible(true);
      }
    });
  }
  void relayout() override {
    auto self = shared_from_this();
    hooks_.post([self] {
      if (self->overlay_ && self->layer_) {
        self->overlay_->set_layer_visible(true);
        self->overlay_->relayout();
      }
    });
  }
  std::optional<host::PointerStage> pointer_stage() override {
    std::lock_guard l(stage_mutex_);
    return stage_;
  }
  void on_scroll(std::function<void(double, double)> sink) override {
    auto self = shared_from_this();
    hooks_.post([self, sink = std::move(sink)]() mutable {
      self->scroll_ = std::move(sink);
      if (self->overlay_) self->overlay_->set_scroll_sink(self->scroll_);
    });
  }
  void on_left_button(std::function<void(bool)> sink) override {
    auto self = shared_from_this();
    hooks_.post([self, sink = std::move(sink)]() mutable {
      self->button_ = std::move(sink);
      if (self->overlay_) self->overlay_->set_button_sink(self->button_);
    });
  }

 private:
  void apply(const host::SurfaceRequest& r) {
    QWidget* window = hooks_.find_window ? hooks_.find_window(r.window_label) : nullptr;
    if (!window || r.rect.width <= 0 || r.rect.height <= 0) return;
    const double s = std::max(window->devicePixelRatioF(), 1.0);
    const double fx = r.rect.x / s, fy = r.rect.y / s, fw = r.rect.width / s, fh = r.rect.height / s;
    {
      std::lock_guard l(stage_mutex_);
      stage_ = host::PointerStage{r.rect, s, std::uint32_t(window->winId())};
    }
    std::vector<HoleRect> holes;
    for (auto& c : r.cutouts)
      if (c.width > 0 && c.height > 0) holes.push_back({c.x / s, c.y / s, c.width / s, c.height / s});
    if (!overlay_ || overlay_->host_view() != window) {
      overlay_ = new OverlayView(window);  // owned by the window
      overlay_->set_scroll_sink(scroll_);
      overlay_->set_button_sink(button_);
      overlay_->set_layer(layer_);
      if (!logger_) {
        logger_ = std::make_unique<HitLogger>([this]() -> OverlayView* { return overlay_.data(); });
        qApp->installEventFilter(logger_.get());
      }
      watch_window(window);
    }
    overlay_->setGeometry(QRect(int(std::lround(fx)), int(std::lround(fy)), int(std::lround(fw)), int(std::lround(fh))));
    overlay_->set_holes(std::move(holes));
    overlay_->setVisible(r.visible);
    if (r.visible) overlay_->raise();
    overlay_->set_layer_visible(r.visible);
    // The page keeps the keyboard: the overlay never takes the focus.
    if (fixed_focus_host_ != window) {
      QWidget* focus = QApplication::focusWidget();
      if (!focus || focus == window) {
        if (auto* web = window->findChild<QWebEngineView*>()) web->setFocus();
        fixed_focus_host_ = window;
      }
    }
    overlay_->update();
  }
  void watch_window(QWidget* window) {
    QObject::connect(window, &QObject::destroyed, qApp, [self = weak_from_this()] {
      if (auto s = self.lock()) {
        std::lock_guard l(s->stage_mutex_);
        if (s->stage_) s->stage_->native_window = 0;
      }
    });
  }

  OverlayHostHooks hooks_;
  QPointer<OverlayView> overlay_;
  std::shared_ptr<host::OverlayVideoLayer> layer_;
  std::function<void(double, double)> scroll_;
  std::function<void(bool)> button_;
  std::unique_ptr<HitLogger> logger_;
  QWidget* fixed_focus_host_ = nullptr;  // compared only
  std::mutex stage_mutex_;
  std::optional<host::PointerStage> stage_;
};

}  // namespace

std::shared_ptr<host::VideoOverlayHost> make_video_overlay_host(OverlayHostHooks hooks) {
  return std::make_shared<QtOverlayHost>(std::move(hooks));
}

std::shared_ptr<host::VideoOverlayHost> make_video_overlay_host(App& app) {
  OverlayHostHooks h;
  h.find_window = [&app](std::string_view label) -> QWidget* {
    return dynamic_cast<WebWindow*>(app.window(label));
  };
  h.post = [&app](std::function<void()> fn) { app.run_on_main(std::move(fn)); };
  return make_video_overlay_host(std::move(h));
}

}  // namespace shell

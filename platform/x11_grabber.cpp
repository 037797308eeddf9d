#include "platform/x11_grabber.hpp"

#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::x11_grabber {

struct Grabber::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  std::int16_t x = 0, y = 0;
  int shmid = -1;
  xcb_shm_seg_t seg = 0;
  std::uint8_t* data = nullptr;
  bool cursor = false;

  ~Impl() {
    if (seg) xcb_shm_detach(conn, seg);
    if (data) shmdt(data);
    if (conn) xcb_disconnect(conn);
  }
};

std::expected<std::unique_ptr<Grabber>, std::string> Grabber::open(std::optional<Area> area, bool draw_cursor) {
  auto g = std::unique_ptr<Grabber>(new Grabber);
  g->impl_ = std::make_unique<Impl>();
  Impl& im = *g->impl_;
  int screen_no = 0;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::unexpected(std::string("no X display (DISPLAY is not set)"));
  im.conn = xcb_connect(display, &screen_no);
  if (xcb_connection_has_error(im.conn))
    return std::unexpected("cannot connect to X display \"" + std::string(display) + "\"");
  auto it = xcb_setup_roots_iterator(xcb_get_setup(im.conn));
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return std::unexpected(std::string("no X screen"));
  const xcb_screen_t* screen = it.data;
  if (screen->root_depth != 24 && screen->root_depth != 32)
    return std::unexpected("unsupported screen depth " + std::to_string(screen->root_depth));
  im.root = screen->root;
  std::int64_t x0 = 0, y0 = 0, x1 = screen->width_in_pixels, y1 = screen->height_in_pixels;
  if (area) {
    x0 = std::max<std::int64_t>(area->x, 0);
    y0 = std::max<std::int64_t>(area->y, 0);
    x1 = std::min<std::int64_t>(std::int64_t(area->x) + area->width, screen->width_in_pixels);
    y1 = std::min<std::int64_t>(std::int64_t(area->y) + area->height, screen->height_in_pixels);
  }
  if (x1 <= x0 || y1 <= y0) return std::unexpected(std::string("the capture area lies outside the X screen"));
  im.x = std::int16_t(x0);
  im.y = std::int16_t(y0);
  g->width_ = std::uint32_t(x1 - x0);
  g->height_ = std::uint32_t(y1 - y0);

  const auto* shm_ext = xcb_get_extension_data(im.conn, &xcb_shm_id);
  if (!shm_ext || !shm_ext->present) return std::unexpected(std::string("the X server has no MIT-SHM"));
  auto* shm = xcb_shm_query_version_reply(im.conn, xcb_shm_query_version(im.conn), nullptr);
  if (!shm) return std::unexpected(std::string("the X server has no MIT-SHM"));
  std::free(shm);
  if (draw_cursor) {
    const auto* fx = xcb_get_extension_data(im.conn, &xcb_xfixes_id);
    if (fx && fx->present) {
      // The version must be asked before any other XFixes request.
      auto* v = xcb_xfixes_query_version_reply(im.conn, xcb_xfixes_query_version(im.conn, 4, 0), nullptr);
      im.cursor = v != nullptr;
      std::free(v);
    }
  }
  const std::size_t bytes = std::size_t(g->width_) * g->height_ * 4;
  im.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (im.shmid < 0) return std::unexpected("shared memory: " + std::string(std::strerror(errno)));
  im.data = static_cast<std::uint8_t*>(shmat(im.shmid, nullptr, 0));
  if (im.data == reinterpret_cast<std::uint8_t*>(-1)) {
    im.data = nullptr;
    shmctl(im.shmid, IPC_RMID, nullptr);
    return std::unexpected("shared memory: " + std::string(std::strerror(errno)));
  }
  im.seg = xcb_generate_id(im.conn);
  auto* err = xcb_request_check(im.conn, xcb_shm_attach_checked(im.conn, im.seg, im.shmid, 0));
  // Marked for removal at once: the segment goes with the last detach, even after a crash.
  shmctl(im.shmid, IPC_RMID, nullptr);
  if (err) {
    std::free(err);
    im.seg = 0;
    return std::unexpected(std::string("the X server cannot attach the shared memory"));
  }
  return g;
}

Grabber::~Grabber() = default;

std::expected<const std::uint8_t*, std::string> Grabber::grab() {
  Impl& im = *impl_;
  // Both requests go out before either reply is read: one round trip.
  const auto image_cookie = xcb_shm_get_image(im.conn, im.root, im.x, im.y, std::uint16_t(width_),
                                              std::uint16_t(height_), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, im.seg, 0);
  xcb_xfixes_get_cursor_image_cookie_t cursor_cookie{};
  if (im.cursor) cursor_cookie = xcb_xfixes_get_cursor_image(im.conn);
  xcb_generic_error_t* err = nullptr;
  auto* reply = xcb_shm_get_image_reply(im.conn, image_cookie, &err);
  if (!reply) {
    std::string text = "X ShmGetImage failed";
    if (err) text += " (X error " + std::to_string(int(err->error_code)) + ")";
    std::free(err);
    if (im.cursor) std::free(xcb_xfixes_get_cursor_image_reply(im.conn, cursor_cookie, nullptr));
    if (xcb_connection_has_error(im.conn)) text += ": the X connection is lost";
    return std::unexpected(text);
  }
  std::free(reply);
  if (im.cursor) {
    if (auto* c = xcb_xfixes_get_cursor_image_reply(im.conn, cursor_cookie, nullptr)) {
      blend_cursor(im.data, width_, height_, xcb_xfixes_get_cursor_image_cursor_image(c), c->width, c->height,
                   std::int64_t(c->x) - c->xhot - im.x, std::int64_t(c->y) - c->yhot - im.y);
      std::free(c);
    }
  }
  return im.data;
}

void blend_cursor(std::uint8_t* bgrx, std::uint32_t width, std::uint32_t height, const std::uint32_t* argb,
                  std::uint32_t cw, std::uint32_t ch, std::int64_t x, std::int64_t y) {
  const std::int64_t r0 = std::max<std::int64_t>(0, -y), r1 = std::min<std::int64_t>(ch, std::int64_t(height) - y);
  const std::int64_t c0 = std::max<std::int64_t>(0, -x), c1 = std::min<std::int64_t>(cw, std::int64_t(width) - x);
  for (std::int64_t r = r0; r < r1; ++r) {
    std::uint8_t* row = bgrx + (std::size_t(y + r) * width + std::size_t(x + c0)) * 4;
    const std::uint32_t* src = argb + std::size_t(r) * cw + std::size_t(c0);
    for (std::int64_t c = c0; c < c1; ++c, row += 4, ++src) {
      const std::uint32_t p = *src;
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      const std::uint32_t inv = 255 - a;
      // Premultiplied: out = src + dst * (1 - alpha).
      row[0] = std::uint8_t(std::min<std::uint32_t>(255, (p & 0xFF) + (row[0] * inv + 127) / 255));
      row[1] = std::uint8_t(std::min<std::uint32_t>(255, ((p >> 8) & 0xFF) + (row[1] * inv + 127) / 255));
      row[2] = std::uint8_t(std::min<std::uint32_t>(255, ((p >> 16) & 0xFF) + (row[2] * inv + 127) / 255));
    }
  }
}

}  // namespace platform::x11_grabber

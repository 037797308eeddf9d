// The screen-capture facility on an X server: RandR 1.5 monitors stand for
// the displays, the window manager's client list (or, without one, the
// root's top-level windows) for the windows, and MIT-SHM grabs of the root
// or a window for the one-shot pictures.
#include "platform/screen_capture.hpp"

#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

namespace platform::screen_capture {
namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

std::string error_text(std::string_view what, xcb_generic_error_t* e) {
  std::string text = std::string(what) + " failed";
  if (e) {
    text += " (X error " + std::to_string(int(e->error_code)) + ")";
    std::free(e);
  }
  return text;
}

std::string hex_id(std::uint32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", id);
  return buf;
}

class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, std::string> open() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::unexpected(std::string("no X display (DISPLAY is not set)"));
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display, &screen_number);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return std::unexpected("cannot connect to X display \"" + std::string(display) + "\"");
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      xcb_disconnect(c);
      return std::unexpected("X display \"" + std::string(display) + "\" has no screen " +
                             std::to_string(screen_number));
    }
    return std::unique_ptr<Connection>(new Connection(c, it.data));
  }
  ~Connection() { xcb_disconnect(c_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* c() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }

  xcb_atom_t atom(const char* name) {
    auto found = atoms_.find(name);
    if (found != atoms_.end()) return found->second;
    auto r = reply(xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr));
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    atoms_.emplace(name, a);
    return a;
  }

  // The whole property, or nothing when absent or of another type.
  std::optional<std::string> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    if (prop == XCB_ATOM_NONE) return std::nullopt;
    auto r = reply(xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, prop, type, 0, 1 << 20), nullptr));
    if (!r || r->type == XCB_ATOM_NONE || (type != XCB_GET_PROPERTY_TYPE_ANY && r->type != type))
      return std::nullopt;
    const auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
    return std::string(data, data + xcb_get_property_value_length(r.get()));
  }

  std::vector<std::uint32_t> cardinals(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    std::vector<std::uint32_t> out;
    if (auto bytes = property(w, prop, type)) {
      out.resize(bytes->size() / 4);
      // An empty property (no client windows) leaves data() null, which memcpy must not get.
      if (!out.empty()) std::memcpy(out.data(), bytes->data(), out.size() * 4);
    }
    return out;
  }

  std::optional<std::string> atom_name(xcb_atom_t a) {
    auto r = reply(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr));
    if (!r) return std::nullopt;
    return std::string(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
  }

 private:
  Connection(xcb_connection_t* c, xcb_screen_t* s) : c_(c), screen_(s) {}
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  std::map<std::string, xcb_atom_t, std::less<>> atoms_;
};

struct MonitorInfo {
  std::uint32_t id;  // the monitor's name atom: unique while the server runs
  std::optional<std::string> name;
  bool primary;
  std::int16_t x, y;
  std::uint16_t width, height;
};

// RandR 1.5 monitors; a server without them shows its one screen.
std::vector<MonitorInfo> list_monitors(Connection& conn) {
  std::vector<MonitorInfo> out;
  auto* c = conn.c();
  const auto* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (ext && ext->present) {
    auto ver = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    if (ver && (ver->major_version > 1 || ver->minor_version >= 5)) {
      auto r = reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn.root(), 1), nullptr));
      if (r) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
          const auto* m = it.data;
          out.push_back({m->name, conn.atom_name(m->name), m->primary != 0, m->x, m->y, m->width, m->height});
        }
      }
    }
  }
  if (out.empty()) {
    const auto* s = conn.screen();
    out.push_back({s->root, std::nullopt, true, 0, 0, s->width_in_pixels, s->height_in_pixels});
  }
  return out;
}

struct WindowInfo {
  xcb_window_t id;
  std::optional<std::string> title;
  std::optional<std::string> res_name, res_class;
  std::optional<std::int32_t> pid;
  std::int32_t x, y;
  std::uint32_t width, height;
  bool viewable;
};

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch < 0x80) {
      out += char(ch);
    } else {
      out += char(0xC0 | (ch >> 6));
      out += char(0x80 | (ch & 0x3F));
    }
  }
  return out;
}

std::string until_nul(std::string s) {
  if (auto p = s.find('\0'); p != std::string::npos) s.resize(p);
  return s;
}

// The windows a user would call windows: the window manager's clients in
// mapping order, or the root's top-level windows when no manager runs.
std::vector<WindowInfo> list_windows(Connection& conn) {
  auto* c = conn.c();
  const xcb_atom_t window_type = XCB_ATOM_WINDOW;
  std::vector<xcb_window_t> ids = conn.cardinals(conn.root(), conn.atom("_NET_CLIENT_LIST"), window_type);
  const bool managed = !ids.empty();
  if (!managed) {
    auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, conn.root()), nullptr));
    if (tree) {
      auto* kids = xcb_query_tree_children(tree.get());
      ids.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
    }
  }
  const xcb_atom_t net_name = conn.atom("_NET_WM_NAME"), utf8 = conn.atom("UTF8_STRING"),
                   net_pid = conn.atom("_NET_WM_PID");
  std::vector<WindowInfo> out;
  for (xcb_window_t w : ids) {
    auto attrs = reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    if (!attrs) continue;  // gone meanwhile
    if (!managed && (attrs->override_redirect || attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY)) continue;
    auto geo = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    if (!geo) continue;
    auto at = reply(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, conn.root(), 0, 0), nullptr));
    WindowInfo info{w, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                    at ? at->dst_x : geo->x, at ? at->dst_y : geo->y, geo->width, geo->height,
                    attrs->map_state == XCB_MAP_STATE_VIEWABLE};
    if (auto t = conn.property(w, net_name, utf8)) {
      info.title = until_nul(*t);
    } else if (auto t2 = conn.property(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING)) {
      info.title = latin1_to_utf8(until_nul(*t2));
    }
    if (auto cls = conn.property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
      auto nul = cls->find('\0');
      info.res_name = latin1_to_utf8(cls->substr(0, nul));
      if (nul != std::string::npos) info.res_class = latin1_to_utf8(until_nul(cls->substr(nul + 1)));
    }
    if (auto pid = conn.cardinals(w, net_pid, XCB_ATOM_CARDINAL); !pid.empty())
      info.pid = static_cast<std::int32_t>(pid[0]);
    out.push_back(std::move(info));
  }
  return out;
}

xcb_window_t active_window(Connection& conn) {
  auto active = conn.cardinals(conn.root(), conn.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
  if (!active.empty() && active[0] != XCB_WINDOW_NONE) return active[0];
  auto* c = conn.c();
  auto focus = reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return focus ? focus->focus : xcb_window_t(XCB_WINDOW_NONE);
}

// Only the common true-colour layout: 32 bits per pixel, 8 bits per channel.
std::expected<void, std::string> check_pixel_layout(Connection& conn, std::uint8_t depth, xcb_visualid_t visual) {
  const auto* setup = xcb_get_setup(conn.c());
  int bpp = 0;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == depth) bpp = it.data->bits_per_pixel;
  const xcb_visualtype_t* vt = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(conn.screen()); d.rem && !vt; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == visual) vt = v.data;
  if (bpp != 32 || !vt || vt->red_mask != 0xff0000 || vt->green_mask != 0xff00 || vt->blue_mask != 0xff ||
      setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    return std::unexpected("unsupported X pixel format (depth " + std::to_string(depth) + ", " +
                           std::to_string(bpp) + " bits per pixel)");
  return {};
}

// `n` pixels of the server's BGRX into RGBA at `out`.
void bgrx_to_rgba(const std::uint8_t* bgrx, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    out[i * 4 + 0] = bgrx[i * 4 + 2];
    out[i * 4 + 1] = bgrx[i * 4 + 1];
    out[i * 4 + 2] = bgrx[i * 4 + 0];
    out[i * 4 + 3] = 255;
  }
}

// One shared-memory segment for one grab; removed whatever happens.
class ShmSegment {
 public:
  ShmSegment(xcb_connection_t* c, std::size_t size) : c_(c) {
    id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id_ < 0) return;
    void* p = shmat(id_, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void*>(-1)) return;
    addr_ = static_cast<std::uint8_t*>(p);
    seg_ = xcb_generate_id(c);
    if (auto* e = xcb_request_check(c, xcb_shm_attach_checked(c, seg_, id_, 0))) {
      std::free(e);
      seg_ = 0;
    }
  }
  ~ShmSegment() {
    if (seg_) xcb_shm_detach(c_, seg_);
    if (addr_) shmdt(addr_);
    if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
    xcb_flush(c_);
  }
  bool ok() const { return seg_ != 0; }
  xcb_shm_seg_t seg() const { return seg_; }
  const std::uint8_t* data() const { return addr_; }

 private:
  xcb_connection_t* c_;
  int id_ = -1;
  std::uint8_t* addr_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
};

// The picture comes a band of rows at a time, through a shared segment of
// one band, each band converted and scaled as it arrives: a grab (a
// thumbnail per source, several at once at start) needs neither the
// server's picture nor its full-size copy in memory at once. A band stays
// below the allocator's mapping threshold, so it is reused from the heap
// rather than mapped and unmapped (which would also raise that threshold).
constexpr std::size_t kBandBytes = 64 * 1024;

std::expected<RgbaImage, std::string> grab(Connection& conn, xcb_drawable_t d, std::int16_t x, std::int16_t y,
                                           std::uint16_t w, std::uint16_t h, std::uint32_t within) {
  if (w == 0 || h == 0) return std::unexpected(std::string("nothing to capture: empty area"));
  auto* c = conn.c();
  const std::size_t row = std::size_t(w) * 4;
  const std::uint16_t band = std::uint16_t(std::clamp<std::size_t>(kBandBytes / row, 1, h));
  const Size out = within && (w > within || h > within) ? fit_inside(w, h, within) : Size{w, h};
  std::vector<std::uint8_t> rgba(row * band);
  auto scaled = [&](auto&& fetch) -> std::optional<RgbaImage> {
    BoxScaler scaler(w, h, out);
    for (std::uint16_t top = 0; top < h; top = std::uint16_t(top + band)) {
      const std::uint16_t rows = std::min<std::uint16_t>(band, std::uint16_t(h - top));
      const std::uint8_t* bgrx = fetch(top, rows);
      if (!bgrx) return std::nullopt;
      bgrx_to_rgba(bgrx, std::size_t(w) * rows, rgba.data());
      scaler.add_rows(rgba.data(), rows);
    }
    return scaler.take();
  };
  const auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
  if (shm && shm->present) {
    ShmSegment seg(c, row * band);
    if (seg.ok()) {
      auto img = scaled([&](std::uint16_t top, std::uint16_t rows) -> const std::uint8_t* {
        xcb_generic_error_t* e = nullptr;
        auto r = reply(xcb_shm_get_image_reply(c,
                                               xcb_shm_get_image(c, d, x, std::int16_t(y + top), w, rows, ~0u,
                                                                 XCB_IMAGE_FORMAT_Z_PIXMAP, seg.seg(), 0),
                                               &e));
        std::free(e);  // on failure the plain request below reports the cause
        return r && r->size >= row * rows ? seg.data() : nullptr;
      });
      if (img) return std::move(*img);
    }
  }
  xcb_generic_error_t* e = nullptr;
  auto r = reply(xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, x, y, w, h, ~0u), &e));
  if (!r) return std::unexpected(error_text("X GetImage of " + hex_id(d), e));
  if (std::size_t(xcb_get_image_data_length(r.get())) < row * h)
    return std::unexpected(std::string("X GetImage returned a short image"));
  const std::uint8_t* data = xcb_get_image_data(r.get());
  return *scaled([&](std::uint16_t top, std::uint16_t) { return data + row * top; });
}

class X11ScreenCapture final : public ScreenCapture {
 public:
  std::expected<ShareableContent, std::string> shareable_content() override {
    auto conn = Connection::open();
    if (!conn) return std::unexpected(conn.error());
    ShareableContent content;
    for (const auto& m : list_monitors(**conn))
      content.displays.push_back({m.id, m.width, m.height, {double(m.x), double(m.y), double(m.width), double(m.height)}});
    const xcb_window_t active = active_window(**conn);
    std::map<std::pair<std::int32_t, std::string>, std::size_t> apps;
    for (const auto& w : list_windows(**conn)) {
      Window win{w.id, w.title, std::nullopt, {double(w.x), double(w.y), double(w.width), double(w.height)},
                 w.viewable, w.id == active};
      // An application is a process (or, without a known process, a class).
      if (w.pid || w.res_class) {
        const std::string cls = w.res_class.value_or(w.res_name.value_or(""));
        auto key = std::make_pair(w.pid.value_or(-1), cls);
        auto [it, fresh] = apps.emplace(key, content.applications.size());
        if (fresh) content.applications.push_back({w.res_name.value_or(cls), cls, w.pid.value_or(-1)});
        win.owning_application = it->second;
      }
      content.windows.push_back(std::move(win));
    }
    return content;
  }

  std::expected<std::vector<Monitor>, std::string> monitors() override {
    auto conn = Connection::open();
    if (!conn) return std::unexpected(conn.error());
    std::vector<Monitor> out;
    for (const auto& m : list_monitors(**conn)) {
      Monitor mon;
      mon.id = m.id;
      if (m.name) mon.name = *m.name;
      mon.is_primary = m.primary;
      mon.x = m.x;
      mon.y = m.y;
      mon.width = m.width;
      mon.height = m.height;
      out.push_back(std::move(mon));
    }
    return out;
  }

  std::expected<std::vector<ListedWindow>, std::string> windows() override {
    auto conn = Connection::open();
    if (!conn) return std::unexpected(conn.error());
    std::vector<ListedWindow> out;
    for (const auto& w : list_windows(**conn)) {
      if (!w.viewable) continue;  // only what is on screen can be grabbed
      ListedWindow lw;
      lw.id = w.id;
      lw.title = w.title.value_or("");
      if (w.res_class) lw.app_name = *w.res_class;
      else if (w.res_name) lw.app_name = *w.res_name;
      lw.x = w.x;
      lw.y = w.y;
      lw.width = w.width;
      lw.height = w.height;
      out.push_back(std::move(lw));
    }
    return out;
  }

  std::expected<RgbaImage, std::string> capture_monitor(const Monitor& monitor, std::uint32_t within) override {
    if (!monitor.x || !monitor.y || !monitor.width || !monitor.height)
      return std::unexpected(std::string("monitor geometry unknown"));
    auto conn = Connection::open();
    if (!conn) return std::unexpected(conn.error());
    auto* s = (*conn)->screen();
    if (auto ok = check_pixel_layout(**conn, s->root_depth, s->root_visual); !ok) return std::unexpected(ok.error());
    // A monitor may reach past the screen (RandR allows it): grab what is there.
    const std::int64_t x0 = std::max<std::int64_t>(*monitor.x, 0), y0 = std::max<std::int64_t>(*monitor.y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t(*monitor.x) + *monitor.width, s->width_in_pixels);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(*monitor.y) + *monitor.height, s->height_in_pixels);
    if (x1 <= x0 || y1 <= y0) return std::unexpected(std::string("monitor lies outside the X screen"));
    return grab(**conn, s->root, std::int16_t(x0), std::int16_t(y0), std::uint16_t(x1 - x0), std::uint16_t(y1 - y0),
                within);
  }

  std::expected<RgbaImage, std::string> capture_window(const ListedWindow& window, std::uint32_t within) override {
    auto conn = Connection::open();
    if (!conn) return std::unexpected(conn.error());
    auto* c = (*conn)->c();
    xcb_generic_error_t* e = nullptr;
    auto attrs = reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window.id), &e));
    if (!attrs) return std::unexpected(error_text("X GetWindowAttributes of " + hex_id(window.id), e));
    if (attrs->map_state != XCB_MAP_STATE_VIEWABLE)
      return std::unexpected("window " + hex_id(window.id) + " is not on screen");
    auto geo = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window.id), &e));
    if (!geo) return std::unexpected(error_text("X GetGeometry of " + hex_id(window.id), e));
    if (auto ok = check_pixel_layout(**conn, geo->depth, attrs->visual); !ok) return std::unexpected(ok.error());
    return grab(**conn, window.id, 0, 0, geo->width, geo->height, within);
  }
};

}  // namespace

ScreenCapture& x11() {
  static X11ScreenCapture instance;
  return instance;
}

}  // namespace platform::screen_capture

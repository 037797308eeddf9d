// A test screen for the mirroring test and bench: four coloured quadrants and a
// row of 24 black/white blocks that carries the wall-clock time in ms (mod 2^24)
// of each redraw, so a receiver reads the drawing time off every frame.
// Usage: qv_screen_counter [seconds] [moving]   (draws on $DISPLAY every 5 ms; 0: forever)
// With "moving" every pixel changes at each redraw, as in a film: stripes of
// new colours everywhere but for a square around each point where a receiver
// checks a quadrant's colour, and the clock.
#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {
volatile std::sig_atomic_t g_stop = 0;
constexpr int kBlocks = 24, kBlock = 64, kBandTop = 8;

std::uint32_t rgb(int r, int g, int b) { return (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | std::uint32_t(b); }
}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0;
  const bool moving = argc > 2 && std::string_view(argv[2]) == "moving";
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "screen_counter: no X display\n");
    return 1;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_no; ++i) xcb_screen_next(&it);
  xcb_screen_t* s = it.data;
  const int w = s->width_in_pixels, h = s->height_in_pixels;
  const xcb_window_t win = xcb_generate_id(c);
  const std::uint32_t values[] = {rgb(0, 0, 0), 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);
  auto fill = [&](std::uint32_t colour, int x, int y, int rw, int rh) {
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t r{std::int16_t(x), std::int16_t(y), std::uint16_t(rw), std::uint16_t(rh)};
    xcb_poly_fill_rectangle(c, win, gc, 1, &r);
  };
  const auto start = std::chrono::steady_clock::now();
  int redraws = 0;
  while (!g_stop) {
    fill(rgb(220, 40, 40), 0, 0, w / 2, h / 2);
    fill(rgb(40, 200, 60), w / 2, 0, w - w / 2, h / 2);
    fill(rgb(40, 60, 220), 0, h / 2, w / 2, h - h / 2);
    fill(rgb(230, 230, 230), w / 2, h / 2, w - w / 2, h - h / 2);
    if (moving) {
      constexpr int kStripe = 40, kMark = 96;
      for (int i = 0; i * kStripe < w; ++i)
        fill(rgb((i * 37 + redraws * 11) % 256, (i * 71 + redraws * 5) % 256, (i * 13 + redraws * 17) % 256),
             i * kStripe, 0, kStripe, h);
      const std::uint32_t marks[] = {rgb(220, 40, 40), rgb(40, 200, 60), rgb(40, 60, 220), rgb(230, 230, 230)};
      for (int q = 0; q < 4; ++q)
        fill(marks[q], (q % 2 ? 3 : 1) * w / 4 - kMark / 2, (q / 2 ? 3 : 1) * h / 4 - kMark / 2, kMark, kMark);
      ++redraws;
    }
    const auto ms = std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    fill(rgb(128, 128, 128), 0, 0, kBlocks * kBlock + 16, kBandTop * 2 + kBlock);
    for (int i = 0; i < kBlocks; ++i) {
      const bool bit = (ms >> (kBlocks - 1 - i)) & 1;
      fill(bit ? rgb(255, 255, 255) : rgb(0, 0, 0), i * kBlock, kBandTop, kBlock, kBlock);
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // drawn before the next stamp
    if (seconds > 0 && std::chrono::steady_clock::now() - start > std::chrono::duration<double>(seconds)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  xcb_disconnect(c);
  return 0;
}

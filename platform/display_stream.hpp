#pragma once
// The screen for the web view's display capture where the web engine's own
// capture cannot have it (display_capture_script below tries that first): X11 frames
// grabbed through shared memory, converted to I420 and sent over a loopback
// WebSocket that only the interface's own pages may open (their Origin and a
// 128-bit path token). The page turns them into a MediaStream where it would
// have called getDisplayMedia (display_capture_script below).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::display_stream {

struct Endpoint {
  std::uint16_t port = 0;
  std::string token;  // 32 hex digits
  std::string url() const;  // "ws://127.0.0.1:<port>/display/<token>"
};

// Starts the loopback listener (no capture until a page connects); later
// calls answer the same endpoint until stop_all.
std::expected<Endpoint, std::string> ensure_started();

// A listener of its own for pages of another origin (the bench's page); it
// serves until stop_all.
std::expected<Endpoint, std::string> start_for_origin(std::string origin);

// At quit: every listener closed, each open stream's connection shut down (a
// blocking write to the page or the wait for its next request returns) and
// the threads joined as they end, for at most `limit`. True when none is
// left; a stream whose grab still has not returned then is logged and left
// to end on its own. A later ensure_started starts a new listener.
bool stop_all(std::chrono::milliseconds limit);

// The page script that stands in for navigator.mediaDevices.getDisplayMedia:
// the engine's own screen capture first (engine_first; the page must be allowed
// to capture the desktop), else the display stream at an endpoint.
std::string display_capture_script(const Endpoint& endpoint, bool engine_first = true);

// The script of the worker that carries the frames from the socket to the
// track, off the renderer's main thread. The interface's pages must serve it at
// this path of their own origin (a worker's script is the page's "self").
inline constexpr std::string_view kWorkerPath = "/display-capture-worker.js";
std::string display_capture_worker_script();

// The page asks for each frame with a message of its own (any content); one
// frame as the page receives it: a message of a 24-byte header ("QVF1", width,
// height, zero, all little-endian u32; then the grab time in microseconds of
// the steady clock as u64), then the three I420 planes in messages of
// kFramePieceBytes (the last one shorter).
inline constexpr std::size_t kFrameHeaderBytes = 24;
inline constexpr std::size_t kFramePieceBytes = 256 * 1024;

struct GrabStats {
  std::uint64_t frames = 0;
  std::uint64_t sent_bytes = 0;
};

// Frames and bytes sent to pages since the process started, all streams.
GrabStats stats();

// What the capture needs from a request: frame rate and the largest size,
// from "?fps=<n>&w=<n>&h=<n>" (absent or bad values: 30 fps, the screen's size).
struct StreamRequest {
  unsigned fps = 30;
  unsigned max_width = 0;
  unsigned max_height = 0;
};
StreamRequest parse_request_query(std::string_view query);

// The size delivered for a screen under a request's limits: the screen scaled
// down to fit them with its aspect kept, even numbers.
std::pair<unsigned, unsigned> delivered_size(unsigned screen_w, unsigned screen_h, const StreamRequest& request);

// A credit may ask for the picture the page's letterbox canvas would draw:
// "letterbox <width> <height> <fit>". The frames are then exactly that size
// (even numbers, at most 4096x4096), black where the delivered picture does not
// reach, which is placed as the canvas places a video of the delivered size. So
// the page sends the track as it comes, without a canvas draw per frame.
// Any other credit text leaves the frames as they are.
struct Letterbox {
  unsigned width = 0;
  unsigned height = 0;
  std::string fit;  // "contain", "cover", "fill"; anything else draws as "contain"
  bool operator==(const Letterbox&) const = default;
};
std::optional<Letterbox> parse_letterbox_credit(std::string_view text);

// Where a video of vw x vh lands on a canvas of cw x ch for a fit mode (the
// page's rule: floor, centred, an odd size loses a pixel; may reach outside).
struct Rect {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
Rect fit_rect(std::string_view fit, int cw, int ch, int vw, int vh);

// One frame's scaling: the screen area taken and the output area it fills.
struct Plan {
  unsigned out_w = 0, out_h = 0;
  unsigned src_x = 0, src_y = 0, src_w = 0, src_h = 0;
  unsigned dst_x = 0, dst_y = 0, dst_w = 0, dst_h = 0;  // dst_w 0: nothing shows
  bool operator==(const Plan&) const = default;
};
// Plain frames: the whole screen at the delivered size.
Plan plain_plan(unsigned screen_w, unsigned screen_h, const StreamRequest& request);
// Letterboxed frames of a screen whose delivered size the request gives.
Plan letterbox_plan(unsigned screen_w, unsigned screen_h, const StreamRequest& request, const Letterbox& letterbox);

}  // namespace platform::display_stream

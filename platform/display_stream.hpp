#pragma once
// The screen for the web view's display capture. Qt's web view cannot capture the
// screen itself, so the main window's page receives it from here: X11 frames
// grabbed through shared memory, converted to I420 and sent over a loopback
// WebSocket that only the interface's own pages may open (their Origin and a
// 128-bit path token). The page turns them into a MediaStream where it would
// have called getDisplayMedia (display_capture_script below).
#include <cstdint>
#include <expected>
#include <string>

namespace platform::display_stream {

struct Endpoint {
  std::uint16_t port = 0;
  std::string token;  // 32 hex digits
  std::string url() const;  // "ws://127.0.0.1:<port>/display/<token>"
};

// Starts the loopback listener once per process (no capture until a page
// connects); later calls answer the same endpoint.
std::expected<Endpoint, std::string> ensure_started();

// A listener of its own for pages of another origin (the bench's page); it
// serves for the rest of the process.
std::expected<Endpoint, std::string> start_for_origin(std::string origin);

// The page script that stands in for navigator.mediaDevices.getDisplayMedia,
// bound to an endpoint.
std::string display_capture_script(const Endpoint& endpoint);

// The page asks for each frame with a message of its own (any content); one
// frame as the page receives it: a 24-byte header ("QVF1", width, height,
// zero, all little-endian u32; then the grab time in microseconds of the
// steady clock as u64) and the three I420 planes.
inline constexpr std::size_t kFrameHeaderBytes = 24;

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

}  // namespace platform::display_stream

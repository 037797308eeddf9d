#pragma once
// What a capture is for and what it covers; written by their text forms
// ("Rtsp", "Display", ...) into the RTSP start's pipeline-plan line.
#include <cstdint>
#include <string_view>

namespace capture::types {

enum class CaptureProtocol : std::uint8_t { Rtsp, Webrtc, Direct };
enum class CaptureSourceKind : std::uint8_t { Display, Window, Area };

constexpr std::string_view to_string(CaptureProtocol p) {
  switch (p) {
    case CaptureProtocol::Rtsp: return "Rtsp";
    case CaptureProtocol::Webrtc: return "Webrtc";
    case CaptureProtocol::Direct: return "Direct";
  }
  return "Rtsp";
}

constexpr std::string_view to_string(CaptureSourceKind k) {
  switch (k) {
    case CaptureSourceKind::Display: return "Display";
    case CaptureSourceKind::Window: return "Window";
    case CaptureSourceKind::Area: return "Area";
  }
  return "Display";
}

}  // namespace capture::types

#pragma once
// A frame of the native H.264 stream as the video channel queues it: one
// Annex-B access unit, with the parameter sets in front of a key frame that
// does not carry them itself, so the TV can start decoding there.
#include "capture/publisher/native_h264_stream.hpp"
#include "direct/producers.hpp"

namespace direct {

inline VideoPacket video_packet_from(const publisher::native_h264_stream::NativeEncodedFrame& frame,
                                     Instant enqueued = Clock::now()) {
  const auto& au = frame.access_unit;
  VideoPacket p;
  p.key_frame = au.is_keyframe();
  // Capture time in microseconds, as the TV's clock wants it.
  p.pts = frame.pts_ns.value_or(0) / 1000;
  if (au.idr && !au.in_band_parameter_sets) {
    static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
    for (const auto& ps : au.parameter_sets) {
      p.payload.insert(p.payload.end(), kStart, kStart + 4);
      p.payload.insert(p.payload.end(), ps.data.begin(), ps.data.end());
    }
  }
  p.payload.insert(p.payload.end(), au.annex_b.begin(), au.annex_b.end());
  p.enqueued = enqueued;
  return p;
}

}  // namespace direct

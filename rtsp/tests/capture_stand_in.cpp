#include "rtsp/tests/capture_stand_in.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/time_factor.hpp"

namespace rtsp_test {

nh::NativeH264StreamHandle make_video_stream(nh::NativeH264StreamReadyReport report, VideoBody body,
                                             std::shared_ptr<nh::StreamShared>* shared_out) {
  auto shared = std::make_shared<nh::StreamShared>();
  if (shared_out) *shared_out = shared;
  auto [tx, rx] = common::make_bounded_channel<nh::NativeEncodedFrame>(nh::kQueueCapacity);
  std::thread worker([shared, tx = std::move(tx), body = std::move(body)]() mutable {
    body(*shared, tx);
    tx.reset();
  });
  return nh::NativeH264StreamHandle(std::move(report), shared, std::move(worker), std::move(rx));
}

na::NativeSystemAudioStreamHandle make_audio_stream(na::NativeSystemAudioReadyReport report, AudioBody body,
                                                    std::shared_ptr<na::StreamShared>* shared_out) {
  auto shared = std::make_shared<na::StreamShared>();
  if (shared_out) *shared_out = shared;
  auto [tx, rx] = common::make_bounded_channel<na::NativeEncodedAudioPacket>(na::kQueueCapacity);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([shared, ended, tx = std::move(tx), body = std::move(body)]() mutable {
    body(*shared, tx);
    tx.reset();
    *ended = true;
  });
  // The real stream reports ready once its first packet is queued, and the
  // publisher then gives that packet only 200 ms; a worker thread that a busy
  // machine starts late must not look like a stream that never delivered.
  if (report.first_packet_seq) {
    const auto limit = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(10));
    while (rx.size() == 0 && !*ended && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return na::NativeSystemAudioStreamHandle(std::move(report), shared, std::move(worker), std::move(rx));
}

std::vector<std::uint8_t> synthetic_sps() { return {0x67, 0x42, 0xE0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8}; }
std::vector<std::uint8_t> synthetic_pps() { return {0x68, 0xCE, 0x3C, 0x80}; }

h264::H264AccessUnit synthetic_unit(bool idr, std::size_t slice_bytes) {
  h264::H264AccessUnit u;
  u.annex_b = {0, 0, 0, 1};
  std::vector<std::uint8_t> slice(slice_bytes, 0xAB);
  slice[0] = idr ? 0x65 : 0x41;
  u.annex_b.insert(u.annex_b.end(), slice.begin(), slice.end());
  u.nal_types = {static_cast<std::uint8_t>(idr ? 5 : 1)};
  u.parameter_sets = {{synthetic_sps(), 7}, {synthetic_pps(), 8}};
  u.sample_bytes = slice_bytes + 4;
  u.idr = idr;
  return u;
}

}  // namespace rtsp_test

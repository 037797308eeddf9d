// Until the native H.264 stream's own implementation is in the tree: the
// pieces of its interface the publisher's tests run through (the access
// unit's parameter-set prefix and the handle's life cycle). Compiled only
// when capture/publisher lacks them.
#include "capture/publisher/native_h264_stream.hpp"

namespace publisher::h264 {

#ifdef QV_H264_FALLBACK
std::vector<std::uint8_t> H264AccessUnit::annex_b_with_parameter_sets() const {
  if (!idr || in_band_parameter_sets || parameter_sets.empty()) return annex_b;
  std::vector<std::uint8_t> out;
  for (const auto& ps : parameter_sets) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), ps.data.begin(), ps.data.end());
  }
  out.insert(out.end(), annex_b.begin(), annex_b.end());
  return out;
}
#endif

}  // namespace publisher::h264

namespace publisher::native_h264_stream {

#ifdef QV_H264_STREAM_FALLBACK
NativeH264StreamHandle::NativeH264StreamHandle(NativeH264StreamReadyReport report, std::shared_ptr<StreamShared> shared,
                                               std::thread worker, common::ChannelReceiver<NativeEncodedFrame> receiver)
    : ready_report_(std::move(report)), shared_(std::move(shared)), worker_(std::move(worker)), receiver_(std::move(receiver)) {}

NativeH264StreamHandle::~NativeH264StreamHandle() { (void)shutdown(); }

std::expected<void, std::string> NativeH264StreamHandle::shutdown() {
  if (!worker_ || !worker_->joinable()) return {};
  if (shared_) shared_->stop = true;
  worker_->join();
  worker_.reset();
  if (shared_ && shared_->worker_panicked) return std::unexpected(std::string("Native H264 stream thread panicked"));
  return {};
}

namespace macos_stream {
std::expected<NativeH264StreamHandle, std::string> start_native_h264_stream(NativeH264StreamRequest,
                                                                            platform::screen_capture::ScreenCapture&) {
  return std::unexpected(std::string("native H.264 stream is not in this build"));
}
}  // namespace macos_stream
#endif

}  // namespace publisher::native_h264_stream

#pragma once
// Capture streams for the publisher's tests and benchmark: the real handle
// types, fed by a worker of the test's own (scripted frames, or a recorded
// H.264 + AAC file played in real time).
#include "capture/publisher/native_h264_stream.hpp"
#include "capture/publisher/native_system_audio_stream.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace rtsp_test {

namespace nh = publisher::native_h264_stream;
namespace na = publisher::native_system_audio_stream;
namespace h264 = publisher::h264;

using VideoBody = std::function<void(nh::StreamShared&, common::ChannelSender<nh::NativeEncodedFrame>&)>;
using AudioBody = std::function<void(na::StreamShared&, common::ChannelSender<na::NativeEncodedAudioPacket>&)>;

// The worker runs body until it returns, then ends (its sender goes).
nh::NativeH264StreamHandle make_video_stream(nh::NativeH264StreamReadyReport report, VideoBody body,
                                             std::shared_ptr<nh::StreamShared>* shared_out = nullptr);
na::NativeSystemAudioStreamHandle make_audio_stream(na::NativeSystemAudioReadyReport report, AudioBody body,
                                                    std::shared_ptr<na::StreamShared>* shared_out = nullptr);

// A baseline SPS (profile 42, level 1F), a PPS, and a picture of one slice of
// `slice_bytes` bytes (IDR or not); the parameter sets travel out of band.
h264::H264AccessUnit synthetic_unit(bool idr, std::size_t slice_bytes);
std::vector<std::uint8_t> synthetic_sps();
std::vector<std::uint8_t> synthetic_pps();

// Plays a recorded file (H.264 and optionally AAC, as ffmpeg writes MP4) in
// real time and loops it, capture times on the steady clock.
struct FileStreams {
  std::string path;
  bool loop = true;
};
std::expected<nh::NativeH264StreamHandle, std::string> start_file_video_stream(const FileStreams& f,
                                                                               std::shared_ptr<nh::StreamShared>* shared_out = nullptr);
std::expected<na::NativeSystemAudioStreamHandle, std::string> start_file_audio_stream(
    const FileStreams& f, std::shared_ptr<na::StreamShared>* shared_out = nullptr);

}  // namespace rtsp_test

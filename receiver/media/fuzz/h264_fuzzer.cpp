// The phone's video access units and audio configuration as the media
// backend first reads them: NAL units, the parameter sets' picture size, the
// AudioSpecificConfig.
#include "receiver/media/h264_format.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace receiver::media::macos;
  const std::span<const std::uint8_t> in(data, size);
  (void)parse_audio_specific_config(in.first(std::min<std::size_t>(size, 2)));
  std::vector<std::uint8_t> sps, pps;
  bool slice = false;
  for (auto u : split_nal_units(in)) {
    if (u.empty()) __builtin_trap();  // never handed out
    const int t = u[0] & 0x1F;
    if (t == 7) sps.assign(u.begin(), u.end());
    if (t == 8) pps.assign(u.begin(), u.end());
    slice |= t == 1 || t == 5;
  }
  if (!sps.empty() && !pps.empty() && slice) {
    std::vector<std::uint8_t> extra{0, 0, 0, 1};
    extra.insert(extra.end(), sps.begin(), sps.end());
    extra.insert(extra.end(), {0, 0, 0, 1});
    extra.insert(extra.end(), pps.begin(), pps.end());
    if (auto s = parse_picture_size(extra, in); s && (s->first <= 0 || s->second <= 0)) __builtin_trap();
  }
  return 0;
}

#pragma once
// NAL units of an Annex-B access unit and the picture size of the H.264
// parameter sets, as the media backend reads the phone's video. LAN input.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace receiver::media::macos {

// NAL units behind 3- or 4-byte start codes, trailing zeros cut off, empty ones dropped.
std::vector<std::span<const std::uint8_t>> split_nal_units(std::span<const std::uint8_t> data);

// Width and height (cropping applied, the decoder's picture size) of the
// Annex-B SPS + PPS in `extradata`, read with one slice of `frame`.
std::expected<std::pair<int, int>, std::string> parse_picture_size(const std::vector<std::uint8_t>& extradata,
                                                                   std::span<const std::uint8_t> frame);

// Sample rate and channels of an AAC AudioSpecificConfig (1 or 2 channels).
std::expected<std::pair<std::uint32_t, int>, std::string> parse_audio_specific_config(
    std::span<const std::uint8_t> config);

}  // namespace receiver::media::macos

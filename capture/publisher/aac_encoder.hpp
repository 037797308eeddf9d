#pragma once
// Raw AAC-LC from chunks of 1024 interleaved f32 frames, with the MPEG-4
// AudioSpecificConfig that describes the stream, on libavcodec's AAC encoder.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace publisher::aac_encoder {

inline constexpr std::uint32_t kFramesPerPacket = 1024;

class AacEncoder {
 public:
  // The caller has raised the rate to 8000 Hz, the bitrate to 32 kbit/s and
  // the channel count to 1 at least.
  static std::expected<AacEncoder, std::string> create(std::uint32_t sample_rate, std::uint8_t channels,
                                                       std::uint32_t bitrate_kbps);
  AacEncoder(AacEncoder&&) noexcept;
  AacEncoder& operator=(AacEncoder&&) noexcept;
  ~AacEncoder();

  // One access unit (no ADTS header) for 1024 x channels samples; refreshes
  // audio_specific_config(). Not synchronised: one call at a time.
  std::expected<std::vector<std::uint8_t>, std::string> encode(std::span<const float> samples);

  // Empty until the first successful encode.
  const std::vector<std::uint8_t>& audio_specific_config() const;
  std::uint8_t channels() const;
  std::size_t max_output_packet_size() const;
  // The bit rate handed to the encoder (kbit/s x 1000, saturating); the
  // encoder itself caps what a frame can carry.
  std::int64_t bit_rate() const;

  struct Impl;

 private:
  explicit AacEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "000AFF" for 00 0A FF.
std::string hex_encode_upper(std::span<const std::uint8_t> bytes);

// The head of an AudioSpecificConfig: object type 1..30, frequency index at
// most 12, channel configuration below 8.
bool plausible_asc_head(std::uint8_t b0, std::uint8_t b1);

// The AudioSpecificConfig inside an encoder's magic cookie: the cookie itself
// when it is one, else the first plausible DecoderSpecificInfo (tag 0x05).
std::expected<std::vector<std::uint8_t>, std::string> audio_specific_config_from_cookie(
    std::span<const std::uint8_t> cookie);

}  // namespace publisher::aac_encoder

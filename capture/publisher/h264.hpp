#pragma once
// H.264 access units: one encoded picture as Annex-B NAL units with the
// parameter sets the encoder keeps out of band, as ffmpeg's standard input
// and the RTSP packetiser want them. Pure data handling, no state.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace publisher::h264 {

// One SPS or PPS without length field or start code.
struct H264ParameterSet {
  std::vector<std::uint8_t> data;
  std::uint8_t nal_type = 0;  // data[0] & 0x1F
};

struct H264AccessUnit {
  // The picture's own NAL units, each after 00 00 00 01; no out-of-band
  // parameter sets.
  std::vector<std::uint8_t> annex_b;
  std::vector<std::uint8_t> nal_types;  // one per unit in annex_b
  std::vector<H264ParameterSet> parameter_sets;
  std::size_t sample_bytes = 0;
  std::size_t nal_length_size = 4;
  bool idr = false;
  bool in_band_parameter_sets = false;

  // IDR or carrying its own SPS/PPS: a decoder can start here.
  bool is_keyframe() const { return idr || in_band_parameter_sets; }

  // annex_b with the parameter sets in front of an IDR picture that does not
  // carry them itself; one allocation.
  std::vector<std::uint8_t> annex_b_with_parameter_sets() const;

  // "sample_bytes=... nal_types=[6:sei,5:idr]"
  std::string summary_line() const;

  H264AccessUnit clone() const { return *this; }
};

// What the encoder hands over for one picture, in the form of a compressed
// sample: AVCC payload (big-endian length fields) in its data buffer and
// SPS/PPS in its format description. The encoder glue builds it; tests build
// broken ones.
struct EncodedSample {
  struct ParameterSetSlot {
    std::int32_t status = 0;                     // the query's status for this index
    std::optional<std::vector<std::uint8_t>> bytes;  // absent: a null pointer
  };
  struct FormatDescription {
    std::uint32_t media_subtype = 0;  // four characters, big-endian: 'avc1'
    std::int32_t query_status = 0;    // of the index-0 query (count and header length)
    std::int32_t nal_unit_header_length = 4;
    std::vector<ParameterSetSlot> parameter_sets;
  };
  struct DataBuffer {
    std::vector<std::uint8_t> bytes;
    bool copy_fails = false;
  };
  std::optional<FormatDescription> format;
  std::optional<DataBuffer> data;
};

inline constexpr std::uint32_t kAvc1 = 0x61766331;  // 'avc1'

std::expected<H264AccessUnit, std::string> extract_h264_access_unit(const EncodedSample& sample);

// An encoder's Annex-B packet (start codes of 3 or 4 bytes) as the AVCC
// payload of an EncodedSample, 4-byte length fields.
std::vector<std::uint8_t> annex_b_to_avcc(const std::uint8_t* data, std::size_t size);

// The NAL units of an Annex-B byte string, without their start codes.
std::vector<std::vector<std::uint8_t>> split_annex_b(const std::uint8_t* data, std::size_t size);

}  // namespace publisher::h264

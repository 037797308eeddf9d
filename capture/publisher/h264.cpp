#include "capture/publisher/h264.hpp"
#include "common/debug_form.hpp"

namespace publisher::h264 {
namespace {

using common::debug_flag;

const char* nal_name(std::uint8_t type) {
  switch (type) {
    case 1: return "non_idr";
    case 5: return "idr";
    case 6: return "sei";
    case 7: return "sps";
    case 8: return "pps";
    case 9: return "aud";
    default: return "other";
  }
}

std::string fourcc(std::uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += char((v >> shift) & 0xFF);
  return s;
}

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

}  // namespace

std::expected<H264AccessUnit, std::string> extract_h264_access_unit(const EncodedSample& sample) {
  if (!sample.format) return std::unexpected(std::string("Encoded sample buffer did not carry a CMFormatDescription"));
  const auto& format = *sample.format;
  if (format.media_subtype != kAvc1)
    return std::unexpected("Encoded sample buffer media subtype is " + fourcc(format.media_subtype) +
                           ", not H264/avc1");
  if (format.query_status != 0)
    return std::unexpected("CMVideoFormatDescriptionGetH264ParameterSetAtIndex failed for index 0 with OSStatus " +
                           std::to_string(format.query_status));
  H264AccessUnit unit;
  for (std::size_t i = 0; i < format.parameter_sets.size(); ++i) {
    const auto& slot = format.parameter_sets[i];
    if (slot.status != 0)
      return std::unexpected("CMVideoFormatDescriptionGetH264ParameterSetAtIndex failed for index " +
                             std::to_string(i) + " with OSStatus " + std::to_string(slot.status));
    if (!slot.bytes || slot.bytes->empty()) continue;
    unit.parameter_sets.push_back({*slot.bytes, std::uint8_t((*slot.bytes)[0] & 0x1F)});
  }
  const std::int64_t header = format.nal_unit_header_length;
  unit.nal_length_size = header < 0 ? 4 : std::size_t(header);

  if (!sample.data) return std::unexpected(std::string("Encoded sample buffer did not carry a CMBlockBuffer"));
  if (sample.data->copy_fails)
    return std::unexpected(std::string("Failed to copy encoded H264 sample bytes from CMBlockBuffer"));
  const auto& payload = sample.data->bytes;
  unit.sample_bytes = payload.size();
  const std::size_t L = unit.nal_length_size;
  if (L < 1 || L > 4)
    return std::unexpected("Unsupported H264 NAL length field size " + std::to_string(L) + "; expected 1-4");
  if (payload.empty()) return std::unexpected(std::string("Encoded H264 sample buffer was empty"));

  const std::size_t T = payload.size();
  unit.annex_b.reserve(T + 32);
  std::size_t p = 0;
  if (T >= L) {
    while (p + L <= T) {
      std::size_t n = 0;
      for (std::size_t k = 0; k < L; ++k) n = (n << 8) | payload[p + k];
      const std::size_t s = p + L;
      if (n == 0) {
        p = s;
        continue;
      }
      if (n > T - s)
        return std::unexpected("Invalid H264 sample: NAL size " + std::to_string(n) + " exceeds remaining payload " +
                               std::to_string(T - s));
      unit.nal_types.push_back(payload[s] & 0x1F);
      unit.annex_b.insert(unit.annex_b.end(), kStartCode, kStartCode + 4);
      unit.annex_b.insert(unit.annex_b.end(), payload.begin() + std::ptrdiff_t(s),
                          payload.begin() + std::ptrdiff_t(s + n));
      p = s + n;
    }
  }
  if (unit.annex_b.empty()) return std::unexpected(std::string("Encoded H264 sample did not contain any NAL units"));
  if (p != T)
    return std::unexpected("Encoded H264 sample ended with " + std::to_string(T - p) +
                           " trailing bytes after AVCC parsing");
  for (std::uint8_t t : unit.nal_types) {
    unit.idr = unit.idr || t == 5;
    unit.in_band_parameter_sets = unit.in_band_parameter_sets || t == 7 || t == 8;
  }
  return unit;
}

std::vector<std::uint8_t> H264AccessUnit::annex_b_with_parameter_sets() const {
  if (!idr || in_band_parameter_sets || parameter_sets.empty()) return annex_b;
  std::size_t total = annex_b.size();
  for (const auto& ps : parameter_sets) total += ps.data.size() + 4;
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (const auto& ps : parameter_sets) {
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), ps.data.begin(), ps.data.end());
  }
  out.insert(out.end(), annex_b.begin(), annex_b.end());
  return out;
}

std::string H264AccessUnit::summary_line() const {
  std::string types;
  for (std::size_t i = 0; i < nal_types.size(); ++i) {
    if (i) types += ',';
    types += std::to_string(nal_types[i]) + ":" + nal_name(nal_types[i]);
  }
  return "sample_bytes=" + std::to_string(sample_bytes) + " annex_b_bytes=" + std::to_string(annex_b.size()) +
         " nal_length_size=" + std::to_string(nal_length_size) + " keyframe=" + debug_flag(is_keyframe()) +
         " idr=" + debug_flag(idr) + " in_band_parameter_sets=" + debug_flag(in_band_parameter_sets) +
         " parameter_sets=" + std::to_string(parameter_sets.size()) + " nal_types=[" + types + "]";
}

std::vector<std::vector<std::uint8_t>> split_annex_b(const std::uint8_t* data, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> units;
  // Positions just past each start code (00 00 01, with or without a
  // leading zero).
  std::size_t i = 0;
  std::size_t begin = std::string::npos;
  auto close = [&](std::size_t end) {
    if (begin == std::string::npos) return;
    // Zeros before the next start code belong to it (a 4-byte code) or are
    // trailing padding.
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) units.emplace_back(data + begin, data + end);
  };
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      close(i);
      i += 3;
      begin = i;
      continue;
    }
    ++i;
  }
  close(size);
  return units;
}

std::vector<std::uint8_t> annex_b_to_avcc(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out;
  out.reserve(size + 16);
  for (const auto& unit : split_annex_b(data, size)) {
    const std::size_t n = unit.size();
    out.push_back(std::uint8_t(n >> 24));
    out.push_back(std::uint8_t(n >> 16));
    out.push_back(std::uint8_t(n >> 8));
    out.push_back(std::uint8_t(n));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

}  // namespace publisher::h264

// Replies as the publishing client reads them: the input is cut into reads
// of varying size (the first byte picks the size), and replies are read one
// after another until the stream ends or a reply fails, as a session does.
#include "rtsp/rtsp_response.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace publisher::native_rtsp_publisher;

namespace {

class FuzzStream : public RtspByteStream {
 public:
  FuzzStream(const std::uint8_t* d, std::size_t n, std::size_t step) : d_(d), n_(n), step_(step) {}
  std::expected<std::size_t, std::string> read_some(std::uint8_t* out, std::size_t max) override {
    if (max == 0 || max > 512) __builtin_trap();  // reads are bounded
    if (pos_ == n_) return 0;
    const std::size_t k = std::min({max, step_, n_ - pos_});
    std::memcpy(out, d_ + pos_, k);
    pos_ += k;
    return k;
  }
  std::expected<void, std::string> write_all(const std::uint8_t*, std::size_t) override { return {}; }
  std::expected<void, std::string> shutdown() override { return {}; }
  std::size_t pos() const { return pos_; }

 private:
  const std::uint8_t* d_;
  std::size_t n_, step_, pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64 * 8;
  FuzzStream s(data + 1, size - 1, step);
  for (int i = 0; i < 64; ++i) {
    const std::size_t before = s.pos();
    auto r = read_rtsp_response(s);
    if (!r) break;
    if (s.pos() == before) __builtin_trap();  // a reply always consumes input
    if (r->headers.size() > kMaxResponseHead) __builtin_trap();
    for (const auto& [name, value] : r->headers)
      for (char c : name)
        if (c >= 'A' && c <= 'Z') __builtin_trap();  // names are lower case
  }
  return 0;
}

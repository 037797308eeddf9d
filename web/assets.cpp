#include "web/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "web/assets_table.hpp"
#include "web/icon.hpp"

namespace web {
namespace {

std::optional<std::string> decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::string out;
  out.resize(std::max<std::size_t>(stream.size() * 4, 4096));
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t produced = 0;
  for (;;) {
    std::size_t avail_out = out.size() - produced;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
    const auto result =
        BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::nullopt;  // trailing bytes: not one clean stream
      out.resize(produced);
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // corrupt, or truncated (needs more input than there is)
  }
}

template <typename Range, typename Key>
auto find_by_key(const Range& range, std::string_view key, Key key_of) {
  auto it = std::lower_bound(range.begin(), range.end(), key,
                             [&](const auto& e, std::string_view k) { return key_of(e) < k; });
  return (it != range.end() && key_of(*it) == key) ? it : range.end();
}

}  // namespace

std::span<const EmbeddedAsset> embedded_assets() { return detail::asset_table; }

std::span<const std::string_view> global_script_hashes() { return detail::script_hash_table; }

std::span<const std::string_view> inline_script_hashes(std::string_view page_key) {
  const auto& pages = detail::page_hash_table;
  auto it = find_by_key(pages, page_key, [](const detail::PageScriptHashes& p) { return p.page_key; });
  return it == pages.end() ? std::span<const std::string_view>{} : it->hashes;
}

std::optional<std::string> asset_bytes(std::string_view key) {
  const auto& table = detail::asset_table;
  auto it = find_by_key(table, key, [](const EmbeddedAsset& a) { return a.key; });
  if (it == table.end()) return std::nullopt;
  return decompress(it->brotli);
}

std::span<const std::uint8_t> default_window_icon_rgba() { return detail::window_icon_rgba; }

}  // namespace web

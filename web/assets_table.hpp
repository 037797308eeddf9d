#pragma once
// The generated table behind web/assets.hpp and web/icon.hpp (written by
// web/tools/embed_assets at build time). Only the library's own sources use it.
#include <cstdint>
#include <span>
#include <string_view>

#include "web/assets.hpp"

namespace web::detail {

struct PageScriptHashes {
  std::string_view page_key;
  std::span<const std::string_view> hashes;
};

extern const std::span<const EmbeddedAsset> asset_table;             // sorted by key, byte order
extern const std::span<const std::string_view> script_hash_table;
extern const std::span<const PageScriptHashes> page_hash_table;      // sorted by page key
extern const std::span<const std::uint8_t> window_icon_rgba;         // 32 x 32 RGBA

}  // namespace web::detail

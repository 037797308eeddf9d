#pragma once
// The interface's files, compiled into the program as brotli streams.
// The table is generated at build time from the interface's build output.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace web {

struct EmbeddedAsset {
  std::string_view key;                    // "/index.html", "/assets/index-<hash>.js", ...
  std::span<const std::uint8_t> brotli;    // the file's bytes, brotli-compressed (window 22)
};

// Every entry of the table, in the table's own order.
std::span<const EmbeddedAsset> embedded_assets();

// "'sha256-<base64>'" for every script file of the interface.
std::span<const std::string_view> global_script_hashes();

// Hashes of the inline scripts of one page (the key of an ".html" entry); empty
// when the page has none or is unknown.
std::span<const std::string_view> inline_script_hashes(std::string_view page_key);

// Exact-key lookup; decompresses on every call, nothing is cached.
// nullopt when the key is absent (or the stream is corrupt, which a build never makes).
std::optional<std::string> asset_bytes(std::string_view key);

}  // namespace web

#pragma once
// Serving the embedded interface to the web views: path fallbacks, MIME types
// and the per-response content-security policy with fresh nonces.
#include "shell/config.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::protocol {

inline constexpr std::string_view kScriptNoncePlaceholder = "__CORVEL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__CORVEL_STYLE_NONCE__";

struct ServedFile {
  std::string key;                 // the table key that answered
  std::string mime;
  std::string body;                // for pages: nonces filled in, policy carried inside
  std::optional<std::string> csp;  // the policy of a page, as sent
};

std::string mime_for(std::string_view key);

// The base policy extended with nonce and hash sources: script-src gets 'self',
// the script nonces and the hashes; style-src gets 'self' and the style nonces.
std::string build_csp(std::string_view base, const std::vector<std::uint64_t>& script_nonces,
                      const std::vector<std::string_view>& script_hashes,
                      const std::vector<std::uint64_t>& style_nonces);

// Inserts <meta http-equiv="Content-Security-Policy"> first thing in <head>,
// before any style or script it governs.
std::string insert_csp_meta(std::string_view html, std::string_view csp);

// request_path: the URL path as requested ("" , "/", "/index.html", "/settings").
// Fails with the asset-not-found text when no fallback finds a file.
std::expected<ServedFile, std::string> serve_interface(
    std::string_view request_path, const AssetProvider& assets, std::string_view base_csp,
    const std::function<std::uint64_t()>& random_u64);

// A nonce source that cannot be guessed (the kernel's random pool).
std::uint64_t secure_random_u64();

}  // namespace shell::protocol

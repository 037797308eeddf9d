#include "shell/interface_protocol.hpp"

#include "common/log.hpp"
#include "common/random.hpp"

#include <fmt/format.h>

#include <array>


namespace shell::protocol {
namespace {

constexpr std::string_view kProtocolLog = "corvel::protocol";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    auto semi = policy.find(';');
    auto part = trim(policy.substr(0, semi));
    policy = semi == std::string_view::npos ? std::string_view() : policy.substr(semi + 1);
    if (part.empty()) continue;
    Directive d;
    while (!part.empty()) {
      auto sp = part.find_first_of(" \t");
      auto word = part.substr(0, sp);
      if (d.name.empty()) d.name = word;
      else d.sources.emplace_back(word);
      part = sp == std::string_view::npos ? std::string_view() : trim(part.substr(sp));
    }
    out.push_back(std::move(d));
  }
  return out;
}

Directive& directive(std::vector<Directive>& policy, std::string_view name) {
  for (auto& d : policy)
    if (d.name == name) return d;
  policy.push_back({std::string(name), {}});
  return policy.back();
}

void add_source(Directive& d, std::string source) {
  for (const auto& s : d.sources)
    if (s == source) return;
  d.sources.push_back(std::move(source));
}

// Replaces every occurrence of the placeholder by its own fresh number.
std::vector<std::uint64_t> fill_nonces(std::string& html, std::string_view placeholder,
                                       const std::function<std::uint64_t()>& random_u64) {
  std::vector<std::uint64_t> nonces;
  for (auto pos = html.find(placeholder); pos != std::string::npos;
       pos = html.find(placeholder, pos)) {
    auto n = random_u64();
    auto text = std::to_string(n);
    html.replace(pos, placeholder.size(), text);
    pos += text.size();
    nonces.push_back(n);
  }
  return nonces;
}

std::string html_attr_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string mime_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {".html", "text/html"}, {".htm", "text/html"}, {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"}, {".json", "application/json"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".svg", "image/svg+xml"}, {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"}, {".woff", "font/woff"}, {".woff2", "font/woff2"},
      {".ttf", "font/ttf"}, {".wasm", "application/wasm"}, {".mp4", "video/mp4"},
      {".webm", "video/webm"}, {".txt", "text/plain"},
  }};
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto ext = key.substr(dot);
    for (auto [e, m] : kTypes) {
      if (e.size() == ext.size() &&
          std::equal(e.begin(), e.end(), ext.begin(), [](char a, char b) { return a == std::tolower(b); }))
        return std::string(m);
    }
  }
  return "application/octet-stream";
}

std::string build_csp(std::string_view base, const std::vector<std::uint64_t>& script_nonces,
                      const std::vector<std::string_view>& script_hashes,
                      const std::vector<std::uint64_t>& style_nonces) {
  auto policy = split_policy(base);
  if (!script_nonces.empty() || !script_hashes.empty()) {
    auto& d = directive(policy, "script-src");
    add_source(d, "'self'");
    for (auto n : script_nonces) add_source(d, fmt::format("'nonce-{}'", n));
    for (auto h : script_hashes) add_source(d, std::string(h));
  }
  if (!style_nonces.empty()) {
    auto& d = directive(policy, "style-src");
    add_source(d, "'self'");
    for (auto n : style_nonces) add_source(d, fmt::format("'nonce-{}'", n));
  }
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

std::string insert_csp_meta(std::string_view html, std::string_view csp) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + html_attr_escape(csp) + "\">";
  std::string lower(html);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = 0;
  for (auto pos = lower.find("<head"); pos != std::string::npos; pos = lower.find("<head", pos + 1)) {
    char next = pos + 5 < lower.size() ? lower[pos + 5] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') {
      auto close = lower.find('>', pos);
      if (close != std::string::npos) at = close + 1;
      break;
    }
  }
  std::string out(html);
  out.insert(at, meta);
  return out;
}

std::expected<ServedFile, std::string> serve_interface(
    std::string_view request_path, const AssetProvider& assets, std::string_view base_csp,
    const std::function<std::uint64_t()>& random_u64) {
  std::string path(request_path);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  const std::array<std::string, 4> candidates{"/" + path, path + ".html", path + "/index.html",
                                              "index.html"};
  std::optional<std::string> bytes;
  std::string key;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) {
      common::logging::debug(
          kProtocolLog, fmt::format("asset `{}` not found; fallback to {}", candidates[i - 1], candidates[i]));
    }
    // Lookups are by key with a leading "/"; the fallbacks name the relative form.
    key = candidates[i].starts_with('/') ? candidates[i] : "/" + candidates[i];
    bytes = assets.get ? assets.get(key) : std::nullopt;
    if (bytes) break;
  }
  if (!bytes) return std::unexpected(fmt::format("asset not found: {}", path));

  ServedFile out{key, mime_for(key), std::move(*bytes), std::nullopt};
  if (key.ends_with(".html")) {
    auto script_nonces = fill_nonces(out.body, kScriptNoncePlaceholder, random_u64);
    auto style_nonces = fill_nonces(out.body, kStyleNoncePlaceholder, random_u64);
    std::vector<std::string_view> hashes;
    if (assets.global_script_hashes)
      for (auto h : assets.global_script_hashes()) hashes.push_back(h);
    if (assets.inline_script_hashes)
      for (auto h : assets.inline_script_hashes(key)) hashes.push_back(h);
    auto csp = build_csp(base_csp, script_nonces, hashes, style_nonces);
    out.body = insert_csp_meta(out.body, csp);
    out.csp = std::move(csp);
  }
  return out;
}

std::uint64_t secure_random_u64() { return common::random_u64(); }

}  // namespace shell::protocol

#include "web/app_config.hpp"

#include "web/assets.hpp"
#include "web/icon.hpp"

#include "shell/plugins/deployment.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace web {
namespace {

constexpr std::string_view kCsp =
    "default-src 'self' ipc: http://ipc.localhost http://localhost:* http://127.0.0.1:* asset: data: blob:; "
    "img-src 'self' asset: https: http: http://localhost:* http://127.0.0.1:* data: blob:; "
    "media-src 'self' asset: http://localhost:* http://127.0.0.1:* data: blob:; "
    "connect-src 'self' ipc: http://ipc.localhost http://localhost:* http://127.0.0.1:* https: http: ws: wss: "
    "data: blob:";

shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1020;
  w.height = 670;
  w.min_width = 1020;
  w.min_height = 670;
  w.visible = false;
  w.title_bar_overlay = true;
  w.hidden_title = true;
  w.additional_browser_args =
      "--disable-features=msWebOOUI,msWebOOUIHunter,msWebOOUIHunterEdge,calculate-native-win-occlusion";
  return w;
}

// The deployment settings the interface itself uses (its own service calls).
std::string page_settings() {
  static constexpr std::string_view kKeys[] = {
      "config_service_host", "version_service_host", "config_api_key", "config_secret_key",
      "tracking_service_host", "tracking_api_key", "tracking_secret_key", "website_host",
      "macos_update_page_url", "webview_runtime_page_url", "stun_host",
      "media_server_default_password",
  };
  const auto& settings = shell::plugins::deployment::current();
  nlohmann::json out = nlohmann::json::object();
  for (auto key : kKeys) out[std::string(key)] = settings.get(key);
  return out.dump();
}

}  // namespace

shell::Context generate_context() {
  shell::Context ctx;
  auto& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.windows = {main_window()};
  c.security.csp = std::string(kCsp);
  c.security.asset_protocol_enabled = true;
  c.security.asset_scope = {"$APPDATA/**", "$APPLOCALDATA/**", "$HOME/**", "$DOWNLOAD/**", "$DESKTOP/**",
                            "$DOCUMENT/**", "$PICTURE/**", "$VIDEO/**", "$AUDIO/**"};
  c.dev_url = "http://localhost:1420/";
  c.frontend_dist = "../dist";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
             "icons/icon.icns", "icons/icon.ico", "icons/icon.png"};
  c.external_bin = {"binaries/adb", "binaries/MediaServer"};

  auto version = shell::parse_semver(kVersion);
  if (!version) throw std::runtime_error("invalid version: " + std::string(kVersion));
  ctx.package_info = {std::string(kProductName), *version};

  ctx.default_window_icon = {default_window_icon_rgba(), default_window_icon_width, default_window_icon_height};
  ctx.assets.get = [](std::string_view key) { return asset_bytes(key); };
  ctx.assets.global_script_hashes = [] { return global_script_hashes(); };
  ctx.assets.inline_script_hashes = [](std::string_view page) { return inline_script_hashes(page); };
  ctx.page_settings_json = page_settings();
  return ctx;
}

}  // namespace web

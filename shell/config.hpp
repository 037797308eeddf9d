#pragma once
// The application context the shell is built from: one constant record per
// program, handed over at start and read-only afterwards. No Qt here, so the
// back end can read it without a display.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // page of the interface, optionally "#/route"
  std::string title = "Quorvane";
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool focus = true;
  bool title_bar_overlay = false;  // page laid out under a transparent title bar
  bool hidden_title = false;       // title text not drawn (the window list still shows it)
  std::string additional_browser_args;
};

struct SecurityConfig {
  std::string csp;                              // base policy of every interface page
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_scope;         // "$HOME/**", ... (allowed, in order)
};

// The embedded interface: lookup by key, plus the policy hashes made at build time.
struct AssetProvider {
  std::function<std::optional<std::string>(std::string_view key)> get;
  std::function<std::span<const std::string_view>()> global_script_hashes;
  std::function<std::span<const std::string_view>(std::string_view page)> inline_script_hashes;
};

struct Icon {
  std::span<const std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::string dev_url;        // recorded only; the program always loads the embedded files
  std::string frontend_dist;  // recorded only
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;  // sidecars, "binaries/adb", ...
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name;
  SemVer version;
};

struct Context {
  AppConfig config;
  Icon default_window_icon;
  PackageInfo package_info;
  AssetProvider assets;
  // One JSON object of text values that every page reads at start (service
  // addresses of the deployment); "{}" when there are none.
  std::string page_settings_json = "{}";
};

// "1.4.523" -> {1,4,523}; nullopt for anything else.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace shell

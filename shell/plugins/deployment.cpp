#include "shell/plugins/deployment.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "shell/paths.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace fs = std::filesystem;

namespace shell::plugins::deployment {

const std::vector<Known>& known() {
  static const std::vector<Known> k = {
      // Hosts of the HTTP allow-list (customer-service configuration, update check).
      {"config_service_host", ""},
      {"version_service_host", ""},
      {"config_api_key", "HX8PLN5R"},
      {"config_secret_key", "e3f9a1b70c5d2846fa0e9b1c7d3a5f20"},
      // Usage analytics.
      {"tracking_service_host", ""},
      {"tracking_api_key", "QK4TWM2H"},
      {"tracking_secret_key", "4b7e0c2a9d13f8e65a0b7c3d2e1f9a86"},
      // Feedback log upload: base address and developer key pair.
      {"feedback_base_url", ""},
      {"feedback_api_key", ""},
      {"feedback_secret_key", ""},
      // Peer connection, website footer, engine update pages.
      {"stun_host", ""},
      {"website_host", ""},
      {"macos_update_page_url", ""},
      {"webview_runtime_page_url", ""},
      // Must equal the secret in the media server's own configuration file.
      {"media_server_secret", "7e0d2a94-1f6c-4e3b-9d8a-5b2c0e4f6a18"},
      // The media library page's preset password for a new share.
      {"media_server_default_password", "482093"},
  };
  return k;
}

std::string env_name(std::string_view key) {
  std::string out = "QV_";
  for (char c : key) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::expected<Settings, std::string> Settings::load(const std::vector<fs::path>& files, const Env& env) {
  Settings s;
  for (const auto& k : known()) s.values_[std::string(k.key)] = std::string(k.fallback);
  auto is_known = [](std::string_view key) {
    return std::any_of(known().begin(), known().end(), [&](const Known& k) { return k.key == key; });
  };
  for (const auto& file : files) {
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    auto v = common::json::read_file_strict(file);
    if (!v) return std::unexpected("deployment settings " + file.string() + ": " + v.error());
    if (!v->is_object()) return std::unexpected("deployment settings " + file.string() + ": not a JSON object");
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!is_known(it.key())) return std::unexpected("deployment settings " + file.string() + ": unknown key " + it.key());
      if (!it->is_string())
        return std::unexpected("deployment settings " + file.string() + ": " + it.key() + " must be a text");
      s.values_[it.key()] = it->get<std::string>();
    }
  }
  for (const auto& k : known()) {
    if (auto value = env(env_name(k.key))) s.values_[std::string(k.key)] = *value;
  }
  return s;
}

std::string Settings::get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

std::vector<fs::path> default_files() {
  std::vector<fs::path> files;
  std::error_code ec;
  if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) files.push_back(exe.parent_path() / "deployment.json");
  PathResolver paths("tv.brellin.tessaly.cast.pc", {});
  files.push_back(paths.resolve(BaseDir::AppConfig) / "deployment.json");
  return files;
}

const Settings& current() {
  static const Settings settings = [] {
    auto env = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
    auto s = Settings::load(default_files(), env);
    if (s) return std::move(*s);
    common::logging::error("corvel::deployment", s.error() + "; using the built-in values");
    return *Settings::load({}, env);
  }();
  return settings;
}

}  // namespace shell::plugins::deployment

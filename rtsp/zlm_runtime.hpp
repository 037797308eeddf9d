#pragma once
// What the media server needs before it starts (runtime folder, its
// configuration, its command line) and the URL, port and bitrate helpers
// that the start modes share.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host {
class Host;
}

namespace publisher::legacy_rtsp {

struct ZlmRuntimePaths {
  std::filesystem::path runtime_dir;
  std::filesystem::path config_path;
  std::filesystem::path log_dir;
};

inline constexpr std::uint16_t kDefaultRtspPort = 8554;
inline constexpr const char* kDefaultPublishUrl = "rtsp://127.0.0.1:8554/live/test";

// "rtsp-server" in the application data folder, with "config.ini" copied
// from the resource "zlmediakit.ini" and the API secret setting written into
// it, "log" and "www/snap".
std::expected<ZlmRuntimePaths, std::string> prepare_zlm_runtime(host::Host& app);

struct ZlmRuntimeSources {
  std::expected<std::filesystem::path, std::string> resource_config;  // resolved "zlmediakit.ini"
  std::filesystem::path development_config;                          // fallback in the source tree
  std::expected<std::filesystem::path, std::string> data_dir;
  std::string api_secret;
};
// prepare_zlm_runtime with its inputs given (tests).
std::expected<ZlmRuntimePaths, std::string> prepare_zlm_runtime_from(const ZlmRuntimeSources& sources);

// The configuration text with the [api] secret set; the secret must have the
// UUID form, so that nothing else in the file can be changed through it.
std::expected<std::string, std::string> with_api_secret(const std::string& config, const std::string& secret);
bool is_uuid_text(const std::string& text);

std::vector<std::string> build_media_server_args(const ZlmRuntimePaths& paths);

// The program the sidecar name "MediaServer" stands for: the one beside the
// executable when it is there, else the one of the build tree.
std::filesystem::path media_server_program();

std::optional<std::pair<std::string, std::string>> parse_rtsp_target(const std::string& url);
std::uint16_t parse_rtsp_port(const std::string& url);
std::string build_local_publish_url(const std::string& url);
std::string parse_bitrate_kbps(const std::optional<std::string>& bitrate);

// An unsigned decimal with an optional leading "+", within max; else nothing.
std::optional<std::uint64_t> parse_unsigned(const std::string& text, std::uint64_t max);

}  // namespace publisher::legacy_rtsp

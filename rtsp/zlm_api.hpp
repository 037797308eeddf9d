#pragma once
// A small blocking client for the media server's HTTP API on
// 127.0.0.1:39345 and the two questions the RTSP path asks of it: is a
// stream published, and how many players pull it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace rtsp {

inline constexpr const char* kZlmApiHost = "127.0.0.1";
inline constexpr std::uint16_t kZlmApiPort = 39345;
inline constexpr const char* kDefaultVhost = "__defaultVhost__";

// The API secret setting (the same value prepare_zlm_runtime writes into the
// server's configuration).
std::string zlm_api_secret();

// One GET over a fresh connection, 700 ms read and write time-outs; the whole
// document when the status is 200 and "code" is 0. Error texts never carry
// the secret.
std::expected<nlohmann::json, std::string> zlm_api_get(const std::string& path_and_query);

// "live/test" of "rtsp://127.0.0.1:8554/live/test/"; nothing without a path.
std::optional<std::string> extract_rtsp_path_name(const std::string& url);
// App and stream of a path name: split at its first "/", both non-empty.
std::optional<std::pair<std::string, std::string>> split_app_stream(std::string_view path_name);

std::expected<bool, std::string> is_rtsp_stream_published(const std::string& url);
std::expected<std::uint64_t, std::string> count_rtsp_player_sessions(const std::string& url);

// Query values go percent-encoded (RFC 3986 unreserved characters stay), so
// a stream name cannot add parameters of its own.
std::string percent_encode(std::string_view value);
// "/index/api/getMediaList?secret=***&..." for error texts.
std::string mask_secret(std::string path_and_query);
// "/index/api/getMediaList?secret=<secret>&schema=rtsp[&app=..&stream=..]".
std::string media_list_path(const std::optional<std::pair<std::string, std::string>>& app_stream);
std::string media_player_list_path(const std::string& vhost, const std::string& app, const std::string& stream);

namespace detail {
// The response handling of zlm_api_get on a whole response (tests).
std::expected<nlohmann::json, std::string> parse_api_response(const std::string& response,
                                                              const std::string& path_and_query);
}  // namespace detail

}  // namespace rtsp

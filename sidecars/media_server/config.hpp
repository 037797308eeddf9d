#pragma once
// The media server's command line and configuration file.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace media_server {

struct Options {
  std::filesystem::path config;   // -c
  std::filesystem::path log_dir;  // --log-dir
  int log_level = 1;              // -l: 0 trace, 1 debug, 2 info, 3 warn, 4 error
  int log_days = 7;               // -m: days of log files kept
};
std::expected<Options, std::string> parse_options(const std::vector<std::string>& args);

struct Config {
  std::string secret;                // [api] secret; required, never logged
  std::string http_ip = "127.0.0.1";  // [http] ip
  std::uint16_t http_port = 39345;     // [http] port
  std::string rtsp_ip = "0.0.0.0";     // [rtsp] ip
  std::uint16_t rtsp_port = 8554;      // [rtsp] port
  std::uint16_t rtp_port = 0;          // [rtsp] rtp_port: first of the even/odd UDP pairs (one per track); 0 any
  // A player over UDP that sends neither a request nor an RTCP report for
  // this long is dropped (the Session header's timeout).
  std::chrono::milliseconds session_timeout{60000};
};
// "[section]" and "key=value" lines; ";" and "#" start comments. Unknown
// keys are ignored, bad values and a missing secret are errors.
std::expected<Config, std::string> parse_config(const std::string& text);
std::expected<Config, std::string> load_config(const std::filesystem::path& path);

}  // namespace media_server

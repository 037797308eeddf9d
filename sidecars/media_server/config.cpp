#include "sidecars/media_server/config.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace media_server {

namespace {

std::string trim_line(std::string s) {
  const char* ws = " \t\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<long> integer(const std::string& s, long lo, long hi) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) return std::unexpected("option " + a + " needs a value");
    const std::string& v = args[++i];
    if (a == "-c") {
      o.config = v;
    } else if (a == "--log-dir") {
      o.log_dir = v;
    } else if (a == "-l") {
      auto n = integer(v, 0, 4);
      if (!n) return std::unexpected("-l takes a level from 0 to 4");
      o.log_level = int(*n);
    } else if (a == "-m") {
      auto n = integer(v, 1, 3650);
      if (!n) return std::unexpected("-m takes a number of days");
      o.log_days = int(*n);
    } else {
      return std::unexpected("unknown option " + a);
    }
  }
  if (o.config.empty()) return std::unexpected(std::string("usage: MediaServer -c CONFIG [--log-dir DIR] [-l LEVEL] [-m DAYS]"));
  return o;
}

std::expected<Config, std::string> parse_config(const std::string& text) {
  Config c;
  std::istringstream in(text);
  std::string section;
  int n = 0;
  bool have_secret = false;
  for (std::string line; std::getline(in, line);) {
    ++n;
    line = trim_line(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return std::unexpected("line " + std::to_string(n) + ": bad section");
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) return std::unexpected("line " + std::to_string(n) + ": expected key=value");
    const std::string key = trim_line(line.substr(0, eq)), value = trim_line(line.substr(eq + 1));
    const std::string where = "line " + std::to_string(n) + ": " + section + "." + key;
    auto port = [&](std::uint16_t& into, long lo) -> std::expected<void, std::string> {
      auto v = integer(value, lo, 65535);
      if (!v) return std::unexpected(where + " is not a port");
      into = std::uint16_t(*v);
      return {};
    };
    std::expected<void, std::string> ok;
    if (section == "api" && key == "secret") {
      c.secret = value;
      have_secret = !value.empty();
    } else if (section == "http" && key == "ip") {
      c.http_ip = value;
    } else if (section == "http" && key == "port") {
      ok = port(c.http_port, 1);
    } else if (section == "rtsp" && key == "ip") {
      c.rtsp_ip = value;
    } else if (section == "rtsp" && key == "port") {
      ok = port(c.rtsp_port, 1);
    } else if (section == "rtsp" && key == "rtp_port") {
      ok = port(c.rtp_port, 0);
      if (ok && c.rtp_port % 2) ok = std::unexpected(where + " must be even");
    }
    if (!ok) return std::unexpected(ok.error());
  }
  // No secret would leave the API open to every local program.
  if (!have_secret) return std::unexpected(std::string("[api] secret is missing"));
  return c;
}

std::expected<Config, std::string> load_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  std::string text{std::istreambuf_iterator<char>(in), {}};
  auto c = parse_config(text);
  if (!c) return std::unexpected(path.string() + ": " + c.error());
  return c;
}

}  // namespace media_server

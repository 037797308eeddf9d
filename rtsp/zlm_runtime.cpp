#include "rtsp/zlm_runtime.hpp"

#include "common/spawn.hpp"
#include "common/utf8.hpp"
#include "diagnostics/app_facts.hpp"
#include "shell/paths.hpp"
#include "shell/plugins/deployment.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace publisher::legacy_rtsp {

namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& p) { return common::utf8::lossy(p.string()); }

// The file whole, readable by its owner only (it holds the API secret).
std::expected<void, std::string> write_private(const fs::path& target, const std::string& bytes) {
  const fs::path tmp = target.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(common::os_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(common::os_error(e));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0600);  // an older temp file may have had other bits
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(common::os_error(e));
  }
  return {};
}

}  // namespace

bool is_uuid_text(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<std::string, std::string> with_api_secret(const std::string& config, const std::string& secret) {
  if (!is_uuid_text(secret)) return std::unexpected(std::string("Invalid media server API secret setting"));
  std::istringstream in(config);
  std::string out, section;
  bool written = false;
  for (std::string line; std::getline(in, line);) {
    std::string_view t = common::utf8::trim(line);
    if (t.starts_with('[') && t.ends_with(']')) {
      if (section == "api" && !written) {
        out += "secret=" + secret + "\n";
        written = true;
      }
      section = std::string(t.substr(1, t.size() - 2));
    } else if (section == "api") {
      const auto eq = t.find('=');
      if (eq != std::string_view::npos && common::utf8::trim(t.substr(0, eq)) == "secret") {
        if (!written) out += "secret=" + secret + "\n";
        written = true;
        continue;
      }
    }
    out += line + "\n";
  }
  if (!written) out += (section == "api" ? "" : "[api]\n") + std::string("secret=") + secret + "\n";
  return out;
}

std::expected<ZlmRuntimePaths, std::string> prepare_zlm_runtime_from(const ZlmRuntimeSources& src) {
  if (!src.resource_config)
    return std::unexpected("Failed to resolve zlmediakit config path: " + src.resource_config.error());
  std::error_code ec;
  fs::path source;
  const auto exists = [](const fs::path& path) {
    std::error_code e;
    return fs::exists(fs::status(path, e));
  };
  if (exists(*src.resource_config))
    source = *src.resource_config;
  else if (exists(src.development_config))
    source = src.development_config;
  else
    return std::unexpected("ZLMediaKit config not found at " + text_of(*src.resource_config) + " or " +
                           text_of(src.development_config));
  if (!src.data_dir) return std::unexpected("Failed to resolve app data dir: " + src.data_dir.error());

  ZlmRuntimePaths p;
  p.runtime_dir = *src.data_dir / "rtsp-server";
  p.log_dir = p.runtime_dir / "log";
  const fs::path snap = p.runtime_dir / "www" / "snap";
  fs::create_directories(p.log_dir, ec);
  if (ec) return std::unexpected("Failed to create ZLMediaKit log dir " + text_of(p.log_dir) + ": " + ec.message());
  fs::create_directories(snap, ec);
  if (ec) return std::unexpected("Failed to create ZLMediaKit runtime dir " + text_of(snap) + ": " + ec.message());

  p.config_path = p.runtime_dir / "config.ini";
  const auto copy_error = [&](const std::string& why) {
    return std::unexpected("Failed to copy ZLMediaKit config from " + text_of(source) + " to " +
                           text_of(p.config_path) + ": " + why);
  };
  std::ifstream in(source, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (!in.is_open() || in.bad()) return copy_error(common::os_error(errno ? errno : EIO));
  // The secret is never part of an error text.
  auto config = with_api_secret(text, src.api_secret);
  if (!config) return copy_error(config.error());
  if (auto w = write_private(p.config_path, *config); !w) return copy_error(w.error());
  return p;
}

std::expected<ZlmRuntimePaths, std::string> prepare_zlm_runtime(host::Host&) {
  ZlmRuntimeSources s;
  const auto res = diagnostics::resource_dir();
  if (res)
    s.resource_config = *res / "zlmediakit.ini";
  else
    s.resource_config = std::unexpected(std::string("could not determine the executable's folder"));
#ifdef QV_ZLM_DEV_CONFIG
  s.development_config = QV_ZLM_DEV_CONFIG;
#endif
  if (std::getenv("HOME") || std::getenv("XDG_DATA_HOME"))
    s.data_dir = shell::PathResolver(diagnostics::app_facts().identifier, res ? *res : fs::path())
                     .resolve(shell::BaseDir::AppData);
  else
    s.data_dir = std::unexpected(std::string("could not determine the home folder (HOME is not set)"));
  s.api_secret = shell::plugins::deployment::current().get("media_server_secret");
  return prepare_zlm_runtime_from(s);
}

std::vector<std::string> build_media_server_args(const ZlmRuntimePaths& p) {
  return {"-c", text_of(p.config_path), "--log-dir", text_of(p.log_dir), "-l", "0", "-m", "3"};
}

fs::path media_server_program() {
  if (const auto dir = diagnostics::resource_dir()) {
    std::error_code ec;
    if (fs::is_regular_file(*dir / "MediaServer", ec)) return *dir / "MediaServer";
  }
#ifdef QV_MEDIA_SERVER_BUILD_PATH
  return QV_MEDIA_SERVER_BUILD_PATH;
#else
  return "MediaServer";
#endif
}

std::optional<std::pair<std::string, std::string>> parse_rtsp_target(const std::string& url) {
  if (url.size() < 7 || !url.starts_with("rtsp://")) return std::nullopt;
  const std::string rest = url.substr(7);
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return std::pair{rest.substr(0, slash), rest.substr(slash + 1)};
}

std::optional<std::uint64_t> parse_unsigned(const std::string& text, std::uint64_t max) {
  std::string_view t = text;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

std::uint16_t parse_rtsp_port(const std::string& url) {
  const auto target = parse_rtsp_target(url);
  if (!target) return kDefaultRtspPort;
  const auto colon = target->first.rfind(':');
  if (colon == std::string::npos) return kDefaultRtspPort;
  const auto port = parse_unsigned(target->first.substr(colon + 1), 65535);
  return port ? static_cast<std::uint16_t>(*port) : kDefaultRtspPort;
}

std::string build_local_publish_url(const std::string& url) {
  const auto target = parse_rtsp_target(url);
  if (!target) return kDefaultPublishUrl;
  const auto colon = target->first.rfind(':');
  const std::string port = colon == std::string::npos ? "8554" : target->first.substr(colon + 1);
  return "rtsp://127.0.0.1:" + port + "/" + target->second;
}

std::string parse_bitrate_kbps(const std::optional<std::string>& bitrate) {
  if (!bitrate) return "6000";
  std::string s = *bitrate;
  while (!s.empty() && s.back() == 'k') s.pop_back();
  return s;
}

}  // namespace publisher::legacy_rtsp

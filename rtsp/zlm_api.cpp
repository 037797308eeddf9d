#include "rtsp/zlm_api.hpp"

#include "common/json.hpp"
#include "common/spawn.hpp"
#include "shell/plugins/deployment.hpp"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace rtsp {

namespace {

// The server closes after its answer; a local answer larger than this is not one.
constexpr std::size_t kMaxResponse = 8 * 1024 * 1024;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string api_origin() { return std::string(kZlmApiHost) + ":" + std::to_string(kZlmApiPort); }

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// "HTTP/1.1 200 OK": the status code is the second field, exactly "200".
bool is_ok_status(std::string_view line) {
  if (!line.starts_with("HTTP/")) return false;
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  const auto code = line.substr(sp + 1, 3);
  return code == "200" && (line.size() == sp + 4 || line[sp + 4] == ' ');
}

std::int64_t code_of(const nlohmann::json& doc) {
  if (!doc.is_object()) return -1;
  const auto it = doc.find("code");
  if (it == doc.end()) return -1;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(u);
  }
  return -1;
}

}  // namespace

std::string zlm_api_secret() { return shell::plugins::deployment::current().get("media_server_secret"); }

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string mask_secret(std::string p) {
  for (std::size_t at = 0; (at = p.find("secret=", at)) != std::string::npos;) {
    if (at != 0 && p[at - 1] != '?' && p[at - 1] != '&') {
      at += 7;
      continue;
    }
    const std::size_t start = at + 7;
    const std::size_t end = std::min(p.find('&', start), p.size());
    p.replace(start, end - start, "***");
    at = start + 3;
  }
  return p;
}

std::string media_list_path(const std::optional<std::pair<std::string, std::string>>& app_stream) {
  std::string p = "/index/api/getMediaList?secret=" + percent_encode(zlm_api_secret()) + "&schema=rtsp";
  if (app_stream) p += "&app=" + percent_encode(app_stream->first) + "&stream=" + percent_encode(app_stream->second);
  return p;
}

std::string media_player_list_path(const std::string& vhost, const std::string& app, const std::string& stream) {
  return "/index/api/getMediaPlayerList?secret=" + percent_encode(zlm_api_secret()) +
         "&schema=rtsp&vhost=" + percent_encode(vhost) + "&app=" + percent_encode(app) +
         "&stream=" + percent_encode(stream);
}

namespace detail {

std::expected<nlohmann::json, std::string> parse_api_response(const std::string& response,
                                                              const std::string& path_and_query) {
  const auto head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::unexpected(std::string("invalid http response"));
  std::string status = response.substr(0, response.find('\n'));
  if (!status.empty() && status.back() == '\r') status.pop_back();
  if (!is_ok_status(status)) return std::unexpected("unexpected http status: " + status);
  auto doc = common::json::parse_strict(std::string_view(response).substr(head_end + 4));
  if (!doc)
    return std::unexpected("invalid json response from " + api_origin() + mask_secret(path_and_query) + ": " +
                           doc.error());
  const auto code = code_of(*doc);
  if (code == 0) return std::move(*doc);
  std::string msg = "unknown zlm api error";
  if (doc->is_object())
    if (auto it = doc->find("msg"); it != doc->end() && it->is_string()) msg = it->get<std::string>();
  return std::unexpected("zlm api " + mask_secret(path_and_query) + " failed with code " + std::to_string(code) +
                         ": " + msg);
}

}  // namespace detail

std::expected<nlohmann::json, std::string> zlm_api_get(const std::string& path_and_query) {
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kZlmApiPort);
  ::inet_pton(AF_INET, kZlmApiHost, &addr.sin_addr);
  const auto connect_failed = [] { return std::unexpected("connect " + api_origin() + " failed: " + common::os_error(errno)); };
  if (s.fd < 0) return connect_failed();
  int rc;
  while ((rc = ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return connect_failed();

  timeval tv{0, 700 * 1000};
  if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected("set read timeout failed: " + common::os_error(errno));
  if (::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected("set write timeout failed: " + common::os_error(errno));

  const std::string request =
      "GET " + path_and_query + " HTTP/1.1\r\nHost: " + api_origin() + "\r\nConnection: close\r\n\r\n";
  for (std::size_t done = 0; done < request.size();) {
    const auto n = ::send(s.fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("write request failed: " + common::os_error(errno));
    done += static_cast<std::size_t>(n);
  }

  std::string response;
  char buf[16384];
  for (;;) {
    const auto n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("read response failed: " + common::os_error(errno));
    if (n == 0) break;
    response.append(buf, static_cast<std::size_t>(n));
    if (response.size() > kMaxResponse)
      return std::unexpected("read response failed: response larger than " + std::to_string(kMaxResponse) +
                             " bytes");
  }
  if (!valid_utf8(response)) return std::unexpected(std::string("read response failed: stream did not contain valid UTF-8"));
  return detail::parse_api_response(response, path_and_query);
}

std::optional<std::string> extract_rtsp_path_name(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(url).substr(scheme + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view path = rest.substr(slash + 1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

std::optional<std::pair<std::string, std::string>> split_app_stream(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= path.size()) return std::nullopt;
  return std::pair{std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

namespace {

std::expected<std::pair<std::string, std::pair<std::string, std::string>>, std::string> path_parts(
    const std::string& url) {
  auto path = extract_rtsp_path_name(url);
  if (!path) return std::unexpected("invalid rtsp url: " + url);
  auto parts = split_app_stream(*path);
  if (!parts) return std::unexpected("invalid rtsp path: " + *path);
  return std::pair{std::move(*path), std::move(*parts)};
}

}  // namespace

std::expected<bool, std::string> is_rtsp_stream_published(const std::string& url) {
  auto parts = path_parts(url);
  if (!parts) return std::unexpected(parts.error());
  auto doc = zlm_api_get(media_list_path(parts->second));
  if (!doc) return std::unexpected(doc.error());
  const auto it = doc->find("data");
  return it != doc->end() && it->is_array() && !it->empty();
}

std::expected<std::uint64_t, std::string> count_rtsp_player_sessions(const std::string& url) {
  auto parts = path_parts(url);
  if (!parts) return std::unexpected(parts.error());
  const auto& [path, app_stream] = *parts;
  auto list = zlm_api_get(media_list_path(app_stream));
  if (!list) return std::unexpected(list.error());
  const auto data = list->find("data");
  if (data == list->end() || !data->is_array())
    return std::unexpected("zlm getMediaList returned invalid data for " + path);
  if (data->empty()) return 0;
  std::string vhost;
  const auto& first = data->front();
  if (first.is_object())
    if (auto v = first.find("vhost"); v != first.end() && v->is_string()) vhost = v->get<std::string>();
  if (vhost.empty()) vhost = kDefaultVhost;
  auto players = zlm_api_get(media_player_list_path(vhost, app_stream.first, app_stream.second));
  if (!players) return std::unexpected(players.error());
  const auto pd = players->find("data");
  if (pd == players->end() || !pd->is_array())
    return std::unexpected("zlm getMediaPlayerList returned invalid data for " + path);
  return pd->size();
}

}  // namespace rtsp

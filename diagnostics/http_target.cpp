#include "diagnostics/http_target.hpp"

#include "diagnostics/app_facts.hpp"
#include "diagnostics/session.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include <arpa/inet.h>

namespace diagnostics {

std::string lan_host_key(std::string_view host) {
  std::string_view t = common::utf8::trim(host);
  while (!t.empty() && t.front() == '[') t.remove_prefix(1);
  while (!t.empty() && t.back() == '[') t.remove_suffix(1);
  while (!t.empty() && t.front() == ']') t.remove_prefix(1);
  while (!t.empty() && t.back() == ']') t.remove_suffix(1);
  std::string key(t);
  for (auto& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

bool is_lan_host_key(std::string_view key) {
  if (key == "localhost") return true;
  if (key.size() >= 6 && key.ends_with(".local")) return true;
  const std::string k(key);
  in_addr v4{};
  if (inet_pton(AF_INET, k.c_str(), &v4) == 1) {
    const auto a = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    if (a[0] == 10 || a[0] == 127) return true;
    if (a[0] == 172 && a[1] >= 16 && a[1] <= 31) return true;
    if (a[0] == 192 && a[1] == 168) return true;
    if (a[0] == 169 && a[1] == 254) return true;
    return a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, k.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    const unsigned first = (unsigned(v6.s6_addr[0]) << 8) | v6.s6_addr[1];
    return (first & 0xfe00) == 0xfc00 || (first & 0xffc0) == 0xfe80;
  }
  return false;
}

std::string redact_userinfo(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto start = scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const auto authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::expected<shell::plugins::http::Response, std::string> HttpClient::perform(shell::plugins::http::Request request,
                                                                               const std::atomic<bool>& abort) const {
  request.timeout_ms = static_cast<long>(timeout_.count());
  request.no_proxy = bypass_proxy_;
  return shell::plugins::http::perform(request, abort);
}

std::expected<HttpClient, std::string> build_http_client_for_target(std::string_view target_url,
                                                                    std::chrono::milliseconds timeout) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return std::unexpected(std::string("创建 HTTP 客户端失败: out of memory"));
  const std::string target(target_url);
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected("无效的目标地址 " + redact_userinfo(target) + ": " + curl_url_strerror(rc));
  bool lan = false;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    const std::string h(host);
    curl_free(host);
    if (!h.empty()) lan = is_lan_host_key(lan_host_key(h));
  }
  if (lan)
    common::logging::info(kTarget, session_prefix("[Network]") + "Bypassing system proxy for target=" +
                                       redact_userinfo(target));
  return HttpClient(timeout, lan);
}

std::string status_text(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"},
      {413, "Payload Too Large"}, {415, "Unsupported Media Type"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", code, reason);
  return fmt::format("{}", status);
}

}  // namespace diagnostics

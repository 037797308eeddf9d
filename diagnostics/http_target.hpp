#pragma once
// The one factory of outgoing HTTP clients that talk to a server chosen at
// run time: a total time limit, and no proxy for targets on the local network.
#include "shell/plugins/http_client.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace diagnostics {

// The host as the URL parser gives it, trimmed, without brackets, ASCII lower case.
std::string lan_host_key(std::string_view host);
bool is_lan_host_key(std::string_view key);
// The URL with any "user:password@" taken out, for log lines and error texts.
std::string redact_userinfo(std::string_view url);

class HttpClient {
 public:
  HttpClient(std::chrono::milliseconds timeout, bool bypass_proxy) : timeout_(timeout), bypass_proxy_(bypass_proxy) {}
  bool bypasses_proxy() const { return bypass_proxy_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  // Blocking; `abort` ends the transfer at its next progress callback.
  std::expected<shell::plugins::http::Response, std::string> perform(shell::plugins::http::Request request,
                                                                     const std::atomic<bool>& abort) const;

 private:
  std::chrono::milliseconds timeout_;
  bool bypass_proxy_;
};

std::expected<HttpClient, std::string> build_http_client_for_target(std::string_view target_url,
                                                                    std::chrono::milliseconds timeout);

// "502 Bad Gateway": the code and its standard reason phrase.
std::string status_text(long status);

}  // namespace diagnostics

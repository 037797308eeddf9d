#pragma once
// One blocking HTTP request over libcurl: http and https only, no redirects
// followed (a redirect could leave the allow-list), cancellable, ended when
// the peer sends nothing for 60 s. Callers run it off the main thread.
#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell::plugins::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body; a file part has a file name.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  long connect_timeout_ms = 0;  // 0: 30 s
  long timeout_ms = 0;          // the whole request, response body included; 0: no limit
  bool no_proxy = false;        // straight to the target, whatever the environment says
  std::vector<FormPart> form;   // not empty: sent as multipart/form-data instead of body
};

struct Response {
  long status = 0;
  std::string status_text;
  std::string url;
  Headers headers;
  std::string body;
};

// Refuses methods that are not HTTP tokens and header texts with line breaks.
std::expected<void, std::string> validate(const Request& request);

std::expected<Response, std::string> perform(const Request& request, const std::atomic<bool>& cancelled);

}  // namespace shell::plugins::http

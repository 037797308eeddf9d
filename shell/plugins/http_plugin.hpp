#pragma once
// "plugin:http|...": the pages' HTTP client, limited to the allow-list of the
// grants (the service hosts are deployment settings). Requests run on the
// async runtime, never on the main thread.
//   fetch {clientConfig: {method, url, headers: [[name, value]], data: base64|null, connectTimeout}} -> rid
//   fetch_send {rid} -> {status, statusText, url, headers, rid}
//   fetch_read_body {rid} -> base64 body;  fetch_cancel {rid};  fetch_cancel_body {rid}
#include "shell/app.hpp"
#include "shell/plugins/grants.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace shell::plugins {

class HttpPlugin : public Plugin {
 public:
  HttpPlugin() = default;  // allow-list from the deployment settings, runtime of the app
  HttpPlugin(std::vector<grants::UrlPattern> allow, Runtime* runtime);

  std::string_view name() const override { return "http"; }
  std::expected<void, std::string> setup(App& app) override;
  bool handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) override;

 private:
  struct Pending;
  std::optional<std::vector<grants::UrlPattern>> allow_;
  Runtime* runtime_ = nullptr;
  std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Pending>> requests_;
  std::map<std::uint64_t, std::string> bodies_;
};

}  // namespace shell::plugins

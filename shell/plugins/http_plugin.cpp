#include "shell/plugins/http_plugin.hpp"

#include "shell/plugins/args.hpp"
#include "common/base64.hpp"
#include "shell/plugins/deployment.hpp"
#include "shell/plugins/http_client.hpp"

#include "common/json.hpp"

#include <boost/asio/post.hpp>

namespace shell::plugins {

struct HttpPlugin::Pending {
  http::Request request;
  std::atomic<bool> cancelled{false};
  bool sent = false;
};

HttpPlugin::HttpPlugin(std::vector<grants::UrlPattern> allow, Runtime* runtime)
    : allow_(std::move(allow)), runtime_(runtime) {}

std::expected<void, std::string> HttpPlugin::setup(App& app) {
  if (!runtime_) runtime_ = &app.runtime();
  if (!allow_) {
    const auto& s = deployment::current();
    allow_ = grants::http_allow_list(s.get("config_service_host"), s.get("version_service_host"));
  }
  return {};
}

bool HttpPlugin::handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) {
  const auto& a = request.args;
  auto fail = [&](const std::string& e) { responder.reject(e); return true; };

  if (cmd == "fetch") {
    const auto& config = args::object_or_empty(a, "clientConfig");
    auto url = args::text(config, cmd, "url");
    if (!url) return fail(url.error());
    if (auto ok = grants::check_url(*allow_, *url); !ok) return fail(ok.error());
    auto pending = std::make_shared<Pending>();
    pending->request.url = *url;
    auto method = args::opt_text(config, cmd, "method");
    if (!method) return fail(method.error());
    if (*method) pending->request.method = **method;
    if (auto* h = args::find(config, "headers")) {
      if (!h->is_array()) return fail(args::invalid(cmd, "headers", "expected a list of [name, value] pairs"));
      for (const auto& pair : *h) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
          return fail(args::invalid(cmd, "headers", "expected a list of [name, value] pairs"));
        pending->request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    }
    auto data = args::opt_text(config, cmd, "data");
    if (!data) return fail(data.error());
    if (*data) {
      auto body = common::base64::decode(**data);
      if (!body) return fail(args::invalid(cmd, "data", body.error()));
      pending->request.body = std::move(*body);
    }
    if (auto* t = args::find(config, "connectTimeout")) {
      auto ms = common::json::to_int<long>(*t);
      if (!ms || *ms < 0) return fail(args::invalid(cmd, "connectTimeout", "expected milliseconds"));
      pending->request.connect_timeout_ms = *ms;
    }
    if (auto ok = http::validate(pending->request); !ok) return fail(ok.error());
    std::lock_guard lock(mutex_);
    auto rid = next_++;
    requests_.emplace(rid, std::move(pending));
    responder.resolve(rid);
    return true;
  }

  if (cmd != "fetch_send" && cmd != "fetch_cancel" && cmd != "fetch_read_body" && cmd != "fetch_cancel_body")
    return false;
  auto rid = args::id(a, cmd, "rid");
  if (!rid) return fail(rid.error());

  if (cmd == "fetch_read_body" || cmd == "fetch_cancel_body") {
    std::lock_guard lock(mutex_);
    auto it = bodies_.find(*rid);
    if (it == bodies_.end()) return fail("response body with rid " + std::to_string(*rid) + " not found");
    if (cmd == "fetch_read_body") responder.resolve(common::base64::encode(it->second));
    else responder.resolve(nullptr);
    bodies_.erase(it);
    return true;
  }

  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(*rid);
    if (it == requests_.end()) return fail("request with rid " + std::to_string(*rid) + " not found");
    pending = it->second;
    if (cmd == "fetch_cancel") {
      pending->cancelled = true;
      if (!pending->sent) requests_.erase(it);
      responder.resolve(nullptr);
      return true;
    }
    if (pending->sent) return fail("request with rid " + std::to_string(*rid) + " was already sent");
    pending->sent = true;
  }
  boost::asio::post(runtime_->executor(), [this, pending, rid = *rid, responder] {
    auto r = http::perform(pending->request, pending->cancelled);
    std::lock_guard lock(mutex_);
    requests_.erase(rid);
    if (!r) {
      responder.reject(r.error());
      return;
    }
    auto headers = nlohmann::json::array();
    for (auto& [k, v] : r->headers) headers.push_back(nlohmann::json::array({k, v}));
    bodies_.emplace(rid, std::move(r->body));
    responder.resolve({{"status", r->status}, {"statusText", r->status_text}, {"url", r->url},
                       {"headers", headers}, {"rid", rid}});
  });
  return true;
}

}  // namespace shell::plugins

#include "shell/plugins/credential.hpp"

#include "shell/plugins/args.hpp"

#include <boost/asio/post.hpp>

#include <libsecret/secret.h>

namespace shell::plugins {
namespace credential {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "tv.brellin.tessaly.cast.pc.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(GError* error) {
  std::string text = "secret service unavailable: ";
  text += error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> get(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                          account.c_str(), nullptr);
  if (error) return std::unexpected(take_error(error));
  if (!pw) return std::optional<std::string>();
  std::string out(pw);
  secret_password_free(pw);  // wipes the copy libsecret made
  return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> set(const std::string& service, const std::string& account,
                                     const std::string& password) {
  GError* error = nullptr;
  const std::string label = service + " (" + account + ")";
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                           nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                                           nullptr);
  if (!ok || error) return std::unexpected(take_error(error));
  return {};
}

std::expected<bool, std::string> remove(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  gboolean found = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                              account.c_str(), nullptr);
  if (error) return std::unexpected(take_error(error));
  return found != FALSE;
}

}  // namespace credential

std::expected<void, std::string> CredentialPlugin::setup(App& app) {
  if (!runtime_) runtime_ = &app.runtime();
  return {};
}

bool CredentialPlugin::handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) {
  if (cmd != "get" && cmd != "set" && cmd != "delete") return false;
  const auto& a = request.args;
  auto service = args::text(a, cmd, "service");
  auto account = args::text(a, cmd, "account");
  if (!service || !account) {
    responder.reject(!service ? service.error() : account.error());
    return true;
  }
  if (service->empty() || account->empty()) {
    responder.reject("service and account may not be empty");
    return true;
  }
  std::string password;
  if (cmd == "set") {
    auto pw = args::text(a, cmd, "password");
    if (!pw) {
      responder.reject(pw.error());
      return true;
    }
    password = std::move(*pw);
  }
  auto work = [cmd = std::string(cmd), s = *service, acc = *account, password = std::move(password), responder] {
    if (cmd == "get") {
      auto r = credential::get(s, acc);
      if (!r) return responder.reject(r.error());
      responder.resolve(*r ? nlohmann::json(**r) : nlohmann::json(nullptr));
    } else if (cmd == "set") {
      auto r = credential::set(s, acc, password);
      if (!r) return responder.reject(r.error());
      responder.resolve(nullptr);
    } else {
      auto r = credential::remove(s, acc);
      if (!r) return responder.reject(r.error());
      responder.resolve(*r);
    }
  };
  if (runtime_) boost::asio::post(runtime_->executor(), std::move(work));
  else work();
  return true;
}

}  // namespace shell::plugins

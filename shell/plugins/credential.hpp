#pragma once
// "plugin:credential|...": passwords kept in the desktop's secret service
// (libsecret), standing in for the system keychain. There is no fallback:
// when no secret service answers, every call fails and nothing is stored.
//   get {service, account} -> text | null;  set {service, account, password};
//   delete {service, account} -> whether an entry was removed
#include "shell/app.hpp"

#include <optional>

namespace shell::plugins {

namespace credential {
std::expected<std::optional<std::string>, std::string> get(const std::string& service, const std::string& account);
std::expected<void, std::string> set(const std::string& service, const std::string& account,
                                     const std::string& password);
std::expected<bool, std::string> remove(const std::string& service, const std::string& account);
}  // namespace credential

class CredentialPlugin : public Plugin {
 public:
  CredentialPlugin() = default;
  explicit CredentialPlugin(Runtime* runtime) : runtime_(runtime) {}

  std::string_view name() const override { return "credential"; }
  std::expected<void, std::string> setup(App& app) override;
  bool handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) override;

 private:
  Runtime* runtime_ = nullptr;  // D-Bus round trips stay off the main thread
};

}  // namespace shell::plugins

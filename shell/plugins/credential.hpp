#pragma once
// "plugin:credential|...": passwords kept in the desktop's secret service
// (libsecret), standing in for the system keychain. There is no fallback:
// when no secret service answers, every call fails and nothing is stored.
//   get {service, account} -> text | null;  set {service, account, password};
//   delete {service, account} -> whether an entry was removed
#include "shell/app.hpp"

#include <chrono>
#include <optional>

namespace shell::plugins {

namespace credential {
// The longest a call waits for the secret service: the D-Bus default for one
// answer, which also leaves time for an unlock prompt. Past it the call fails
// with "secret service unavailable: no answer within ..." and nothing is stored.
inline constexpr std::chrono::seconds kCallTimeout{25};
void set_call_timeout(std::chrono::milliseconds timeout);  // tests

// At quit: no call starts any more ("secret service unavailable: the
// application is quitting"); those in flight are cancelled and their threads
// joined as they end, for at most `limit`. True when none is left; a call
// still inside libsecret then is logged, its caller answered at once, and its
// thread left to end with the process.
bool end_calls(std::chrono::milliseconds limit);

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

#include "shell/plugins/credential.hpp"

#include "shell/plugins/args.hpp"

#include <boost/asio/post.hpp>

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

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

std::atomic<long long> g_timeout_ms{std::chrono::duration_cast<std::chrono::milliseconds>(kCallTimeout).count()};
// Calls that outlived their time-out and still wait inside libsecret.
std::atomic<int> g_stuck{0};

// Runs one libsecret call on a thread of its own and waits for it at most the
// time-out. Without a secret service on the bus (or with a bus that never
// answers) a call can wait for ever: D-Bus activation, a connection that never
// completes its handshake. A call past its time-out is cancelled and left to
// end on its own; while one is left, further calls fail at once rather than
// pile up threads.
template <class T>
std::expected<T, std::string> bounded(std::function<std::expected<T, std::string>(GCancellable*)> call) {
  const std::chrono::milliseconds timeout(g_timeout_ms.load());
  if (g_stuck.load() > 0)
    return std::unexpected(std::string("secret service unavailable: an earlier call has not been answered"));
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::expected<T, std::string>> result;
    bool abandoned = false;
    GCancellable* cancel = g_cancellable_new();
    ~State() { g_object_unref(cancel); }
  };
  auto st = std::make_shared<State>();
  try {
    std::thread([st, call = std::move(call)] {
      auto r = call(st->cancel);
      std::lock_guard lock(st->m);
      st->result = std::move(r);
      if (st->abandoned) --g_stuck;
      st->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("secret service unavailable: ") + e.what());
  }
  std::unique_lock lock(st->m);
  if (!st->cv.wait_for(lock, timeout, [&] { return st->result.has_value(); })) {
    st->abandoned = true;
    ++g_stuck;
    g_cancellable_cancel(st->cancel);
    const auto n = timeout.count();
    return std::unexpected("secret service unavailable: no answer within " +
                           (n % 1000 ? std::to_string(n) + " ms" : std::to_string(n / 1000) + " s"));
  }
  return std::move(*st->result);
}

}  // namespace

void set_call_timeout(std::chrono::milliseconds timeout) { g_timeout_ms = timeout.count(); }

std::expected<std::optional<std::string>, std::string> get(const std::string& service, const std::string& account) {
  return bounded<std::optional<std::string>>(
      [service, account](GCancellable* cancel) -> std::expected<std::optional<std::string>, std::string> {
        GError* error = nullptr;
        gchar* pw = secret_password_lookup_sync(schema(), cancel, &error, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
        if (error) return std::unexpected(take_error(error));
        if (!pw) return std::optional<std::string>();
        std::string out(pw);
        secret_password_free(pw);  // wipes the copy libsecret made
        return std::optional<std::string>(std::move(out));
      });
}

std::expected<void, std::string> set(const std::string& service, const std::string& account,
                                     const std::string& password) {
  return bounded<void>([service, account, password](GCancellable* cancel) -> std::expected<void, std::string> {
    GError* error = nullptr;
    const std::string label = service + " (" + account + ")";
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                             cancel, &error, "service", service.c_str(), "account", account.c_str(),
                                             nullptr);
    if (!ok || error) return std::unexpected(take_error(error));
    return {};
  });
}

std::expected<bool, std::string> remove(const std::string& service, const std::string& account) {
  return bounded<bool>([service, account](GCancellable* cancel) -> std::expected<bool, std::string> {
    GError* error = nullptr;
    gboolean found = secret_password_clear_sync(schema(), cancel, &error, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error));
    return found != FALSE;
  });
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

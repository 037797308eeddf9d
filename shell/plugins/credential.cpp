#include "shell/plugins/credential.hpp"

#include "shell/plugins/args.hpp"

#include "common/log.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <libsecret/secret.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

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

constexpr std::string_view kQuitting = "secret service unavailable: the application is quitting";

// The calls in flight, each on a thread of its own that the store owns: the
// caller joins it once answered; a call past its time-out stays here,
// cancelled, until the next call or the quit joins it. Never destroyed: a
// call that hangs in libsecret past the quit still finds its entry.
struct Calls {
  struct Entry {
    GCancellable* cancel = g_cancellable_new();
    std::thread thread;
    bool done = false;       // the call has returned
    bool abandoned = false;  // its caller has gone: whoever sees it done joins it
  };
  std::mutex m;  // guards everything here and the calls' results
  std::condition_variable changed;  // a call returned, or the quit gave up waiting
  std::list<Entry> entries;
  bool closed = false;    // quit: no call starts any more
  bool given_up = false;  // quit stopped waiting for the calls still inside libsecret

  // Under m: the threads of abandoned calls that have returned, to join once m is released.
  std::vector<std::thread> take_ended() {
    std::vector<std::thread> out;
    for (auto it = entries.begin(); it != entries.end();) {
      if (!it->abandoned || !it->done) {
        ++it;
        continue;
      }
      out.push_back(std::move(it->thread));
      g_object_unref(it->cancel);
      it = entries.erase(it);
    }
    return out;
  }
  bool stuck() const {
    return std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.abandoned && !e.done; });
  }
};

Calls& calls() {
  static auto* c = new Calls;
  return *c;
}

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

// Runs one libsecret call on a thread of the store and waits for it at most
// the time-out. Without a secret service on the bus (or with a bus that
// never answers) a call can wait for ever: D-Bus activation, a connection
// that never completes its handshake. A call past its time-out is cancelled
// and joined once it ends; while one is left, further calls fail at once
// rather than pile up threads.
template <class T>
std::expected<T, std::string> bounded(std::function<std::expected<T, std::string>(GCancellable*)> call) {
  const std::chrono::milliseconds timeout(g_timeout_ms.load());
  auto& all = calls();
  auto result = std::make_shared<std::optional<std::expected<T, std::string>>>();
  std::unique_lock lock(all.m);
  auto ended = all.take_ended();
  if (!ended.empty()) {
    lock.unlock();
    join_all(ended);
    lock.lock();
  }
  if (all.closed) return std::unexpected(std::string(kQuitting));
  if (all.stuck())
    return std::unexpected(std::string("secret service unavailable: an earlier call has not been answered"));
  const auto it = all.entries.emplace(all.entries.end());
  try {
    it->thread = std::thread([&all, it, result, call = std::move(call)] {
      pthread_setname_np(pthread_self(), "secret-call");
      auto r = call(it->cancel);
      std::lock_guard l(all.m);
      *result = std::move(r);
      it->done = true;
      all.changed.notify_all();
    });
  } catch (const std::system_error& e) {
    g_object_unref(it->cancel);
    all.entries.erase(it);
    return std::unexpected(std::string("secret service unavailable: ") + e.what());
  }
  all.changed.wait_for(lock, timeout, [&] { return it->done || all.given_up; });
  if (it->done) {
    auto thread = std::move(it->thread);
    g_object_unref(it->cancel);
    all.entries.erase(it);
    lock.unlock();
    if (thread.joinable()) thread.join();
    return std::move(**result);
  }
  it->abandoned = true;
  if (all.given_up) return std::unexpected(std::string(kQuitting));
  // Under the lock, as every cancel: once the call has returned its entry may
  // go. The cancellable's handlers are GLib's and take no lock of ours.
  g_cancellable_cancel(it->cancel);
  const auto n = timeout.count();
  return std::unexpected("secret service unavailable: no answer within " +
                         (n % 1000 ? std::to_string(n) + " ms" : std::to_string(n / 1000) + " s"));
}

}  // namespace

void set_call_timeout(std::chrono::milliseconds timeout) { g_timeout_ms = timeout.count(); }

bool end_calls(std::chrono::milliseconds limit) {
  auto& all = calls();
  std::unique_lock lock(all.m);
  all.closed = true;
  for (auto& e : all.entries)
    if (!e.done) g_cancellable_cancel(e.cancel);
  const bool all_done = all.changed.wait_for(lock, limit, [&] {
    return std::all_of(all.entries.begin(), all.entries.end(), [](const Calls::Entry& e) { return e.done; });
  });
  // A call whose caller still waits is joined by that caller, now awake.
  auto ended = all.take_ended();
  std::size_t hanging = 0;
  if (!all_done) {
    // Still inside libsecret despite its cancel (a bus that never completes
    // the handshake): its caller gets kQuitting now, and its thread, which
    // holds nothing but its entry here, ends with the process.
    all.given_up = true;
    for (auto& e : all.entries) {
      if (e.done) continue;
      ++hanging;
      e.abandoned = true;
      if (e.thread.joinable()) e.thread.detach();
    }
    all.changed.notify_all();
  }
  lock.unlock();
  join_all(ended);
  if (hanging)
    common::logging::warn("corvel::credential",
                          fmt::format("{} secret-service call(s) still without an answer at quit: left to end with the "
                                      "process",
                                      hanging));
  return all_done;
}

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

#include "receiver/watchdog.hpp"

#include "common/debug_form.hpp"
#include "common/log.hpp"
#include "discovery/blocking.hpp"
#include "discovery/services.hpp"
#include "receiver/commands.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace receiver::commands {

namespace asio = boost::asio;
namespace log = common::logging;

std::string network_signature(const std::vector<discovery::NetworkAdapter>& adapters) {
  std::vector<std::string> entries;
  for (const auto& a : adapters)
    if (a.status == "connected" && !a.ip.empty()) entries.push_back(a.name + ":" + a.ip);
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

std::string current_wifi_ip(const std::vector<discovery::NetworkAdapter>& adapters) {
  for (const auto& a : adapters)
    if (a.type == "wifi") return a.ip;
  return {};
}

std::optional<NetworkWatch::Settled> NetworkWatch::observe(const std::string& signature) {
  if (committed_ && *committed_ == signature) {
    // A change that went back before it was seen twice is forgotten.
    candidate_.reset();
    return std::nullopt;
  }
  if (!candidate_ || *candidate_ != signature) {
    if (committed_)
      log::info(kTarget, "[NetworkWatch] 网络签名变化 old=[" + *committed_ + "] new=[" + signature + "]（等待稳定）");
    candidate_ = signature;
    return std::nullopt;
  }
  const Settled settled{!committed_.has_value()};
  log::info(kTarget, std::string("[NetworkWatch] 网络签名") + (settled.first ? "初始化" : "变化") + " old=[" +
                         committed_.value_or("-") + "] new=[" + signature + "]");
  candidate_.reset();
  committed_ = signature;
  return settled;
}

namespace {


// What a settled change does to the service. A coroutine: its arguments are
// taken by value, since the caller's temporaries end before it resumes.
awaitable<void> settle(host::Host& app, ReceiverHandle state, std::string wifi_ip) {
  bool running;
  std::optional<std::string> bound;
  {
    std::lock_guard l(state->mutex);
    running = state->running;
    bound = state->status.bind_ip;
  }
  if (running) {
    if (bound && *bound == wifi_ip) co_return;
    log::warn(kTarget, "[NetworkWatch] Wi-Fi 绑定 IP 漂移 bound=" + common::debug_text(bound) + " current=\"" + wifi_ip +
                           "\"，重启接收服务");
    auto stopping = stop_receiver_with_state(app, state);
    (void)co_await std::move(stopping);
    auto starting = start_receiver_with_state(app, state);
    if (auto r = co_await std::move(starting))
      log::info(kTarget, "[NetworkWatch] 接收服务已按新网络重启，状态已推送");
    else
      log::error(kTarget, "[NetworkWatch] 接收服务按新网络重启失败: " + r.error());
    co_return;
  }
  if (wifi_ip.empty()) co_return;
  auto starting = start_receiver_with_state(app, state);
  if (auto r = co_await std::move(starting))
    log::info(kTarget, "[NetworkWatch] 接收服务此前未运行，已随网络变化自愈拉起");
  else
    log::error(kTarget, "[NetworkWatch] 接收服务自愈拉起失败: " + r.error());
}

}  // namespace

awaitable<void> run_network_watchdog(host::Host& app) {
  auto state = app.try_state<ReceiverState>();
  if (!state) co_return;
  NetworkWatch watch;
  asio::steady_timer timer(app.executor());
  for (;;) {
    timer.expires_after(state->hooks.watchdog_period);
    co_await timer.async_wait(asio::use_awaitable);
    auto listing = discovery::run_blocking([f = state->hooks.adapters] { return f(); });
    auto listed = co_await std::move(listing);
    if (listed && !*listed) listed = std::unexpected(listed->error());
    if (!listed) {
      log::debug(kTarget, "[NetworkWatch] 读取网卡失败（下轮重试）: " + listed.error());
      continue;
    }
    const auto& adapters = **listed;
    const auto settled = watch.observe(network_signature(adapters));
    if (!settled) continue;
    auto settling = settle(app, state, current_wifi_ip(adapters));
    co_await std::move(settling);
    if (!settled->first) {
      auto refreshing = tessaly_service::refresh_network(app);
      co_await std::move(refreshing);
    }
  }
}

}  // namespace receiver::commands

#include "core/service_set.hpp"

#include "core/lifecycle.hpp"

#include "discovery/services.hpp"
#include "files/media_services.hpp"
#include "receiver/services.hpp"
#include "rtsp/legacy_rtsp.hpp"

#include "common/blocking.hpp"
#include "common/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>

namespace core {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "quorvane_desktop";
constexpr auto kLeastTurn = std::chrono::milliseconds(500);

asio::awaitable<void> stop_of(std::shared_ptr<Service> service, Host& app) {
  auto stopping = service->stop(app);
  co_await std::move(stopping);
}

// The programs a mirroring start ran (media server, ffmpeg) are children of
// ours: left running they would outlive us and hold the ports the next start
// needs.
class Mirroring final : public Service {
 public:
  std::string_view name() const override { return "mirroring"; }
  asio::awaitable<void> stop(Host& app) override {
    auto streaming = app.try_state<publisher::legacy_rtsp::StreamingState>();
    if (!streaming) co_return;
    auto pending = common::run_blocking([&streaming] { return publisher::legacy_rtsp::stop_existing_processes(*streaming); });
    auto stopped = co_await std::move(pending);
    if (!stopped) common::logging::warn(kTarget, "stopping mirroring at exit failed: " + stopped.error());
    else if (!*stopped) common::logging::warn(kTarget, "stopping mirroring at exit failed: " + stopped->error());
  }
};

// The media share's listeners and record; it starts with the application
// when its saved configuration says so. The quit's stop keeps that setting.
class MediaServer final : public Service {
 public:
  std::string_view name() const override { return "media server"; }
  void start(Host& app) override {
    auto media = app.try_state<files::MediaServerState>();
    if (!media) return;
    std::optional<files::MediaServerConfig> config;
    {
      std::lock_guard lock(media->config_mutex);
      config = media->config;
    }
    if (!config || !config->auto_start) return;
    std::fputs("[MediaServer] Auto-starting service...\n", stdout);
    std::fflush(stdout);
    tasks().spawn(
        app.executor(),
        [](Host& app, std::shared_ptr<files::MediaServerState> media, files::MediaServerConfig c) -> asio::awaitable<void> {
          auto starting = media->start(app, c.path, c.port, c.username, c.password);
          (void)co_await std::move(starting);
        }(app, media, *config),
        "media server auto-start");
  }
  asio::awaitable<void> stop(Host& app) override {
    auto media = app.try_state<files::MediaServerState>();
    if (!media) co_return;
    auto stopping = media->shutdown();
    co_await std::move(stopping);
  }
};

// Started on demand by the file-transfer page.
class TransferServer final : public Service {
 public:
  std::string_view name() const override { return "file-transfer server"; }
  asio::awaitable<void> stop(Host& app) override {
    auto transfer = app.try_state<files::TransferServerState>();
    if (!transfer) co_return;
    auto stopping = transfer->stop();
    (void)co_await std::move(stopping);
  }
};

class AdvertisedService final : public Service {
 public:
  std::string_view name() const override { return "advertised service"; }
  void start(Host& app) override {
    if (!lan_services_enabled()) {
      common::logging::info(kTarget, "[TessalyService] LAN services are off (" + std::string(kLanServicesVar) +
                                         "): the advertised service does not start and mDNS records are only logged");
      return;
    }
    tasks().spawn(app.executor(), tessaly_service::start(app), "advertised service start");
  }
  asio::awaitable<void> stop(Host& app) override {
    tessaly_service::stop(app);
    co_return;
  }
};

// The background receiver and the watchdog that moves it with the network.
class PhoneReceiver final : public Service {
 public:
  std::string_view name() const override { return "phone receiver"; }
  void start(Host& app) override {
    auto receiver = app.try_state<receiver::commands::ReceiverState>();
    if (receiver && !lan_services_enabled())
      receiver->hooks.adapters = [] {
        return std::expected<std::vector<discovery::NetworkAdapter>, std::string>(
            std::unexpected("LAN services are off (" + std::string(kLanServicesVar) + ")"));
      };
    tasks().spawn(
        app.executor(),
        [](Host& app, receiver::commands::ReceiverHandle receiver) -> asio::awaitable<void> {
          auto r = co_await receiver::commands::start_receiver_with_state(app, receiver);
          if (r) common::logging::info(kTarget, "[Tidelink Receiver] background receiver service started");
          else common::logging::error(kTarget, "[Tidelink Receiver] background receiver service failed: " + r.error());
        }(app, receiver),
        "receiver start");
    tasks().spawn(app.executor(), receiver::commands::run_network_watchdog(app), "network watchdog");
  }
  asio::awaitable<void> stop(Host& app) override {
    // The watchdog goes first: it would start the receiver again.
    tasks().cancel();
    auto receiver = app.try_state<receiver::commands::ReceiverState>();
    if (!receiver) co_return;
    auto stopping = receiver::commands::stop_receiver_with_state(app, receiver);
    if (auto r = co_await std::move(stopping); !r)
      common::logging::warn(kTarget, "stopping the phone receiver at exit failed: " + r.error());
    // The playback backend ends on a thread of its own: quit waits for it.
    std::shared_future<void> backend;
    {
      std::lock_guard lock(receiver->mutex);
      backend = receiver->backend_stopped;
    }
    if (!backend.valid()) co_return;
    auto waiting = common::run_blocking([&backend] {
      backend.wait();
      return true;
    });
    co_await std::move(waiting);
  }
};

}  // namespace

bool ServiceSet::start_all(Host& app) {
  {
    std::lock_guard lock(phase_mutex_);
    if (phase_ != Phase::Idle) return false;
    phase_ = Phase::Started;
  }
  for (auto& s : services_) s->start(app);
  return true;
}

std::vector<std::string> ServiceSet::stop_all(Host& app, std::chrono::steady_clock::duration limit) {
  {
    std::lock_guard lock(phase_mutex_);
    phase_ = Phase::Stopped;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> late;
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) {
    const auto& service = *it;
    const std::string name(service->name());
    // One that hung must not take the others' turn: each gets a short
    // while even once the deadline has passed.
    const auto until = std::max(deadline, std::chrono::steady_clock::now() + kLeastTurn);
    common::TaskGroup stopping;
    stopping.spawn(app.executor(), stop_of(service, app), name + " stop");
    const bool stopped = stopping.wait_until(until);
    if (!stopped) stopping.cancel();
    service->tasks().cancel();
    const bool ended = service->tasks().wait_until(std::max(until, std::chrono::steady_clock::now() + kLeastTurn));
    if (stopped && ended) continue;
    auto left = service->tasks().running_names();
    if (!stopped) left.insert(left.begin(), "its stop");
    common::logging::warn(kTarget, fmt::format("the {} did not stop within {} ms: {} still running", name,
                                               std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(),
                                               fmt::join(left, ", ")));
    late.push_back(name);
  }
  return late;
}

std::shared_ptr<ServiceSet> make_service_set() {
  auto set = std::make_shared<ServiceSet>();
  set->add(std::make_shared<Mirroring>());
  set->add(std::make_shared<MediaServer>());
  set->add(std::make_shared<TransferServer>());
  set->add(std::make_shared<AdvertisedService>());
  set->add(std::make_shared<PhoneReceiver>());
  return set;
}

}  // namespace core

#include "core/service_set.hpp"

#include "core/lifecycle.hpp"
#include "core/states.hpp"

#include "console/recording.hpp"
#include "diagnostics/services.hpp"
#include "discovery/services.hpp"
#include "discovery/signaling.hpp"
#include "files/media_services.hpp"
#include "files/transcode.hpp"
#include "files/webdav_client.hpp"
#include "receiver/services.hpp"
#include "rtsp/legacy_rtsp.hpp"

#include "common/blocking.hpp"
#include "common/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace core {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kServiceSetLog = "quorvane_desktop";
constexpr auto kLeastTurn = std::chrono::milliseconds(500);

asio::awaitable<void> stop_of(std::shared_ptr<Service> service, Host& app) {
  auto stopping = service->stop(app);
  co_await std::move(stopping);
}

// The programs a mirroring start ran (media server, ffmpeg) are children of
// ours: left running they would outlive us and hold the ports the next start
// needs. Their log forwarders are this service's tasks.
class Mirroring final : public Service {
 public:
  explicit Mirroring(std::shared_ptr<common::TaskGroup> forwarders) : Service(std::move(forwarders)) {}
  std::string_view name() const override { return "mirroring"; }
  asio::awaitable<void> stop(Host& app) override {
    auto streaming = app.try_state<publisher::legacy_rtsp::StreamingState>();
    if (!streaming) co_return;
    auto pending = common::run_blocking([&streaming] { return publisher::legacy_rtsp::stop_existing_processes(*streaming); });
    auto stopped = co_await std::move(pending);
    if (!stopped) common::logging::warn(kServiceSetLog, "stopping mirroring at exit failed: " + stopped.error());
    else if (!*stopped) common::logging::warn(kServiceSetLog, "stopping mirroring at exit failed: " + stopped->error());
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

// The manifest server's acceptor and connections and the re-announce loop
// are this service's tasks.
class AdvertisedService final : public Service {
 public:
  explicit AdvertisedService(std::shared_ptr<common::TaskGroup> tasks) : Service(std::move(tasks)) {}
  std::string_view name() const override { return "advertised service"; }
  void start(Host& app) override {
    if (!lan_services_enabled()) {
      common::logging::info(kServiceSetLog, "[TessalyService] LAN services are off (" + std::string(kLanServicesVar) +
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

// The background receiver and the watchdog that moves it with the network;
// a window's restart of the receiver is this service's task too
// (`ReceiverState::tasks`).
class PhoneReceiver final : public Service {
 public:
  explicit PhoneReceiver(std::shared_ptr<common::TaskGroup> tasks) : Service(std::move(tasks)) {}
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
          if (r) common::logging::info(kServiceSetLog, "[Tidelink Receiver] background receiver service started");
          else common::logging::error(kServiceSetLog, "[Tidelink Receiver] background receiver service failed: " + r.error());
        }(app, receiver),
        "receiver start");
    tasks().spawn(app.executor(), receiver::commands::run_network_watchdog(app), "network watchdog");
  }
  asio::awaitable<void> stop(Host& app) override {
    // No start from now on (the watchdog's, a window's restart), then the
    // watchdog goes: it would start the receiver again.
    auto receiver = app.try_state<receiver::commands::ReceiverState>();
    if (receiver) receiver::commands::close_receiver(*receiver);
    tasks().cancel();
    if (!receiver) co_return;
    auto stopping = receiver::commands::stop_receiver_with_state(app, receiver);
    if (auto r = co_await std::move(stopping); !r)
      common::logging::warn(kServiceSetLog, "stopping the phone receiver at exit failed: " + r.error());
    // The playback backend's stop runs on the blocking pool: quit waits for it.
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

// Native WebRTC has no session of its own on this platform; quit still ends
// it as the page's stop does.
class NativeWebRtc final : public Service {
 public:
  std::string_view name() const override { return "native WebRTC"; }
  asio::awaitable<void> stop(Host& app) override {
    auto state = app.try_state<native_webrtc::NativeWebRTCState>();
    if (!state) co_return;
    auto stopping = native_webrtc::stop_native_webrtc(app, *state);
    if (auto r = co_await std::move(stopping); !r)
      common::logging::warn(kServiceSetLog, "stopping native WebRTC at exit failed: " + r.error());
  }
};

// The WebRTC signalling relay a page started, one per process: its listener,
// connections and rooms' members are this service's tasks, which the quit
// cancels once the stop has returned.
class SignallingRelay final : public Service {
 public:
  SignallingRelay() : Service(signaling::relay_tasks()) {}
  std::string_view name() const override { return "signalling relay"; }
  asio::awaitable<void> stop(Host&) override { co_return; }
};

// Blocks a pool thread, not a runtime worker, on `end` (a wait within the
// quit's deadline). Not a template: g++ 12 mixes up the lambdas of coroutine
// template instances.
using End = std::function<bool(std::chrono::steady_clock::time_point)>;
asio::awaitable<bool> ended_off_loop(const End& end) {
  auto pending = common::run_blocking([&end] { return end(std::chrono::steady_clock::now() + kStopDeadline); });
  auto ended = co_await std::move(pending);
  co_return ended && *ended;
}

// Each conversion's ffmpeg and temporary output: every task is cancelled and
// its runner, which kills ffmpeg and removes the temporary, waited for.
class Transcode final : public Service {
 public:
  explicit Transcode(std::shared_ptr<common::TaskGroup> runners) : Service(std::move(runners)) {}
  std::string_view name() const override { return "transcode"; }
  asio::awaitable<void> stop(Host& app) override {
    auto state = app.try_state<transcode::TranscodeState>();
    if (!state) co_return;
    transcode::cancel_all_transcode_tasks(*state);
    const End end = [this](std::chrono::steady_clock::time_point until) { return tasks().wait_until(until); };
    auto waiting = ended_off_loop(end);
    co_await std::move(waiting);
  }
};

// A WebDAV upload and download run on threads of their own: cancelled, and
// waited for until each has ended (a download removes its temporary file).
class WebdavTransfers final : public Service {
 public:
  std::string_view name() const override { return "WebDAV transfers"; }
  asio::awaitable<void> stop(Host& app) override {
    auto up = app.try_state<webdav::WebdavUploadState>();
    auto down = app.try_state<webdav::WebdavDownloadState>();
    if (up) (void)webdav::cancel_webdav_upload(*up);
    if (down) (void)webdav::cancel_webdav_download(*down);
    const End end = [&up, &down](std::chrono::steady_clock::time_point until) {
      const bool upload = !up || webdav::end_webdav_upload(*up, until);
      return (!down || webdav::end_webdav_download(*down, until)) && upload;
    };
    auto waiting = ended_off_loop(end);
    co_await std::move(waiting);
  }
};

// The feedback upload builds and removes an archive of the logs.
class FeedbackUpload final : public Service {
 public:
  std::string_view name() const override { return "feedback upload"; }
  asio::awaitable<void> stop(Host& app) override {
    auto state = app.try_state<diagnostics::FeedbackLogUploadState>();
    if (!state) co_return;
    const End end = [&state](std::chrono::steady_clock::time_point until) {
      return diagnostics::end_feedback_log_upload(*state, until);
    };
    auto waiting = ended_off_loop(end);
    co_await std::move(waiting);
  }
};

// The adb child of a recording on the TV; a preview's clean-up (its adb run
// on the TV and the local copy) is this service's task.
class TvConsole final : public Service {
 public:
  explicit TvConsole(std::shared_ptr<common::TaskGroup> tasks) : Service(std::move(tasks)) {}
  std::string_view name() const override { return "TV console"; }
  asio::awaitable<void> stop(Host& app) override {
    auto state = app.try_state<console::ScreenRecordState>();
    if (!state) co_return;
    auto ending = console::end_screen_recording(*state);
    co_await std::move(ending);
  }
};

// The interface's clock loop.
class FrameTick final : public Service {
 public:
  explicit FrameTick(std::shared_ptr<common::TaskGroup> loops) : Service(std::move(loops)) {}
  std::string_view name() const override { return "frame tick"; }
  asio::awaitable<void> stop(Host& app) override {
    auto state = app.try_state<FrameTickState>();
    if (!state) co_return;
    bool running = false;
    {
      std::lock_guard lock(state->mutex);
      running = state->running->load();
    }
    if (running) (void)stop_frame_tick(*state);
    co_return;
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
    common::logging::warn(kServiceSetLog, fmt::format("the {} did not stop within {} ms: {} still running", name,
                                               std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(),
                                               fmt::join(left, ", ")));
    late.push_back(name);
  }
  return late;
}

std::shared_ptr<ServiceSet> make_service_set(const States& states) {
  auto set = std::make_shared<ServiceSet>();
  set->add(std::make_shared<Mirroring>(states.streaming->tasks));
  set->add(std::make_shared<MediaServer>());
  set->add(std::make_shared<TransferServer>());
  set->add(std::make_shared<AdvertisedService>(states.tessaly_service->tasks));
  set->add(std::make_shared<PhoneReceiver>(states.receiver->tasks));
  // Quit ends what the pages started first.
  set->add(std::make_shared<NativeWebRtc>());
  set->add(std::make_shared<SignallingRelay>());
  set->add(std::make_shared<Transcode>(states.transcode->runners));
  set->add(std::make_shared<WebdavTransfers>());
  set->add(std::make_shared<FeedbackUpload>());
  set->add(std::make_shared<TvConsole>(states.screen_record->tasks));
  set->add(std::make_shared<FrameTick>(states.frame_tick->loops));
  return set;
}

}  // namespace core

#include "direct/services.hpp"

#include "common/log.hpp"
#include "common/poisoned.hpp"
#include "direct/negotiation.hpp"
#include "direct/producers.hpp"
#include "rtsp/mirror_config.hpp"
#include "rtsp/streaming_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <thread>

namespace direct {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
namespace log = common::logging;
using namespace std::chrono_literals;

namespace {
constexpr auto kTupleTok = asio::as_tuple(asio::use_awaitable);

// What the start hands a media pipeline. With none in this build it is
// released again right away.
struct DirectPipelineInputs {
  std::unique_ptr<VideoChannelProducer> video;
  std::unique_ptr<AudioChannelProducer> audio;
  std::unique_ptr<ControlChannelProducer> control;
  AbrState abr;
  StatsHandle stats;
  publisher::legacy_rtsp::MirrorConfig capture;
  VideoSettings video_params;
  std::optional<std::string> mode, capture_mode, encoder;
};
}  // namespace

// --- wake-up ---------------------------------------------------------------------------------

std::string wakeup_datagram(const std::string& device_name) {
  // Byte-ordered keys, as the TV's command service expects them.
  nlohmann::json args = {{"cast_protocol", 1}, {"device_name", device_name}, {"from", "tv.brellin.tessaly.tidelink"}};
  nlohmann::json data = {{"action", "start_nv"},      {"args", args},
                         {"flags", 8},                {"from", "tessaly_mobile"},
                         {"pageTag", "tidelink"},     {"pkg", "tv.brellin.tessaly.tidelink"},
                         {"splash", -1}};
  nlohmann::json top = {{"data", data}, {"device", "device"}, {"from", "pc_cast"}, {"type", 2}};
  return top.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::uint16_t> wakeup_ports(std::optional<std::uint16_t> device_port) {
  if (!device_port) return {52358, 52359};
  if (*device_port == 52358 || *device_port == 52359) return {*device_port};
  return {*device_port, 52358};
}

awaitable<void> send_tidelink_wakeup(std::string host, std::optional<std::uint16_t> device_port,
                                     std::string device_name) {
  const std::string json = wakeup_datagram(device_name);
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) {
    log::warn(kStartTarget, "tidelink-tcp | Failed to bind UDP socket for wake-up: " + ec.message());
    co_return;
  }
  for (auto port : wakeup_ports(device_port)) {
    const std::string address = host + ":" + std::to_string(port);
    log::info(kStartTarget, fmt::format("tidelink-tcp | Sending UDP wake-up to {}: {}", address, json));
    udp::resolver resolver(ex);
    auto [rec, found] = co_await resolver.async_resolve(udp::v4(), host, std::to_string(port), kTupleTok);
    error_code sec = rec;
    if (!sec && found.empty()) sec = asio::error::host_not_found;
    if (!sec) {
      auto [wec, n] = co_await socket.async_send_to(asio::buffer(json), found.begin()->endpoint(), kTupleTok);
      sec = wec;
    }
    if (sec)
      log::warn(kStartTarget, fmt::format("tidelink-tcp | UDP wake-up failed for {}: {}", address, sec.message()));
    else
      log::info(kStartTarget, "tidelink-tcp | UDP wake-up sent successfully to " + address);
  }
  socket.close(ec);
}

awaitable<Outcome> relaunch_direct_streaming(std::string host, std::optional<std::uint16_t> device_port,
                                             std::string device_name) {
  co_await send_tidelink_wakeup(std::move(host), device_port, std::move(device_name));
  co_return nullptr;
}

// --- stop ------------------------------------------------------------------------------------

namespace {

awaitable<void> dispose_on_blocking_thread(std::shared_ptr<DirectMediaPipeline> pipeline) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([p = std::move(pipeline), done]() mutable {
    try {
      (void)p->stop();
      p.reset();
    } catch (...) {
      // A failing disposal is not the stop's concern.
    }
    done->store(true);
  });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done->load()) {
    timer.expires_after(5ms);
    co_await timer.async_wait(kTupleTok);
  }
  worker.join();
}

}  // namespace

awaitable<Outcome> stop_direct_streaming(host::Host&, StreamingState& state) {
  log::info(kStartTarget, "Stopping direct streaming");
  std::shared_ptr<DirectMediaPipeline> pipeline;
  {
    auto slot = state.direct_media_pipeline.lock();
    if (!slot) co_return std::unexpected(std::string(common::kPoisonedLock));
    pipeline = std::exchange(**slot, nullptr);
  }
  {
    auto slot = state.direct_video_producer.lock();
    if (!slot) {
      pipeline.reset();
      co_return std::unexpected(std::string(common::kPoisonedLock));
    }
    if (auto producer = std::exchange(**slot, nullptr)) producer->stop();
  }
  if (pipeline) co_await dispose_on_blocking_thread(std::move(pipeline));
  co_return nullptr;
}

awaitable<Outcome> update_direct_fit_mode(StreamingState& state, std::string fit_mode) {
  auto slot = state.direct_media_pipeline.lock();
  if (!slot) co_return std::unexpected(std::string(common::kPoisonedLock));
  if (!**slot) co_return std::unexpected(std::string("Direct streaming is not running"));
  if (auto r = (**slot)->set_fit_mode(fit_mode); !r) co_return std::unexpected(r.error());
  co_return nullptr;
}

// --- start -----------------------------------------------------------------------------------

namespace {
DirectPipelineInputs set_up_session(host::Host& app, const DirectNegotiationConfig& config,
                                    const DirectNegotiationResult& result, const DirectStart& request) {
  const VideoSettings v = apply_tv_constraints(config.video_width, config.video_height, config.video_fps,
                                               config.bitrate_kbps, result.tv_constraints);
  log::info(kStartTarget, fmt::format("tidelink-tcp | Final video params after constraints: {}x{} @ {}fps, {}kbps",
                                      v.width, v.height, v.fps, v.bitrate_kbps));

  DirectPipelineInputs inputs;
  inputs.abr = AbrState::create(v.width, v.height, v.fps, v.bitrate_kbps);
  inputs.stats = TidelinkSessionStats::create(result.session_id.value_or("unknown"), config.enable_audio);

  inputs.video = std::make_unique<VideoChannelProducer>(config.host, result.video_port);
  inputs.video->start(inputs.abr, inputs.stats, app);
  if (config.enable_audio && result.audio_port != 0) {
    inputs.audio = std::make_unique<AudioChannelProducer>(config.host, result.audio_port);
    inputs.audio->start(inputs.stats, app);
  }
  if (result.control_port != 0) {
    inputs.control = std::make_unique<ControlChannelProducer>(config.host, result.control_port);
    inputs.control->start(VideoParams{v.width, v.height, v.fps, v.bitrate_kbps}, config.enable_audio, inputs.abr,
                          inputs.stats, app, result.session_id.value_or(""));
  }

  inputs.capture.width = v.width;
  inputs.capture.height = v.height;
  inputs.capture.framerate = v.fps;
  inputs.capture.fit_mode = config.fit_mode;
  inputs.capture.source_id = request.source_id;
  inputs.capture.monitor_index = request.monitor_index;
  inputs.capture.monitor_handle = request.monitor_handle;
  inputs.capture.crop_x = request.crop_x;
  inputs.capture.crop_y = request.crop_y;
  inputs.capture.crop_w = request.crop_w;
  inputs.capture.crop_h = request.crop_h;
  inputs.video_params = v;
  inputs.mode = config.mode;
  inputs.capture_mode = config.capture_mode;
  inputs.encoder = config.encoder;

  return inputs;
}
}  // namespace

awaitable<Outcome> start_direct_streaming(host::Host& app, StreamingState& state, DirectStart request) {
  auto read = read_direct_negotiation_config(request.config);
  if (!read) co_return std::unexpected("invalid args `config` for command `start_direct_streaming`: " + read.error());
  DirectNegotiationConfig config = std::move(*read);
  log::info(kStartTarget, "Starting direct streaming with config: " + debug_text(config));

  co_await send_tidelink_wakeup(config.host, config.device_port, config.device_name);

  // Held in a variable: GCC 12 mishandles a defaulted argument inside a co_await.
  NegotiationTiming timing;
  DirectNegotiationResult result = co_await negotiate_direct_streaming(config, timing);
  if (!result.success) {
    log::error(kStartTarget, "Direct streaming negotiation failed: " + debug_text(result));
    co_return to_json(result);
  }
  log::info(kStartTarget, "Direct streaming negotiated successfully: " + debug_text(result));

  (void)co_await stop_direct_streaming(app, state);

  // No media pipeline takes the bundle: it is released, every producer
  // stopped (the video one included: released alone it would keep
  // connecting forever), and the command answers once their tasks ended.
  auto inputs = set_up_session(app, config, result, request);
  std::vector<common::TaskHandle> tasks;
  tasks.push_back(inputs.video->task());
  if (inputs.audio) tasks.push_back(inputs.audio->task());
  if (inputs.control)
    for (auto& t : inputs.control->tasks()) tasks.push_back(t);
  inputs.video->stop();
  if (inputs.audio) inputs.audio->stop();
  if (inputs.control) inputs.control->stop();
  co_await wait_finished(std::move(tasks), 2s);
  // A control task that was between two waits may have started its readers
  // meanwhile; they were ended at their start.
  if (inputs.control) co_await wait_finished(inputs.control->tasks(), 2s);
  inputs = {};
  co_return std::unexpected(std::string(kNoPipeline));
}

}  // namespace direct

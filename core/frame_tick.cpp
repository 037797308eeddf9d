#include "core/frame_tick.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace asio = boost::asio;

namespace core {
namespace {

// A periodic timer on a fixed grid: the first tick is immediate, late ticks
// are skipped rather than delivered in a burst.
asio::awaitable<void> tick_loop(Host& app, std::chrono::milliseconds interval,
                                std::shared_ptr<std::atomic<bool>> flag) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (;;) {
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!flag->load()) co_return;
    app.emit("frame-tick", nullptr);
    const auto now = std::chrono::steady_clock::now();
    next += interval;
    if (next <= now) {
      const auto missed = (now - start) / interval;
      next = start + (missed + 1) * interval;
    }
  }
}

}  // namespace

std::uint32_t frame_tick_interval_ms(std::uint32_t fps) { return 1000u / std::max(fps, 1u); }

common::Outcome start_frame_tick(Host& app, FrameTickState& state, std::uint32_t fps) {
  std::lock_guard lock(state.mutex);
  state.running->store(false);
  state.running = std::make_shared<std::atomic<bool>>(true);
  const auto interval = frame_tick_interval_ms(fps);
  state.loops->spawn(app.executor(), tick_loop(app, std::chrono::milliseconds(std::max(interval, 1u)), state.running),
                     "frame tick");
  const auto line = fmt::format("[Backend] Started frame tick at {} FPS ({}ms)\n", fps, interval);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return nullptr;
}

common::Outcome stop_frame_tick(FrameTickState& state) {
  {
    std::lock_guard lock(state.mutex);
    state.running->store(false);
  }
  std::fputs("[Backend] Stopped frame tick\n", stdout);
  std::fflush(stdout);
  return nullptr;
}

}  // namespace core

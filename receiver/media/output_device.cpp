// The default output device as the receiver's logs name it, and the listener
// that marks a change of it for the audio path (which resets its timeline
// with its next packet). PulseAudio: the server's default sink.
#include "common/log.hpp"
#include "receiver/media/internal.hpp"

#include <pulse/pulseaudio.h>

#include <mutex>

namespace receiver::media::macos {
namespace log = common::logging;
namespace {

struct Query {
  pa_threaded_mainloop* loop = nullptr;
  std::string default_sink;
  std::string description;
  bool done = false;
};

// Connects, runs `body` under the loop's lock; false when no server answers.
template <class Body>
bool with_context(pa_threaded_mainloop* loop, pa_context* ctx, Body body) {
  pa_threaded_mainloop_lock(loop);
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  bool ok = pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
  while (ok) {
    const auto st = pa_context_get_state(ctx);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st) || Clock::now() > deadline) ok = false;
    else pa_threaded_mainloop_wait(loop);
  }
  if (ok) body();
  pa_threaded_mainloop_unlock(loop);
  return ok;
}

void on_ctx_state(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

void wait_op(pa_threaded_mainloop* loop, pa_operation* op) {
  if (!op) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  pa_operation_unref(op);
}

void on_success(pa_context*, int, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

void on_server(pa_context*, const pa_server_info* i, void* q) {
  auto* query = static_cast<Query*>(q);
  if (i && i->default_sink_name) query->default_sink = i->default_sink_name;
  pa_threaded_mainloop_signal(query->loop, 0);
}
void on_sink(pa_context*, const pa_sink_info* i, int eol, void* q) {
  auto* query = static_cast<Query*>(q);
  if (!eol && i && i->description) query->description = i->description;
  pa_threaded_mainloop_signal(query->loop, 0);
}

std::string describe(pa_threaded_mainloop* loop, pa_context* ctx, std::string* sink_name) {
  Query q;
  q.loop = loop;
  wait_op(loop, pa_context_get_server_info(ctx, &on_server, &q));
  if (sink_name) *sink_name = q.default_sink;
  if (q.default_sink.empty()) return "查询失败(-1)";
  wait_op(loop, pa_context_get_sink_info_by_name(ctx, q.default_sink.c_str(), &on_sink, &q));
  return q.description.empty() ? q.default_sink : q.description;
}

// The listener's connection: lives for the process once made.
struct Listener {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  std::string sink;
};
Listener* g_listener = nullptr;

void on_event(pa_context* ctx, pa_subscription_event_type_t, std::uint32_t, void*) {
  // Runs on the listener's loop thread: look the default sink up without waiting here.
  auto* op = pa_context_get_server_info(
      ctx,
      [](pa_context*, const pa_server_info* i, void*) {
        if (!i || !i->default_sink_name || !g_listener) return;
        if (g_listener->sink == i->default_sink_name) return;
        g_listener->sink = i->default_sink_name;
        log::info(kTarget, "[Tidelink macOS] 系统默认输出设备已切换 → " + g_listener->sink + "，标记待重置（下一帧应用）");
        AUDIO_DEVICE_SWITCH_PENDING = true;
      },
      nullptr);
  if (op) pa_operation_unref(op);
}

}  // namespace

std::string query_default_output_device_name() {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  if (!loop) return "查询失败(-1)";
  pa_context* ctx = pa_context_new(pa_threaded_mainloop_get_api(loop), "quorvane-desktop device query");
  std::string name = "查询失败(-1)";
  if (ctx && pa_threaded_mainloop_start(loop) >= 0) {
    pa_context_set_state_callback(ctx, &on_ctx_state, loop);
    with_context(loop, ctx, [&] { name = describe(loop, ctx, nullptr); });
    pa_threaded_mainloop_lock(loop);
    pa_context_disconnect(ctx);
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
  }
  if (ctx) pa_context_unref(ctx);
  pa_threaded_mainloop_free(loop);
  return name;
}

void install_output_device_listener() {
  auto* l = new Listener;
  l->loop = pa_threaded_mainloop_new();
  if (l->loop) l->ctx = pa_context_new(pa_threaded_mainloop_get_api(l->loop), "quorvane-desktop device listener");
  bool ok = l->ctx && pa_threaded_mainloop_start(l->loop) >= 0;
  std::string name = "查询失败(-1)";
  if (ok) {
    pa_context_set_state_callback(l->ctx, &on_ctx_state, l->loop);
    ok = with_context(l->loop, l->ctx, [&] {
      name = describe(l->loop, l->ctx, &l->sink);
      g_listener = l;
      pa_context_set_subscribe_callback(l->ctx, &on_event, nullptr);
      wait_op(l->loop, pa_context_subscribe(l->ctx, PA_SUBSCRIPTION_MASK_SERVER, &on_success, l->loop));
    });
  }
  log::info(kTarget, "[Tidelink macOS] 当前系统默认输出设备: " + name);
  if (!ok) {
    log::warn(kTarget, "[Tidelink macOS] 监听默认输出设备切换失败: -1");
    if (l->loop) pa_threaded_mainloop_stop(l->loop);
    if (l->ctx) pa_context_unref(l->ctx);
    if (l->loop) pa_threaded_mainloop_free(l->loop);
    delete l;
    return;
  }
  log::info(kTarget, "[Tidelink macOS] 已监听系统默认输出设备切换");
  // Kept for the life of the process, as the listener it stands for.
}

}  // namespace receiver::media::macos

// connect_adb: drop a stale connection, connect, prove it with a trivial
// shell command, and restart the adb server once when that fails for any
// reason other than missing authorisation on the TV.
#include "console/connect.hpp"

#include "console/adb.hpp"
#include "common/utf8.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

namespace console {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

struct Attempt {
  std::string output;
  bool verified = false;
  int code = -1;
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A launch error of the connect step ends the command (its text carries
// the prefix already).
awaitable<std::expected<Attempt, std::string>> attempt(const std::string& target) {
  auto c = co_await adb("connect", target);
  if (!c) co_return std::unexpected("Failed to execute adb: " + c.error());
  const std::string text = text_of(c->out) + text_of(c->err);
  const int code = c->code_or_minus_one();
  log_adb_sidecar("connect attempt target=" + target + " exit_code=" + std::to_string(code) +
                  " output=" + one_line(text));
  // Debian's adb (29) reports a TV that refuses the key at connect time
  // ("failed to authenticate to ...") and never says "unauthorized" there;
  // that is the same refusal, not a reason to restart the server.
  if (contains(text, "failed to authenticate")) co_return Attempt{"unauthorized", false, code};
  if (!contains(text, "connected to") && !contains(text, "already connected")) co_return Attempt{text, false, code};

  auto v = co_await adb("-s", target, "shell", "echo", "ok");
  if (!v) co_return Attempt{v.error(), false, -1};
  const int vcode = v->code_or_minus_one();
  const std::string verr = text_of(v->err);
  log_adb_sidecar("verify target=" + target + " exit_code=" + std::to_string(vcode) + " stderr=" + one_line(verr));
  if (v->succeeded()) co_return Attempt{text, true, code};
  if (contains(verr, "unauthorized")) co_return Attempt{"unauthorized", false, vcode};
  co_return Attempt{verr, false, vcode};
}

}  // namespace

const std::string kUnauthorisedMessage = "连接成功，但设备未授权。\n请务必在电视上点击【允许USB调试】弹窗。";

awaitable<Outcome> connect_adb(std::string ip, std::uint16_t port) {
  // "adb connect -x:1" would read the address as an option.
  if (auto ok = check_not_option("address", ip); !ok) co_return std::unexpected(ok.error());
  const std::string target = ip + ":" + std::to_string(port);
  log_adb_sidecar("connect start target=" + target);
  (void)co_await adb("disconnect", target);
  co_await pause(500ms);

  auto first = co_await attempt(target);
  if (!first) co_return std::unexpected(first.error());
  if (first->verified) {
    log_adb_sidecar("connect ok target=" + target + " output=" + std::string(common::utf8::trim(first->output)));
    co_return first->output;
  }
  if (contains(first->output, "unauthorized")) co_return std::unexpected(kUnauthorisedMessage);

  const std::string notice =
      "[ADB] Connection attempt 1 failed/unstable (Code: " + std::to_string(first->code) + "). Restarting ADB server...\n";
  std::fwrite(notice.data(), 1, notice.size(), stdout);
  std::fflush(stdout);
  warn_adb_sidecar("connect retry target=" + target + " first_code=" + std::to_string(first->code) +
                   " output=" + one_line(first->output));

  (void)co_await adb("kill-server");
  co_await pause(1s);
  (void)co_await adb("start-server");
  co_await pause(2s);

  auto second = co_await attempt(target);
  if (!second) co_return std::unexpected(second.error());
  if (second->verified) {
    log_adb_sidecar("connect ok_after_restart target=" + target +
                    " output=" + std::string(common::utf8::trim(second->output)));
    co_return second->output;
  }
  if (contains(second->output, "unauthorized")) co_return std::unexpected(kUnauthorisedMessage);
  co_return std::unexpected("重启ADB服务后仍无法通信 (可能设备离线或网络不可达)。\nADB响应 (Code: " +
                            std::to_string(second->code) + "): " + second->output);
}

}  // namespace console

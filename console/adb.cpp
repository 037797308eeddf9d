#include "console/adb.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "diagnostics/session.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <cstdlib>

namespace console {

namespace fs = std::filesystem;

std::vector<std::string> AdbCommand::argv() const {
  std::vector<std::string> v;
  v.reserve(args.size() + 1);
  v.push_back(program);
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

std::string locate_adb(const std::optional<fs::path>& sidecar, const EnvLookup& env) {
  std::error_code ec;
  // The bundled adb when it is really there; a missing one falls through to
  // the machine's own instead of failing every step.
  if (sidecar && fs::exists(*sidecar, ec)) return sidecar->string();

  std::vector<fs::path> candidates;
  auto var = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v) return std::nullopt;
    if (common::utf8::lossy(*v) != *v) return std::nullopt;  // not valid Unicode
    if (common::utf8::trim(*v).empty()) return std::nullopt;
    return v;  // used exactly as set, blanks included
  };
  if (auto v = var("ADB")) candidates.emplace_back(*v);
  if (auto v = var("ANDROID_SDK_ROOT")) candidates.push_back(fs::path(*v) / "platform-tools/adb");
  if (auto v = var("ANDROID_HOME")) candidates.push_back(fs::path(*v) / "platform-tools/adb");
  if (auto v = var("HOME")) candidates.push_back(fs::path(*v) / "Library/Android/sdk/platform-tools/adb");
  for (const auto& c : candidates)
    if (fs::exists(c, ec)) return c.string();  // any kind of entry, as the system reports it
  return "adb";
}

std::optional<fs::path> sidecar_adb_path() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path() / "adb";
}

AdbCommand get_adb_command() {
  const EnvLookup env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  return AdbCommand{locate_adb(sidecar_adb_path(), env), {}};
}

namespace {

void end_with_line_feed(std::string& s) {
  if (!s.empty() && s.back() != '\n') s.push_back('\n');
}

}  // namespace

awaitable<StepOutcome> adb_step(std::vector<std::string> args) {
  auto cmd = get_adb_command();
  cmd.args = std::move(args);
  auto r = co_await common::process::run(cmd.argv());
  if (!r) co_return std::unexpected(r.error());
  StepResult s{r->exit_code, std::move(r->out), std::move(r->err)};
  end_with_line_feed(s.out);
  end_with_line_feed(s.err);
  co_return s;
}

std::string text_of(std::string_view bytes) { return common::utf8::lossy(bytes); }

std::string summarize_command_output(std::string_view bytes) {
  std::string text = text_of(bytes);
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  std::string_view t = common::utf8::trim(text);
  if (t.empty()) return "empty";
  constexpr std::size_t kMax = 220;
  if (t.size() <= kMax) return std::string(t);
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return std::string(t.substr(0, cut)) + "...";
}

std::string one_line(std::string_view text) {
  std::string s(common::utf8::trim(text));
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

void log_adb_sidecar(std::string_view message) {
  common::logging::info(kLogTarget, diagnostics::session_prefix("[ADB Sidecar]") + std::string(message));
}

void warn_adb_sidecar(std::string_view message) {
  common::logging::warn(kLogTarget, diagnostics::session_prefix("[ADB Sidecar]") + std::string(message));
}

std::expected<void, std::string> check_not_option(std::string_view what, std::string_view value) {
  if (!value.empty() && value.front() == '-')
    return std::unexpected(fmt::format("Invalid {}: it must not begin with \"-\"", what));
  return {};
}

std::string system_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) s += ' ';
    s += args[i];
  }
  return s;
}

}  // namespace

awaitable<Outcome> execute_adb_command(std::vector<std::string> args) {
  const std::string command = joined(args);
  log_adb_sidecar("execute command=" + command);
  auto r = co_await adb_step(std::move(args));
  if (!r) co_return std::unexpected("Failed to execute adb: " + r.error());
  if (r->succeeded()) {
    log_adb_sidecar("execute ok command=" + command + " stdout=" + summarize_command_output(r->out));
    co_return text_of(r->out);
  }
  warn_adb_sidecar("execute failed command=" + command + " stderr=" + summarize_command_output(r->err));
  co_return std::unexpected(text_of(r->err));
}

awaitable<Outcome> install_apk(std::string device_id, std::string apk_path) {
  if (auto ok = check_not_option("device id", device_id); !ok) co_return std::unexpected(ok.error());
  if (auto ok = check_not_option("APK path", apk_path); !ok) co_return std::unexpected(ok.error());
  log_adb_sidecar("install_apk start device=" + device_id + " apk=" + apk_path);
  auto r = co_await adb("-s", device_id, "install", "-r", apk_path);
  if (!r) co_return std::unexpected("Failed to execute adb install: " + r.error());
  if (r->succeeded()) {
    log_adb_sidecar("install_apk ok device=" + device_id + " stdout=" + summarize_command_output(r->out));
    co_return std::string(common::utf8::trim(text_of(r->out)));
  }
  warn_adb_sidecar("install_apk failed device=" + device_id + " stderr=" + summarize_command_output(r->err));
  co_return std::unexpected(std::string(common::utf8::trim(text_of(r->err))));
}

}  // namespace console

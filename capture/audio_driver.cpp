#include "capture/audio_driver.hpp"

#include "common/async_signals.hpp"
#include "common/process.hpp"

#include <cstdio>
#include <sstream>
#include <string_view>
#include <vector>

namespace capture::audio_driver {
namespace {

using boost::asio::awaitable;
using Completed = common::process::Completed;

constexpr std::chrono::seconds kPactlLimit{15};

// The "[AudioDriver]" lines go to standard output only.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool succeeded(const Completed& c) { return c.exit_code && *c.exit_code == 0 && !c.timed_out; }

// Valid UTF-8 kept, anything else replaced, as the texts the interface shows.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

using Args = std::vector<std::string>;

// Calls are started outside their co_await expression: GCC 12 mishandles
// temporaries inside it.
awaitable<std::expected<Completed, std::string>> pactl(Args args) {
  args.insert(args.begin(), "pactl");
  auto op = common::process::run(std::move(args), {kPactlLimit});
  co_return co_await std::move(op);
}

// The modules that carry our sink, from "pactl list short modules"
// (index, name, arguments separated by tabs).
std::vector<std::string> our_modules(const std::string& listing) {
  std::vector<std::string> ids;
  std::istringstream in(listing);
  const std::string want = std::string("sink_name=") + kSinkName;
  for (std::string line; std::getline(in, line);) {
    std::istringstream cols(line);
    std::string id, name, arg;
    if (!std::getline(cols, id, '\t') || !std::getline(cols, name, '\t') || name != "module-null-sink") continue;
    std::string rest;
    std::getline(cols, rest);
    std::istringstream words(rest);
    while (words >> arg)
      if (arg == want) {
        ids.push_back(id);
        break;
      }
  }
  return ids;
}

// Why a pactl step failed. Callers branch on the code: a pactl that could not
// run is reported as it is, a refusal is put in the context of the step.
struct PactlFault {
  enum class Code { not_run, refused };
  Code code;
  std::string text;  // the whole message (not_run) or pactl's stderr (refused)
};

std::unexpected<PactlFault> not_run(const std::string& why) {
  return std::unexpected(PactlFault{PactlFault::Code::not_run, "Failed to execute pactl: " + why});
}
std::unexpected<PactlFault> refused(const Completed& c) {
  return std::unexpected(PactlFault{PactlFault::Code::refused, utf8_lossy(c.err)});
}

// Unloads every module carrying our sink.
awaitable<std::expected<void, PactlFault>> unload_ours() {
  auto modules_op = pactl(Args{"list", "short", "modules"});
  auto modules = co_await std::move(modules_op);
  if (!modules) co_return not_run(modules.error());
  if (!succeeded(*modules)) co_return refused(*modules);
  for (const auto& id : our_modules(modules->out)) {
    auto unloaded_op = pactl(Args{"unload-module", id});
    auto unloaded = co_await std::move(unloaded_op);
    if (!unloaded) co_return not_run(unloaded.error());
    if (!succeeded(*unloaded)) co_return refused(*unloaded);
  }
  co_return std::expected<void, PactlFault>{};
}

// A refusal in the words of the step; a pactl that did not run as it is.
std::unexpected<std::string> fault_text(const PactlFault& f, std::string_view step) {
  if (f.code == PactlFault::Code::not_run) return std::unexpected(f.text);
  return std::unexpected(std::string(step) + f.text);
}

// pactl joins its arguments with spaces; the description's blank is quoted
// for the module-argument parser, then for the property-list parser.
awaitable<std::expected<Completed, std::string>> load_sink() {
  auto op = pactl(Args{"load-module", "module-null-sink", std::string("sink_name=") + kSinkName,
                       std::string("sink_properties=\"device.description='") + kDeviceName + "'\"", "channels=2",
                       "rate=48000"});
  co_return co_await std::move(op);
}

// Two installs at once would load two sinks ("BlackHole_2ch.2").
common::AsyncLock& device_lock() {
  static common::AsyncLock lock;
  return lock;
}

}  // namespace

awaitable<bool> blackhole_visible() {
  auto listed_op = pactl(Args{"list", "sources"});
  auto listed = co_await std::move(listed_op);
  co_return listed && succeeded(*listed) && listed->out.find(kDeviceWord) != std::string::npos;
}

awaitable<bool> check_blackhole_driver_installed() {
  auto listed_op = pactl(Args{"list", "short", "sinks"});
  auto listed = co_await std::move(listed_op);
  if (!listed || !succeeded(*listed)) co_return false;
  std::istringstream in(listed->out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream cols(line);
    std::string id, name;
    if (std::getline(cols, id, '\t') && std::getline(cols, name, '\t') && name == kSinkName) co_return true;
  }
  co_return false;
}

awaitable<std::expected<bool, std::string>> install_blackhole(bool force) {
  auto guard = co_await device_lock().acquire();
  if (!force && co_await check_blackhole_driver_installed()) {
    if (co_await blackhole_visible()) co_return true;
    // Loaded but its monitor not listed: load it afresh, then look once more.
    auto unloaded = co_await unload_ours();
    if (unloaded) {
      auto loaded = co_await load_sink();
      if (!loaded) co_return std::unexpected("Failed to execute pactl: " + loaded.error());
      if (!succeeded(*loaded)) unloaded = refused(*loaded);
    }
    if (!unloaded) co_return fault_text(unloaded.error(), "Failed to reload the BlackHole 2ch sink: ");
    if (co_await blackhole_visible()) co_return true;
    co_return std::unexpected(std::string("BlackHole driver exists but audio device is not visible. Please reboot macOS."));
  }

  say("[AudioDriver] Driver install requested.");
  // A reinstall replaces the sink rather than adding a second one.
  if (auto unloaded = co_await unload_ours(); !unloaded) {
    if (unloaded.error().code == PactlFault::Code::refused)
      say("[AudioDriver] Installation failed: " + unloaded.error().text);
    co_return fault_text(unloaded.error(), "Installation failed or cancelled: ");
  }
  auto loaded = co_await load_sink();
  if (!loaded) co_return std::unexpected("Failed to execute pactl: " + loaded.error());
  if (!succeeded(*loaded)) {
    const std::string err = utf8_lossy(loaded->err);
    say("[AudioDriver] Installation failed: " + err);
    co_return std::unexpected("Installation failed or cancelled: " + err);
  }
  say("[AudioDriver] Installation successful.");
  if (co_await blackhole_visible()) co_return true;
  co_return std::unexpected(std::string("Installed successfully, but BlackHole device is not visible. Please reboot macOS."));
}

awaitable<std::expected<bool, std::string>> uninstall_audio_driver() {
  auto guard = co_await device_lock().acquire();
  if (auto unloaded = co_await unload_ours(); !unloaded)
    co_return fault_text(unloaded.error(), "Uninstall failed or cancelled: ");
  if (!co_await check_blackhole_driver_installed()) co_return true;
  co_return std::unexpected(std::string("Uninstall completed, but driver directory still exists."));
}

awaitable<std::expected<bool, std::string>> check_is_blackhole_default_output() {
  auto got_op = pactl(Args{"get-default-sink"});
  auto got = co_await std::move(got_op);
  if (!got) co_return std::unexpected("Failed to execute pactl: " + got.error());
  if (!succeeded(*got)) co_return std::unexpected(std::string("pactl failed"));
  std::string name = got->out;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) name.pop_back();
  co_return name.find(kDeviceWord) != std::string::npos;
}

}  // namespace capture::audio_driver

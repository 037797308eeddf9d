#include "shell/plugins/log_plugin.hpp"

#include "common/json.hpp"
#include "shell/plugins/args.hpp"

namespace shell::plugins {

std::optional<common::logging::Level> page_level(std::int64_t level) {
  using common::logging::Level;
  switch (level) {
    case 1: return Level::Trace;
    case 2: return Level::Debug;
    case 3: return Level::Info;
    case 4: return Level::Warn;
    case 5: return Level::Error;
    default: return std::nullopt;
  }
}

bool LogPlugin::handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) {
  if (cmd != "log") return false;
  const auto& a = request.args;
  auto message = args::text(a, cmd, "message");
  if (!message) {
    responder.reject(message.error());
    return true;
  }
  auto* lv = args::find(a, "level");
  auto n = lv ? common::json::to_int<std::int64_t>(*lv) : std::expected<std::int64_t, std::string>(3);
  auto level = n ? page_level(*n) : std::nullopt;
  if (!level) {
    responder.reject(args::invalid(cmd, "level", "expected 1 (trace) to 5 (error)"));
    return true;
  }
  auto location = args::opt_text(a, cmd, "location");
  std::string target = "webview";
  if (location && *location && !(*location)->empty()) target += ":" + **location;
  common::logging::write(*level, target, *message);
  responder.resolve(nullptr);
  return true;
}

}  // namespace shell::plugins

#include "shell/plugins/plugins.hpp"

#include "shell/plugins/app_plugin.hpp"
#include "shell/plugins/autostart.hpp"
#include "shell/plugins/credential.hpp"
#include "shell/plugins/dialog.hpp"
#include "shell/plugins/fs_plugin.hpp"
#include "shell/plugins/grants.hpp"
#include "shell/plugins/http_plugin.hpp"
#include "shell/plugins/log_plugin.hpp"
#include "shell/plugins/os_plugin.hpp"
#include "shell/plugins/path_plugin.hpp"
#include "shell/plugins/shell_plugin.hpp"
#include "shell/plugins/store_plugin.hpp"
#include "shell/plugins/window_plugin.hpp"

namespace shell::plugins {

std::optional<std::string> grant_guard(const InvokeRequest& request) {
  auto r = grants::check(request.command, request.window_label, request.page_url);
  if (!r) return r.error();
  return std::nullopt;
}

void register_all(Builder& builder, Options options) {
  auto window = std::make_unique<WindowPlugin>();
  auto notifications = window->notifier();
  builder.plugin(std::make_unique<SingleInstancePlugin>(std::move(options.on_second_launch)))
      .plugin(std::make_unique<LogPlugin>())
      .plugin(std::make_unique<DialogPlugin>())
      .plugin(std::make_unique<OsPlugin>())
      .plugin(std::make_unique<HttpPlugin>())
      .plugin(std::make_unique<AutostartPlugin>(std::move(options.autostart_args)))
      .plugin(std::make_unique<FsPlugin>())
      .plugin(std::make_unique<ShellPlugin>())
      .plugin(std::make_unique<StorePlugin>())
      .plugin(std::make_unique<AppInfoPlugin>())
      .plugin(std::make_unique<PathPlugin>())
      .plugin(std::make_unique<CredentialPlugin>())
      .plugin(std::move(window))
      .on_window_event(std::move(notifications))
      .plugin_guard(grant_guard);
}

}  // namespace shell::plugins

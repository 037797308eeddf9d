#pragma once
// "plugin:os|...": the facts of the system the interface runs on. This build
// presents itself as an Intel Mac (see shell/os_info.hpp).
#include "shell/app.hpp"

namespace shell::plugins {

// "zh_CN.UTF-8" -> "zh-CN"; empty for "C", "POSIX" or nothing.
std::string locale_tag(std::string_view posix_locale);

// PRETTY_NAME of an os-release text ("Debian GNU/Linux 12 (bookworm)"), else
// NAME and VERSION; "Linux" when neither is there.
std::string os_release_name(std::string_view os_release);

class OsPlugin : public Plugin {
 public:
  std::string_view name() const override { return "os"; }
  bool handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) override;
};

}  // namespace shell::plugins

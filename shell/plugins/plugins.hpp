#pragma once
// Registers the shell's plug-ins on a builder, in start-up order, together
// with the grant check that guards every "plugin:" command.
#include "shell/app.hpp"
#include "shell/plugins/single_instance.hpp"

#include <string>
#include <vector>

namespace shell::plugins {

struct Options {
  // Called in the running instance when the program is launched again.
  SingleInstancePlugin::Handler on_second_launch;
  // The arguments the launch-at-login entry starts the program with.
  std::vector<std::string> autostart_args = {"--autostart"};
};

// The refusal text for a plug-in call, or nothing when it is granted.
std::optional<std::string> grant_guard(const InvokeRequest& request);

// Single instance, log, dialog, OS information, HTTP, launch at login, file
// system, shell, key-value store; then application info, paths, the
// credential store and window control with the window notifications.
void register_all(Builder& builder, Options options);

}  // namespace shell::plugins

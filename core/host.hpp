#pragma once
// The host interface under the names core's code uses unqualified: core
// implements it (core/app_run.cpp) and passes it to every subsystem.
#include "host/host.hpp"

namespace core {

using host::Host;
using host::Json;
using host::LaunchAtLogin;
using host::MenuEntry;
using host::MenuItemHandle;
using host::MenuSystem;
using host::Monitor;
using host::PhysicalPosition;
using host::PhysicalSize;
using host::Rgba;
using host::TrayHandles;
using host::TrayIconHandle;
using host::WindowSpec;
using host::WindowSystem;
using host::kWebViewArgs;

}  // namespace core

#pragma once
// The application's constant configuration: identity, the main window, the
// content-security policy, the asset scope and the packaging facts.
#include "shell/config.hpp"
#include "web/identity.hpp"

namespace web {

// Builds the application context, with the embedded interface as its assets.
// Throws std::runtime_error when a constant does not parse (never on a good build).
shell::Context generate_context();

}  // namespace web

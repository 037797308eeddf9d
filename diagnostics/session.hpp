#pragma once
// The run's session identifier, "qe-<local start time>-pid<pid>", carried by
// the session-tagged log lines and the runtime records.
#include <string>
#include <string_view>

namespace diagnostics {

// Made at first use, from any thread; never changes afterwards.
const std::string& app_session_id();

// "[Tag1][Tag2][session:<id>] " — the prefix of a session-tagged line.
std::string session_prefix(std::string_view tags);

}  // namespace diagnostics

#pragma once
// The "asset" scheme: pages address local files as
// asset://localhost/<absolute path, percent-encoded as a whole>. This decides
// which file a request may read; the web-view side streams it.
#include "shell/path_scope.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell::asset_protocol {

enum class Status { Ok, Forbidden, NotFound, Failed };  // 200, 403, 404, 500

struct Outcome {
  Status status;
  std::filesystem::path path;  // the decoded path
  std::string message;         // logged when not Ok
};

// nullopt for a malformed escape ("%G1", a lone "%").
std::optional<std::string> percent_decode(std::string_view s);

// encoded_path: the URL's path exactly as sent, with its leading "/".
// Logs every refusal.
Outcome resolve(std::string_view encoded_path, const PathScope& scope);

}  // namespace shell::asset_protocol

#pragma once
// Assembly of a WebDAV server's request handling: the handler over the root
// folder, the request pipeline of the server's kind, and the CORS layer
// around both. Beast stays out of this header.
#include "files/incoming_records.hpp"
#include "files/request_parsing.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace files {

struct Router;

enum class DavVariant {
  Media,     // the media-share server: optional Basic authentication, "[WebDAV]" lines
  Transfer,  // the file-transfer server: no credentials, "[TransferWebDAV]" lines
};

// Never fails and does not touch the folder; a missing root shows in the
// answers. username/password matter for DavVariant::Media only: requests are
// asked for them when both are set.
std::shared_ptr<const Router> build_webdav_router(const std::filesystem::path& root, DavVariant variant,
                                                  AppHandle app, std::optional<std::string> username = {},
                                                  std::optional<std::string> password = {});

// Whether a page of this origin may read the servers' answers: the
// application's own pages and pages this machine serves (loopback, its own
// addresses and names). Pages of other hosts, private-range ones included,
// get no CORS grant: the devices of the LAN talk to the servers directly.
bool cors_origin_allowed(std::string_view origin, const wire::HostNames& own_names);

// The names a server answers to beside IP literals and localhost: the given
// published ones, the host name and its ".local" form.
std::vector<std::string> own_host_names(const std::vector<std::string>& published);

// The decoded path under which an upload into a receive folder is stored: the
// given one, or "/" and a free "stem (N).ext" beside it when it is taken.
std::string build_non_conflicting_transfer_path(const std::filesystem::path& root, std::string_view decoded);

// Puts the encoded form of a decoded path into a request target, keeping its
// scheme, authority and query. On failure the target is unchanged.
std::expected<void, std::string> rebuild_request_uri_path(std::string& target, std::string_view new_path);

}  // namespace files

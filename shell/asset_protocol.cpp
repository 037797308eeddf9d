#include "shell/asset_protocol.hpp"

#include "common/log.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace shell::asset_protocol {
namespace {

constexpr std::string_view kAssetLog = "corvel::asset";

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Outcome refuse(Status status, fs::path path, std::string message) {
  common::logging::error(kAssetLog, message);
  return {status, std::move(path), std::move(message)};
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? hex(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Outcome resolve(std::string_view encoded_path, const PathScope& scope) {
  if (encoded_path.starts_with('/')) encoded_path.remove_prefix(1);
  auto decoded = percent_decode(encoded_path);
  if (!decoded || decoded->find('\0') != std::string::npos)
    return refuse(Status::Failed, fs::path(std::string(encoded_path)),
                  "invalid asset path: " + std::string(encoded_path));
  fs::path path(*decoded);

  switch (scope.check(path)) {
    case PathScope::Verdict::Traversal:
      return refuse(Status::Forbidden, path,
                    "cannot traverse directory, rewrite the path without the use of `../`");
    case PathScope::Verdict::OutOfScope:
      return refuse(Status::Forbidden, path,
                    "asset protocol not configured to allow the path: " + path.string());
    case PathScope::Verdict::Allowed: break;
  }

  std::error_code ec;
  auto st = fs::status(path, ec);
  if (!fs::exists(st)) {
    if (ec && ec != std::errc::no_such_file_or_directory)
      return refuse(Status::Forbidden, path, path.string() + ": " + ec.message());
    return refuse(Status::NotFound, path, "File does not exist at path: " + path.string());
  }
  if (!fs::is_regular_file(st))
    return refuse(Status::Failed, path, path.string() + ": not a regular file");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    auto err = errno;
    auto status = (err == EACCES || err == EPERM) ? Status::Forbidden : Status::Failed;
    return refuse(status, path, path.string() + ": " + std::strerror(err));
  }
  ::close(fd);
  return {Status::Ok, path, {}};
}

}  // namespace shell::asset_protocol

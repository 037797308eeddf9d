#include "diagnostics/app_facts.hpp"

#include "common/json.hpp"
#include "shell/paths.hpp"
#include "web/identity.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace diagnostics {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

const AppFacts& app_facts() {
  static const AppFacts facts{std::string(web::kProductName), std::string(web::kVersion),
                              std::string(web::kIdentifier)};
  return facts;
}

std::expected<fs::path, std::string> app_log_dir() {
  const auto state_home = env("XDG_STATE_HOME");
  if (!(fs::path(state_home).is_absolute()) && env("HOME").empty())
    return std::unexpected(std::string("could not determine the home folder (HOME is not set)"));
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  shell::PathResolver paths(app_facts().identifier, ec ? fs::path() : exe.parent_path());
  return paths.resolve(shell::BaseDir::AppLog);
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<fs::path> resource_dir() {
  auto exe = executable_path();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

std::string rfc3339_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  const long frac = static_cast<long>(ns % 1'000'000'000);
  std::tm local{};
  localtime_r(&secs, &local);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = base;
  if (frac != 0) {
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03d}", frac / 1'000'000);
    else if (frac % 1000 == 0) out += fmt::format(".{:06d}", frac / 1000);
    else out += fmt::format(".{:09d}", frac);
  }
  const long off = local.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out;
}

std::string local_stamp(std::string_view format) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t secs = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  std::string fmt_text(format);
  const auto at = fmt_text.find("%3f");
  if (at != std::string::npos) fmt_text.replace(at, 3, fmt::format("{:03d}", static_cast<int>(ms)));
  char out[128];
  const auto n = std::strftime(out, sizeof out, fmt_text.c_str(), &local);
  return std::string(out, n);
}

std::string pretty(const nlohmann::json& v) { return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string pretty(const nlohmann::ordered_json& v) {
  return v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<std::string, std::string> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

std::optional<nlohmann::json> read_record(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  auto v = common::json::parse_strict(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace diagnostics

#include "shell/plugins/fs_plugin.hpp"

#include "common/atomic_file.hpp"
#include "shell/plugins/args.hpp"
#include "common/base64.hpp"
#include "shell/plugins/grants.hpp"
#include "shell/plugins/path_plugin.hpp"

#include <boost/asio/post.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace shell::plugins {
namespace {

using Result = std::expected<nlohmann::json, std::string>;

std::string io_error(std::string_view what, const fs::path& p, std::string_view why) {
  return "failed to " + std::string(what) + " at path: " + p.string() + " with error: " + std::string(why);
}

Result read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(io_error("open file", p, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(io_error("read file", p, "read error"));
  return nlohmann::json(ss.str());
}

nlohmann::json stat_record(const struct stat& st) {
  auto ms = [](const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
  return {
      {"isFile", S_ISREG(st.st_mode)},
      {"isDirectory", S_ISDIR(st.st_mode)},
      {"isSymlink", S_ISLNK(st.st_mode)},
      {"size", static_cast<std::uint64_t>(st.st_size)},
      {"mtime", ms(st.st_mtim)},
      {"atime", ms(st.st_atim)},
      {"birthtime", nullptr},
      {"readonly", (st.st_mode & S_IWUSR) == 0},
      {"mode", st.st_mode},
      {"uid", st.st_uid},
      {"gid", st.st_gid},
  };
}

}  // namespace

FsPlugin::FsPlugin(PathResolver paths, Runtime* runtime)
    : paths_(std::move(paths)), scope_(grants::fs_scope_patterns(), *paths_), runtime_(runtime) {}

std::expected<void, std::string> FsPlugin::setup(App& app) {
  if (!paths_) {
    paths_ = app.paths();
    scope_ = PathScope(grants::fs_scope_patterns(), *paths_);
    runtime_ = &app.runtime();
  }
  return {};
}

bool FsPlugin::handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) {
  static constexpr std::string_view kKnown[] = {"read_file", "read_text_file", "write_file", "write_text_file",
                                                "stat",      "lstat",          "exists",     "mkdir",
                                                "remove",    "rename",         "copy_file",  "read_dir"};
  if (std::find(std::begin(kKnown), std::end(kKnown), cmd) == std::end(kKnown)) return false;
  auto work = [this, cmd = std::string(cmd), args = request.args, responder] {
    auto r = run(cmd, args);
    if (r) responder.resolve(*r);
    else responder.reject(r.error());
  };
  if (runtime_) boost::asio::post(runtime_->executor(), std::move(work));
  else work();
  return true;
}

Result FsPlugin::run(std::string_view cmd, const nlohmann::json& a) const {
  const auto& options = args::object_or_empty(a, "options");

  // A path argument, joined to its base folder when one is named, then judged
  // against the global scope with its symlinks resolved.
  auto path_arg = [&](std::string_view key, std::string_view base_key) -> std::expected<fs::path, std::string> {
    auto raw = args::text(a, cmd, key);
    if (!raw) return std::unexpected(raw.error());
    fs::path p(*raw);
    auto base = args::opt_text(options, cmd, base_key);
    if (!base) return std::unexpected(base.error());
    if (*base) {
      auto kind = base_dir_from_name(**base);
      if (!kind) return std::unexpected("unknown base directory: " + **base);
      if (p.is_absolute()) return std::unexpected("forbidden path: " + p.string());
      p = paths_->resolve(*kind) / p;
    }
    if (auto ok = grants::check_fs_path(scope_, p); !ok) return std::unexpected(ok.error());
    return p;
  };

  {
    std::error_code ec;
    if (cmd == "read_file" || cmd == "read_text_file") {
      auto p = path_arg("path", "baseDir");
      if (!p) return std::unexpected(p.error());
      auto bytes = read_bytes(*p);
      if (!bytes) return bytes;
      if (cmd == "read_text_file") return bytes;
      return nlohmann::json(common::base64::encode(bytes->get_ref<const std::string&>()));
    }
    if (cmd == "write_file" || cmd == "write_text_file") {
      auto p = path_arg("path", "baseDir");
      if (!p) return std::unexpected(p.error());
      auto append = args::flag(options, cmd, "append", false);
      if (!append) return std::unexpected(append.error());
      // Files are replaced whole. Only a ".part" file may grow piece by piece: a
      // big copy is built there and renamed into place once complete, so no
      // reader ever sees a half-written file under its real name.
      if (*append && p->extension() != ".part")
        return std::unexpected(std::string("append is not supported: files are written whole (except *.part)"));
      auto data = args::text(a, cmd, "data");
      if (!data) return std::unexpected(data.error());
      std::string bytes = *data;
      if (cmd == "write_file") {
        auto decoded = common::base64::decode(*data);
        if (!decoded) return std::unexpected(args::invalid(cmd, "data", decoded.error()));
        bytes = std::move(*decoded);
      }
      if (*append) {
        std::FILE* f = std::fopen(p->c_str(), "ab");
        if (!f) return std::unexpected(io_error("write file", *p, std::strerror(errno)));
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        const int saved = errno;
        if (std::fclose(f) != 0 || !ok) return std::unexpected(io_error("write file", *p, std::strerror(ok ? errno : saved)));
        return nullptr;
      }
      if (auto w = common::write_file_atomic(*p, bytes); !w) return std::unexpected(io_error("write file", *p, w.error()));
      return nullptr;
    }
    if (cmd == "stat" || cmd == "lstat") {
      auto p = path_arg("path", "baseDir");
      if (!p) return std::unexpected(p.error());
      struct stat st{};
      int rc = cmd == "stat" ? ::stat(p->c_str(), &st) : ::lstat(p->c_str(), &st);
      if (rc != 0) return std::unexpected(io_error(cmd == "stat" ? "stat" : "lstat", *p, std::strerror(errno)));
      return stat_record(st);
    }
    if (cmd == "exists") {
      auto p = path_arg("path", "baseDir");
      if (!p) return std::unexpected(p.error());
      return fs::exists(*p, ec);
    }
    if (cmd == "mkdir") {
      auto p = path_arg("path", "baseDir");
      if (!p) return std::unexpected(p.error());
      auto recursive = args::flag(options, cmd, "recursive", false);
      if (!recursive) return std::unexpected(recursive.error());
      if (*recursive) fs::create_directories(*p, ec);
      else if (!fs::create_directory(*p, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
      if (ec) return std::unexpected(io_error("create directory", *p, ec.message()));
      return nullptr;
    }
    if (cmd == "remove") {
      auto p = path_arg("path", "baseDir");
      if (!p) return std::unexpected(p.error());
      auto recursive = args::flag(options, cmd, "recursive", false);
      if (!recursive) return std::unexpected(recursive.error());
      if (*recursive) fs::remove_all(*p, ec);
      else if (!fs::remove(*p, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      if (ec) return std::unexpected(io_error("remove", *p, ec.message()));
      return nullptr;
    }
    if (cmd == "rename" || cmd == "copy_file") {
      auto from = path_arg(cmd == "rename" ? "oldPath" : "fromPath", cmd == "rename" ? "oldPathBaseDir" : "fromPathBaseDir");
      if (!from) return std::unexpected(from.error());
      auto to = path_arg(cmd == "rename" ? "newPath" : "toPath", cmd == "rename" ? "newPathBaseDir" : "toPathBaseDir");
      if (!to) return std::unexpected(to.error());
      if (cmd == "rename") fs::rename(*from, *to, ec);
      else fs::copy_file(*from, *to, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(io_error(cmd == "rename" ? "rename" : "copy file", *from, ec.message()));
      return nullptr;
    }
    // read_dir
    auto p = path_arg("path", "baseDir");
    if (!p) return std::unexpected(p.error());
    auto out = nlohmann::json::array();
    for (fs::directory_iterator it(*p, ec), end; !ec && it != end; it.increment(ec)) {
      auto status = it->symlink_status();
      out.push_back({{"name", it->path().filename().string()},
                     {"isDirectory", fs::is_directory(status)},
                     {"isFile", fs::is_regular_file(status)},
                     {"isSymlink", fs::is_symlink(status)}});
    }
    if (ec) return std::unexpected(io_error("read directory", *p, ec.message()));
    return out;
  }
}

}  // namespace shell::plugins

#include "shell/plugins/path_plugin.hpp"

#include "shell/plugins/args.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace shell::plugins {
namespace {

std::string normalized(const std::string& p) {
  if (p.empty()) return ".";
  auto n = fs::path(p).lexically_normal().string();
  if (n.size() > 1 && n.ends_with('/')) n.pop_back();
  return n.empty() ? "." : n;
}

}  // namespace

std::optional<BaseDir> base_dir_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, BaseDir> kNames[] = {
      {"AppConfig", BaseDir::AppConfig}, {"AppData", BaseDir::AppData},   {"AppLocalData", BaseDir::AppLocalData},
      {"AppCache", BaseDir::AppCache},   {"AppLog", BaseDir::AppLog},     {"Home", BaseDir::Home},
      {"Download", BaseDir::Download},   {"Desktop", BaseDir::Desktop},   {"Document", BaseDir::Document},
      {"Picture", BaseDir::Picture},     {"Video", BaseDir::Video},       {"Audio", BaseDir::Audio},
      {"Temp", BaseDir::Temp},           {"Resource", BaseDir::Resource},
  };
  for (auto [n, d] : kNames)
    if (n == name) return d;
  return std::nullopt;
}

std::expected<void, std::string> PathPlugin::setup(App& app) {
  if (!paths_) paths_ = app.paths();
  return {};
}

bool PathPlugin::handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) {
  const auto& a = request.args;
  auto fail = [&](const std::string& e) { responder.reject(e); return true; };
  auto path_list = [&]() -> std::expected<std::vector<std::string>, std::string> {
    auto* v = args::find(a, "paths");
    if (!v || !v->is_array()) return std::unexpected(args::invalid(cmd, "paths", "expected an array of strings"));
    std::vector<std::string> out;
    for (const auto& p : *v) {
      if (!p.is_string()) return std::unexpected(args::invalid(cmd, "paths", "expected an array of strings"));
      out.push_back(p.get<std::string>());
    }
    return out;
  };

  if (cmd == "resolve_directory") {
    auto dir = args::text(a, cmd, "directory");
    if (!dir) return fail(dir.error());
    auto kind = base_dir_from_name(*dir);
    if (!kind) return fail("unknown directory: " + *dir);
    auto sub = args::opt_text(a, cmd, "path");
    if (!sub) return fail(sub.error());
    fs::path base = paths_->resolve(*kind);
    if (*sub && !(*sub)->empty()) base /= **sub;
    responder.resolve(normalized(base.string()));
  } else if (cmd == "join" || cmd == "resolve") {
    auto parts = path_list();
    if (!parts) return fail(parts.error());
    fs::path p = cmd == "resolve" ? fs::current_path() : fs::path();
    for (const auto& part : *parts) {
      if (part.empty()) continue;
      // join appends every part; resolve restarts at an absolute one.
      if (cmd == "join" && !p.empty() && fs::path(part).is_absolute()) p /= fs::path(part).relative_path();
      else p /= part;
    }
    responder.resolve(normalized(p.string()));
  } else if (cmd == "normalize" || cmd == "dirname" || cmd == "basename" || cmd == "extname" ||
             cmd == "is_absolute") {
    auto path = args::text(a, cmd, "path");
    if (!path) return fail(path.error());
    fs::path p(normalized(*path));
    if (cmd == "normalize") {
      responder.resolve(p.string());
    } else if (cmd == "dirname") {
      auto d = p.parent_path().string();
      responder.resolve(d.empty() ? std::string(".") : d);
    } else if (cmd == "basename") {
      auto base = p.filename().string();
      auto ext = args::opt_text(a, cmd, "ext");
      if (!ext) return fail(ext.error());
      if (*ext && base.size() > (*ext)->size() && base.ends_with(**ext)) base.resize(base.size() - (*ext)->size());
      responder.resolve(base);
    } else if (cmd == "extname") {
      auto ext = p.extension().string();
      if (ext.empty()) return fail("no extension in path: " + *path);
      responder.resolve(ext.substr(1));
    } else {
      responder.resolve(fs::path(*path).is_absolute());
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace shell::plugins

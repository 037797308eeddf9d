#include "shell/plugins/store_plugin.hpp"

#include "shell/plugins/args.hpp"
#include "shell/plugins/dialog.hpp"

#include "common/log.hpp"

#include <boost/asio/post.hpp>

namespace shell::plugins {

StorePlugin::StorePlugin(std::filesystem::path folder)
    : registry_(std::make_unique<StoreRegistry>(std::move(folder))) {}

std::expected<void, std::string> StorePlugin::setup(App& app) {
  if (!registry_) registry_ = std::make_unique<StoreRegistry>(app.paths().resolve(BaseDir::AppData));
  runtime_ = &app.runtime();
  if (!notice_) {
    notice_ = [&app](const StoreRegistry::Notice& n) {
      app.run_on_main([file = n.file.filename().string(), aside = n.moved_to.string()] {
        static auto dialogs = make_qt_dialog_backend();
        MessageOptions box;
        box.title = "设置文件已损坏";
        box.kind = "warning";
        box.message = file + " 无法读取，已改用新的设置文件，之前的设置恢复为默认值。原文件已保留为：" + aside;
        dialogs->message(nullptr, box, [](bool) {});
      });
    };
  }
  return {};
}

bool StorePlugin::handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) {
  static constexpr std::string_view kKnown[] = {"load",  "get_store", "get",    "set",  "has",    "delete", "clear",
                                                "reset", "keys",      "values", "entries", "length", "reload", "save"};
  if (std::find(std::begin(kKnown), std::end(kKnown), cmd) == std::end(kKnown)) return false;
  const auto& a = request.args;
  auto fail = [&](const std::string& e) { responder.reject(e); return true; };

  if (cmd == "load" || cmd == "get_store") {
    auto path = args::text(a, cmd, "path");
    if (!path) return fail(path.error());
    if (cmd == "get_store") {
      auto rid = registry_->find(*path);
      responder.resolve(rid ? nlohmann::json(*rid) : nlohmann::json(nullptr));
      return true;
    }
    auto rid = registry_->load(*path);
    for (const auto& n : registry_->take_notices()) {
      common::logging::warn("corvel::store", "the store " + n.file.string() + " could not be read (" + n.reason +
                                                 "); it was moved to " + n.moved_to.string() + " and a new one started");
      if (notice_) notice_(n);
    }
    if (!rid) return fail(rid.error());
    responder.resolve(*rid);
    return true;
  }

  auto rid = args::id(a, cmd, "rid");
  if (!rid) return fail(rid.error());
  auto store = registry_->get(*rid);
  if (!store) return fail("store with rid " + std::to_string(*rid) + " not found");

  auto key = [&]() { return args::text(a, cmd, "key"); };
  if (cmd == "get") {
    auto k = key();
    if (!k) return fail(k.error());
    auto v = store->get(*k);
    responder.resolve(nlohmann::json::array({v ? *v : nlohmann::json(nullptr), v.has_value()}));
  } else if (cmd == "set") {
    auto k = key();
    if (!k) return fail(k.error());
    store->set(*k, a.contains("value") ? a["value"] : nlohmann::json(nullptr));
    responder.resolve(nullptr);
  } else if (cmd == "has") {
    auto k = key();
    if (!k) return fail(k.error());
    responder.resolve(store->has(*k));
  } else if (cmd == "delete") {
    auto k = key();
    if (!k) return fail(k.error());
    responder.resolve(store->erase(*k));
  } else if (cmd == "clear" || cmd == "reset") {
    store->clear();  // the store has no defaults, so reset is clear
    responder.resolve(nullptr);
  } else if (cmd == "keys") {
    responder.resolve(store->keys());
  } else if (cmd == "values") {
    responder.resolve(store->values());
  } else if (cmd == "entries") {
    auto out = nlohmann::json::array();
    for (auto& [k, v] : store->entries()) out.push_back(nlohmann::json::array({k, v}));
    responder.resolve(out);
  } else if (cmd == "length") {
    responder.resolve(store->length());
  } else if (cmd == "reload" || cmd == "save") {
    auto work = [store, responder, save = cmd == "save"] {
      auto r = save ? store->save() : store->reload();
      if (r) responder.resolve(nullptr);
      else responder.reject(r.error());
    };
    if (runtime_) boost::asio::post(runtime_->executor(), std::move(work));
    else work();
  }
  return true;
}

}  // namespace shell::plugins

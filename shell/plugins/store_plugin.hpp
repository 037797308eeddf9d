#pragma once
// "plugin:store|...": the interface's key-value store ("store.json" and any
// other relative path), kept in the application data folder.
#include "shell/app.hpp"
#include "shell/plugins/store.hpp"

#include <functional>
#include <memory>

namespace shell::plugins {

class StorePlugin : public Plugin {
 public:
  StorePlugin() = default;
  // Tests: a fixed folder, saves run on the calling thread.
  explicit StorePlugin(std::filesystem::path folder);

  std::string_view name() const override { return "store"; }
  std::expected<void, std::string> setup(App& app) override;
  bool handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) override;

  StoreRegistry* registry() { return registry_.get(); }

  // Told once about each store file that was moved aside as unreadable (the
  // application shows a message box; tests collect them).
  using NoticeHandler = std::function<void(const StoreRegistry::Notice&)>;
  void on_notice(NoticeHandler handler) { notice_ = std::move(handler); }

 private:
  NoticeHandler notice_;
  std::unique_ptr<StoreRegistry> registry_;
  Runtime* runtime_ = nullptr;  // where saves run, off the main thread
};

}  // namespace shell::plugins

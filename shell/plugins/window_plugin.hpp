#pragma once
// "plugin:window|...": window control for the pages, by label (the calling
// window when no label is given), and the window notifications: focus, move
// and resize of a window go to that window's listeners as "corvel://focus"
// (payload true/false), "corvel://move" ({x, y}) and "corvel://resize"
// ({width, height}), in physical pixels; files dropped onto a window as
// "corvel://drag-enter", "corvel://drag-over", "corvel://drag-leave" and
// "corvel://drag-drop" ({paths, position}).
#include "shell/app.hpp"

#include <memory>

namespace shell::plugins {

class WindowPlugin : public Plugin {
 public:
  WindowPlugin();
  ~WindowPlugin() override;

  std::string_view name() const override { return "window"; }
  std::expected<void, std::string> setup(App& app) override;
  bool handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) override;

  // Forwards the shell's window events as notifications; registered on the builder.
  WindowEventHandler notifier();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace shell::plugins

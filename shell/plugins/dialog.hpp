#pragma once
// "plugin:dialog|...": the native open, save and message dialogs. Answers go
// through a backend so tests script them instead of clicking.
//   open {options: {title, defaultPath, multiple, directory, filters: [{name, extensions}]}}
//     -> null (cancelled) | path | [paths] (multiple)
//   save {options: {title, defaultPath, filters}} -> null | path
//   message {message, title, kind: "info"|"warning"|"error", okLabel, cancelLabel} -> confirmed
#include "shell/app.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell::plugins {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogOptions {
  std::string title;
  std::string default_path;
  bool multiple = false;
  bool directory = false;
  std::vector<DialogFilter> filters;
};

struct MessageOptions {
  std::string title;
  std::string message;
  std::string kind = "info";
  std::string ok_label;
  std::string cancel_label;  // empty: a single button
};

class DialogBackend {
 public:
  using Paths = std::optional<std::vector<std::string>>;  // nullopt: cancelled
  virtual ~DialogBackend() = default;
  // parent: the calling window, or null. done is called once, on the main thread.
  virtual void open(Window* parent, const FileDialogOptions& options, std::function<void(Paths)> done) = 0;
  virtual void save(Window* parent, const FileDialogOptions& options,
                    std::function<void(std::optional<std::string>)> done) = 0;
  virtual void message(Window* parent, const MessageOptions& options, std::function<void(bool)> done) = 0;
};

// The desktop's dialogs through Qt (window-modal to the caller).
std::unique_ptr<DialogBackend> make_qt_dialog_backend();

// Answers from a script, in order; records what was asked.
class ScriptedDialogs : public DialogBackend {
 public:
  std::deque<Paths> open_answers;
  std::deque<std::optional<std::string>> save_answers;
  std::deque<bool> message_answers;
  std::vector<FileDialogOptions> asked;
  std::vector<MessageOptions> messages;

  void open(Window*, const FileDialogOptions& options, std::function<void(Paths)> done) override;
  void save(Window*, const FileDialogOptions& options, std::function<void(std::optional<std::string>)> done) override;
  void message(Window*, const MessageOptions& options, std::function<void(bool)> done) override;
};

class DialogPlugin : public Plugin {
 public:
  explicit DialogPlugin(std::unique_ptr<DialogBackend> backend = nullptr) : backend_(std::move(backend)) {}

  std::string_view name() const override { return "dialog"; }
  std::expected<void, std::string> setup(App& app) override;
  bool handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) override;

 private:
  std::unique_ptr<DialogBackend> backend_;
  App* app_ = nullptr;
};

}  // namespace shell::plugins

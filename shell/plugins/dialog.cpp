#include "shell/plugins/dialog.hpp"

#include "shell/plugins/args.hpp"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

namespace shell::plugins {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// "APK Files (*.apk)"; extensions keep only characters that cannot change the filter syntax.
QString filter_text(const std::vector<DialogFilter>& filters) {
  QStringList out;
  for (const auto& f : filters) {
    QStringList globs;
    for (const auto& e : f.extensions) {
      QString clean;
      for (QChar c : qs(e))
        if (c.isLetterOrNumber() || c == '_' || c == '-' || c == '.' || c == '*') clean += c;
      if (!clean.isEmpty()) globs << (clean == "*" ? QStringLiteral("*") : "*." + clean);
    }
    QString name = qs(f.name).remove('(').remove(')').remove(';');
    if (!globs.isEmpty()) out << name + " (" + globs.join(' ') + ")";
  }
  return out.join(";;");
}

QWidget* widget_of(Window* w) { return dynamic_cast<QWidget*>(w); }

}  // namespace

// An absolute default path is where the dialog opens; a bare name (a file to
// save) or nothing opens in the user's home, never in the working folder.
QString dialog_start(const std::string& default_path) {
  QString p = qs(default_path);
  if (p.isEmpty()) return QDir::homePath();
  if (QFileInfo(p).isAbsolute()) return p;
  return QDir::home().filePath(p);
}

namespace {

class QtDialogs : public DialogBackend {
 public:
  void open(Window* parent, const FileDialogOptions& o, std::function<void(Paths)> done) override {
    auto* d = new QFileDialog(widget_of(parent), qs(o.title), dialog_start(o.default_path), filter_text(o.filters));
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setAcceptMode(QFileDialog::AcceptOpen);
    if (o.directory) {
      d->setFileMode(QFileDialog::Directory);
      d->setOption(QFileDialog::ShowDirsOnly);
    } else {
      d->setFileMode(o.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    QObject::connect(d, &QFileDialog::finished, d, [d, done](int result) {
      if (result != QDialog::Accepted) return done(std::nullopt);
      std::vector<std::string> paths;
      for (const auto& f : d->selectedFiles()) paths.push_back(f.toStdString());
      done(paths);
    });
    d->open();
  }

  void save(Window* parent, const FileDialogOptions& o, std::function<void(std::optional<std::string>)> done) override {
    auto* d = new QFileDialog(widget_of(parent), qs(o.title), dialog_start(o.default_path), filter_text(o.filters));
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setAcceptMode(QFileDialog::AcceptSave);
    QObject::connect(d, &QFileDialog::finished, d, [d, done](int result) {
      auto files = d->selectedFiles();
      if (result != QDialog::Accepted || files.isEmpty()) return done(std::nullopt);
      done(files.first().toStdString());
    });
    d->open();
  }

  void message(Window* parent, const MessageOptions& o, std::function<void(bool)> done) override {
    auto icon = o.kind == "error" ? QMessageBox::Critical : o.kind == "warning" ? QMessageBox::Warning
                                                                                : QMessageBox::Information;
    auto* box = new QMessageBox(icon, qs(o.title), qs(o.message), QMessageBox::NoButton, widget_of(parent));
    box->setAttribute(Qt::WA_DeleteOnClose);
    auto* ok = box->addButton(o.ok_label.empty() ? QStringLiteral("确定") : qs(o.ok_label), QMessageBox::AcceptRole);
    if (!o.cancel_label.empty()) box->addButton(qs(o.cancel_label), QMessageBox::RejectRole);
    QObject::connect(box, &QMessageBox::finished, box, [box, ok, done](int) { done(box->clickedButton() == ok); });
    box->open();
  }
};

std::expected<std::vector<DialogFilter>, std::string> read_filters(const nlohmann::json& o, std::string_view cmd) {
  std::vector<DialogFilter> out;
  auto* f = args::find(o, "filters");
  if (!f) return out;
  auto bad = [&] { return std::unexpected(args::invalid(cmd, "filters", "expected [{name, extensions: [text]}]")); };
  if (!f->is_array()) return bad();
  for (const auto& item : *f) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("extensions") ||
        !item["extensions"].is_array())
      return bad();
    DialogFilter filter{item["name"].get<std::string>(), {}};
    for (const auto& e : item["extensions"]) {
      if (!e.is_string()) return bad();
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

}  // namespace

std::unique_ptr<DialogBackend> make_qt_dialog_backend() { return std::make_unique<QtDialogs>(); }

void ScriptedDialogs::open(Window*, const FileDialogOptions& options, std::function<void(Paths)> done) {
  asked.push_back(options);
  Paths answer;
  if (!open_answers.empty()) {
    answer = open_answers.front();
    open_answers.pop_front();
  }
  done(answer);
}

void ScriptedDialogs::save(Window*, const FileDialogOptions& options,
                           std::function<void(std::optional<std::string>)> done) {
  asked.push_back(options);
  std::optional<std::string> answer;
  if (!save_answers.empty()) {
    answer = save_answers.front();
    save_answers.pop_front();
  }
  done(answer);
}

void ScriptedDialogs::message(Window*, const MessageOptions& options, std::function<void(bool)> done) {
  messages.push_back(options);
  bool answer = false;
  if (!message_answers.empty()) {
    answer = message_answers.front();
    message_answers.pop_front();
  }
  done(answer);
}

std::expected<void, std::string> DialogPlugin::setup(App& app) {
  app_ = &app;
  if (!backend_) backend_ = make_qt_dialog_backend();
  return {};
}

bool DialogPlugin::handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) {
  if (cmd != "open" && cmd != "save" && cmd != "message") return false;
  const auto& a = request.args;
  Window* parent = app_ ? app_->window(request.window_label) : nullptr;
  auto fail = [&](const std::string& e) { responder.reject(e); return true; };

  if (cmd == "message") {
    MessageOptions m;
    auto message = args::text(a, cmd, "message");
    if (!message) return fail(message.error());
    m.message = *message;
    for (auto [key, field] : {std::pair{"title", &m.title}, std::pair{"kind", &m.kind},
                              std::pair{"okLabel", &m.ok_label}, std::pair{"cancelLabel", &m.cancel_label}}) {
      auto v = args::opt_text(a, cmd, key);
      if (!v) return fail(v.error());
      if (*v) *field = **v;
    }
    if (m.kind != "info" && m.kind != "warning" && m.kind != "error")
      return fail(args::invalid(cmd, "kind", "expected info, warning or error"));
    backend_->message(parent, m, [responder](bool confirmed) { responder.resolve(confirmed); });
    return true;
  }

  const auto& o = args::object_or_empty(a, "options");
  FileDialogOptions f;
  auto title = args::opt_text(o, cmd, "title");
  auto path = args::opt_text(o, cmd, "defaultPath");
  auto multiple = args::flag(o, cmd, "multiple", false);
  auto directory = args::flag(o, cmd, "directory", false);
  auto filters = read_filters(o, cmd);
  if (!title) return fail(title.error());
  if (!path) return fail(path.error());
  if (!multiple) return fail(multiple.error());
  if (!directory) return fail(directory.error());
  if (!filters) return fail(filters.error());
  f.title = title->value_or("");
  f.default_path = path->value_or("");
  f.multiple = *multiple;
  f.directory = *directory;
  f.filters = std::move(*filters);

  if (cmd == "save") {
    backend_->save(parent, f, [responder](std::optional<std::string> p) {
      responder.resolve(p ? nlohmann::json(*p) : nlohmann::json(nullptr));
    });
    return true;
  }
  backend_->open(parent, f, [responder, multiple = f.multiple](DialogBackend::Paths paths) {
    if (!paths || paths->empty()) return responder.resolve(nullptr);
    if (multiple) return responder.resolve(*paths);
    responder.resolve(paths->front());
  });
  return true;
}

}  // namespace shell::plugins

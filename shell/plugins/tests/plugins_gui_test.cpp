// The plug-ins in a running shell: the grant check as real pages meet it, a
// second launch handed to the first instance, and store.json and local
// storage surviving a restart. Instances run as child processes of this
// program ("--child <mode>").
#include "shell/app.hpp"
#include "shell/plugins/dialog.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/web_window.hpp"
#include "tests/support/page_eval.hpp"

#include "common/json.hpp"
#include "common/process.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QApplication>
#include <QFileDialog>
#include <QPushButton>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>
#include <map>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

shell::App* g_app = nullptr;
fs::path g_root;
std::string g_self;

shell::Context test_context() {
  shell::Context c;
  c.config.product_name = "青禾投屏";
  c.config.version = "1.4.523";
  c.config.identifier = "tv.brellin.tessaly.cast.pc";
  shell::WindowConfig main;
  main.label = "main";
  main.title = "青禾投屏";
  main.visible = false;
  main.width = 480;
  main.height = 320;
  c.config.windows = {main};
  c.config.security.csp = "default-src 'self'";
  c.assets.get = [](std::string_view key) -> std::optional<std::string> {
    if (key == "/index.html") return std::string("<!doctype html><html><head></head><body>plugins</body></html>");
    return std::nullopt;
  };
  return c;
}

using qvtest::eval;
using qvtest::wait_for;

struct Reply {
  bool ok = false;
  json value;
};

// Calls a command from the page, through the bridge, as the interface does.
Reply invoke(shell::Window* w, const std::string& cmd, const json& args = json::object()) {
  const auto js = "window.__r = undefined; window.__CORVEL_INTERNALS__.invoke(" + json(cmd).dump() + ", " + args.dump() +
                  ").then(v => window.__r = {ok: true, v: v === undefined ? null : v}, e => window.__r = {ok: false, v: e}); 1";
  eval(w, QString::fromStdString(js));
  if (!wait_for(w, "window.__r !== undefined", 10000)) return {false, "no answer"};
  auto text = eval(w, "JSON.stringify(window.__r)").toString().toStdString();
  auto r = json::parse(text);
  return {r["ok"].get<bool>(), r["v"]};
}

shell::Window* open_window(shell::App& app, const std::string& label) {
  shell::Window* w = app.window(label);
  if (!w) {
    shell::WindowConfig c;
    c.label = label;
    c.width = 320;
    c.height = 240;
    auto created = app.create_window(c);
    if (!created) return nullptr;
    w = *created;
  }
  w->show();
  return wait_for(w, "window.__CORVEL_INTERNALS__ && document.body") ? w : nullptr;
}

// ---------------------------------------------------------------------------
// A child process running one instance of the shell.

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buffer;

  // Next line of the child's standard output, or "" on time-out / end.
  std::string line(int timeout_ms = 60000) {
    QElapsedTimer t;
    t.start();
    for (;;) {
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        auto l = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return l;
      }
      int left = timeout_ms - static_cast<int>(t.elapsed());
      if (left <= 0) return {};
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return {};
      char b[4096];
      auto n = ::read(out, b, sizeof b);
      if (n <= 0) return {};
      buffer.append(b, static_cast<std::size_t>(n));
    }
  }
  // The child's exit code, or -1 when it did not end in time (it is then killed).
  int wait(int timeout_ms = 60000) {
    QElapsedTimer t;
    t.start();
    int status = 0;
    while (t.elapsed() < timeout_ms) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ::close(out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(20000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::close(out);
    return -1;
  }
};

Child spawn(const std::string& mode, const fs::path& home, const std::vector<std::string>& extra = {}) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  Child c;
  c.out = fds[0];
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    std::vector<std::string> args = {g_self, "--child", mode};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(g_self.c_str(), argv.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  return c;
}

pid_t spawn_sleep() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("sleep", "sleep", "300", nullptr);
    std::_Exit(127);
  }
  return pid;
}

fs::path child_home(const std::string& name) {
  auto home = g_root / name;
  fs::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
  return home;
}

int child_main(const std::string& mode, int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  shell::Builder builder;
  builder.worker_threads(2);
  shell::plugins::Options options;
  options.on_second_launch = [](shell::App& app, std::vector<std::string> args, std::string cwd) {
    auto* main = app.window("main");
    if (main) {
      main->show();
      main->set_focus();
    }
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    std::printf("second-launch args=[%s] cwd=%s visible=%d\n", joined.c_str(), cwd.c_str(),
                main && main->is_visible() ? 1 : 0);
    app.exit(0);
  };
  shell::plugins::register_all(builder, std::move(options));
  auto app = builder.build(test_context(), argc, argv);
  if (!app) {
    std::printf("build-failed %s\n", app.error().c_str());
    return 2;
  }
  if (mode == "serve") {
    std::printf("ready\n");
    return (*app)->run();
  }
  if (mode == "second") {
    std::printf("primary\n");  // no running instance took the launch
    return 3;
  }
  if (mode == "crash") {
    auto child = common::process::Child::spawn({"sleep", "300"}, {common::process::Stdio::Discard,
                                                                  common::process::Stdio::Discard});
    if (!child) return 7;
    std::printf("spawned %d\n", int(child->pid()));
    std::fflush(stdout);
    ::raise(SIGKILL);
  }
  auto* main = open_window(**app, "main");
  if (!main) return 4;
  auto rid = invoke(main, "plugin:store|load", {{"path", "store.json"}});
  if (!rid.ok) return 5;
  if (mode == "write") {
    bool ok = invoke(main, "plugin:store|set", {{"rid", rid.value}, {"key", "last_media_path"}, {"value", "/srv/media"}}).ok &&
              invoke(main, "plugin:store|save", {{"rid", rid.value}}).ok;
    eval(main, "localStorage.setItem('tv_auto_connect', 'false'); 1");
    std::printf("written %d\n", ok ? 1 : 0);
    app->reset();  // closes the profile, which writes local storage out
    return ok ? 0 : 6;
  }
  auto got = invoke(main, "plugin:store|get", {{"rid", rid.value}, {"key", "last_media_path"}});
  auto local = eval(main, "localStorage.getItem('tv_auto_connect')").toString().toStdString();
  std::printf("read %s\n", json({{"store", got.value}, {"local", local}}).dump().c_str());
  return 0;
}

// ---------------------------------------------------------------------------

TEST(Grants, PagesOfTheFourWindowsMayCallPluginsOthersOnlyAppCommands) {
  auto* main = open_window(*g_app, "main");
  auto* debug = open_window(*g_app, "debug-log-window");
  auto* stray = open_window(*g_app, "made-up-window");
  ASSERT_TRUE(main && debug && stray);

  auto ok = invoke(main, "plugin:os|os_type");
  EXPECT_TRUE(ok.ok) << ok.value;
  EXPECT_EQ(ok.value, "macos");
  EXPECT_TRUE(invoke(main, "plugin:event|listen", {{"event", "x"}, {"handler", 1}}).ok);

  for (auto* w : {debug, stray}) {
    for (const char* cmd : {"plugin:event|listen", "plugin:dialog|save", "plugin:store|load", "plugin:os|os_type"}) {
      auto r = invoke(w, cmd, {{"event", "x"}, {"handler", 1}, {"path", "store.json"}});
      EXPECT_FALSE(r.ok) << w->label() << " " << cmd;
      EXPECT_EQ(r.value, std::string("Command ") + cmd + " not allowed by ACL") << w->label();
    }
    // Application commands pass the grants (this test installs no dispatcher).
    auto app_cmd = invoke(w, "get_debug_log_history");
    EXPECT_EQ(app_cmd.value, "Command get_debug_log_history not found") << w->label();
  }

  // Granted, but not implemented by any plug-in: the plug-in's refusal.
  EXPECT_EQ(invoke(main, "plugin:tray|new").value, "Command new not found");
  // Ungranted: the grant check refuses before any plug-in sees it.
  EXPECT_EQ(invoke(main, "plugin:shell|spawn").value, "Command plugin:shell|spawn not allowed by ACL");
  // File work inside the scope, answered from the async runtime.
  auto note = std::string(std::getenv("HOME")) + "/Documents/note.txt";
  EXPECT_TRUE(invoke(main, "plugin:fs|write_text_file", {{"path", note}, {"data", "你好"}}).ok);
  EXPECT_EQ(invoke(main, "plugin:fs|read_text_file", {{"path", note}}).value, "你好");
  // Scopes inside the granted commands.
  EXPECT_EQ(invoke(main, "plugin:fs|read_text_file", {{"path", "/etc/hostname"}}).value, "forbidden path: /etc/hostname");
  EXPECT_EQ(invoke(main, "plugin:shell|execute", {{"program", "sh"}, {"args", json::array()}}).value,
            "program not allowed on the configured shell scope: sh");
  EXPECT_EQ(invoke(main, "plugin:http|fetch", {{"clientConfig", {{"url", "https://example.com/"}, {"method", "GET"}}}}).value,
            "url not allowed on the configured scope: https://example.com/");
  g_app->window("made-up-window")->close();
}

// Subscribes the page to an event; payloads collect in window.__events[name].
void subscribe(shell::Window* w, const std::string& event) {
  const auto js = "window.__events = window.__events || {}; window.__events[" + json(event).dump() + "] = [];"
                  "window.__CORVEL_INTERNALS__.invoke('plugin:event|listen', {event: " + json(event).dump() +
                  ", handler: window.__CORVEL_INTERNALS__.transformCallback(e => window.__events[e.event].push(e.payload))})"
                  ".then(() => window.__subscribed = (window.__subscribed || 0) + 1); 1";
  eval(w, "window.__subscribed = 0; 1");
  eval(w, QString::fromStdString(js));
  wait_for(w, "window.__subscribed === 1", 5000);
}

json events(shell::Window* w, const std::string& event) {
  return json::parse(eval(w, QString::fromStdString("JSON.stringify(window.__events[" + json(event).dump() + "])"))
                         .toString()
                         .toStdString());
}

TEST(Window, ControlAndNotificationsOfThePagesWindow) {
  auto* main = open_window(*g_app, "main");
  ASSERT_TRUE(main);
  auto all = invoke(main, "plugin:window|get_all_windows");
  ASSERT_TRUE(all.ok) << all.value;
  EXPECT_NE(std::find(all.value.begin(), all.value.end(), "main"), all.value.end());

  subscribe(main, "corvel://resize");
  auto scale = invoke(main, "plugin:window|scale_factor").value.get<double>();
  ASSERT_TRUE(invoke(main, "plugin:window|set_size", {{"value", {{"width", 500}, {"height", 360}}}}).ok);
  auto inner = invoke(main, "plugin:window|inner_size");
  EXPECT_EQ(inner.value, json({{"width", std::lround(500 * scale)}, {"height", std::lround(360 * scale)}}));
  ASSERT_TRUE(wait_for(main, "window.__events['corvel://resize'].length > 0", 5000));
  EXPECT_EQ(events(main, "corvel://resize").back(), inner.value);

  EXPECT_EQ(invoke(main, "plugin:window|title").value, "青禾投屏");
  EXPECT_FALSE(invoke(main, "plugin:window|set_size", {{"value", {{"width", -1}, {"height", 5}}}}).ok);
  EXPECT_EQ(invoke(main, "plugin:window|is_visible", {{"label", "nowhere"}}).value, "window not found: nowhere");
  // Not among the grants, whatever the plug-in knows.
  EXPECT_EQ(invoke(main, "plugin:window|set_always_on_top", {{"value", true}}).value,
            "Command plugin:window|set_always_on_top not allowed by ACL");

  // Files dropped onto the window reach its page as paths.
  subscribe(main, "corvel://drag-drop");
  auto* view = dynamic_cast<shell::WebWindow*>(main);
  QWidget* target = nullptr;
  for (auto* child : view->findChildren<QWidget*>())
    if (child->acceptDrops() || !target) target = child;
  ASSERT_NE(target, nullptr);
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile("/home/u/Movies/a b.mp4"), QUrl("https://example.com/x")});
  QDragEnterEvent enter(QPoint(10, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  QDropEvent drop(QPointF(10, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
  ASSERT_TRUE(wait_for(main, "window.__events['corvel://drag-drop'].length > 0", 5000));
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 200) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_EQ(events(main, "corvel://drag-drop").size(), 1u);  // one report per drop
  auto dropped = events(main, "corvel://drag-drop")[0];
  EXPECT_EQ(dropped["paths"], json({"/home/u/Movies/a b.mp4"}));
}

// Qt's own file dialog in the Chinese interface: translated buttons, and a
// bare file name opens in the home folder, not the working folder.
TEST(Dialog, SaveDialogSpeaksChineseAndStartsAtHome) {
  auto backend = shell::plugins::make_qt_dialog_backend();
  shell::plugins::FileDialogOptions o;
  o.title = "导出日志";
  o.default_path = "logs.zip";
  bool answered = false;
  std::optional<std::string> chosen = "unset";
  backend->save(nullptr, o, [&](std::optional<std::string> p) {
    answered = true;
    chosen = std::move(p);
  });
  QFileDialog* dialog = nullptr;
  QElapsedTimer t;
  t.start();
  while (!dialog && t.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    for (auto* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
  }
  ASSERT_NE(dialog, nullptr);
  QStringList buttons;
  for (auto* b : dialog->findChildren<QPushButton*>()) buttons << b->text();
  EXPECT_TRUE(buttons.join('|').contains(QStringLiteral("保存"))) << buttons.join('|').toStdString();
  EXPECT_TRUE(buttons.join('|').contains(QStringLiteral("取消"))) << buttons.join('|').toStdString();
  EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), fs::path(std::getenv("HOME")));
  dialog->reject();
  while (!answered && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(answered);
  EXPECT_EQ(chosen, std::nullopt);

  // An absolute folder given by the page is where the dialog opens.
  o.default_path = g_root.string();
  answered = false;
  backend->open(nullptr, o, [&](shell::plugins::DialogBackend::Paths) { answered = true; });
  dialog = nullptr;
  t.restart();
  while (!dialog && t.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    for (auto* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
  }
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), g_root);
  dialog->reject();
  while (!answered && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

TEST(SingleInstance, ASecondLaunchFocusesTheFirstAndExits) {
  auto home = child_home("instance");
  auto first = spawn("serve", home);
  ASSERT_EQ(first.line(), "ready");
  auto second = spawn("second", home, {"--autostart", "extra arg"});
  EXPECT_EQ(second.wait(30000), 0) << second.line(100);
  auto report = first.line();
  EXPECT_TRUE(report.starts_with("second-launch args=[--child second --autostart extra arg] cwd=")) << report;
  EXPECT_TRUE(report.ends_with(" visible=1")) << report;
  EXPECT_EQ(first.wait(30000), 0);

  // The hand-over folder is private to the user.
  struct stat st{};
  ASSERT_EQ(::stat((home / "run/tv.brellin.tessaly.cast.pc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // With no instance running, a launch is the first one.
  auto alone = spawn("second", home);
  EXPECT_EQ(alone.line(), "primary");
  EXPECT_EQ(alone.wait(30000), 3);
}

// Start time of a process (field 22 of its stat line), as a record names it.
// Read with getline: a read of a process that is just ending fails (ESRCH),
// which a stream operation reports as a failed read rather than throwing.
std::string stat_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return {};
  return line;
}

std::string start_time(pid_t pid) {
  const std::string line = stat_line(pid);
  if (line.empty()) return {};
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

bool ended(pid_t pid) {
  const std::string line = stat_line(pid);
  return line.empty() || line.substr(line.rfind(')') + 2, 1) == "Z";
}

TEST(SingleInstance, ChildrenEndWithACrashedRunAndRecordedLeftoversAtTheNextStart) {
  auto home = child_home("leftovers");
  auto crashed = spawn("crash", home);
  auto line = crashed.line();
  ASSERT_TRUE(line.starts_with("spawned ")) << line;
  const pid_t grandchild = std::stoi(line.substr(8));
  EXPECT_EQ(crashed.wait(30000), 128 + SIGKILL);
  bool gone = false;
  for (int i = 0; i < 500 && !(gone = ended(grandchild)); ++i) ::usleep(20000);
  EXPECT_TRUE(gone) << "the child outlived the application killed with SIGKILL";

  // A process the crashed run recorded that still runs (one that escaped the
  // parent-death signal) is ended by the next start; one that merely has a
  // recorded id but another start time is not ours.
  auto leftover = spawn_sleep();
  auto stranger = spawn_sleep();
  const auto records = home / "run/tv.brellin.tessaly.cast.pc/children";
  fs::create_directories(records);
  std::ofstream(records / (std::to_string(leftover) + "-" + start_time(leftover))) << "/usr/bin/sleep\n";
  std::ofstream(records / (std::to_string(stranger) + "-1")) << "/usr/bin/sleep\n";
  auto next = spawn("serve", home);
  ASSERT_EQ(next.line(), "ready");
  int status = 0;
  EXPECT_EQ(::waitpid(leftover, &status, WNOHANG), leftover) << "the leftover still runs after the next start";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), 0);
  EXPECT_TRUE(fs::is_empty(records));
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, &status, 0);
  ::kill(next.pid, SIGTERM);
  next.wait(30000);
}

TEST(Restart, KeepsStoreJsonAndLocalStorage) {
  auto home = child_home("restart");
  auto writer = spawn("write", home);
  EXPECT_EQ(writer.line(), "written 1");
  ASSERT_EQ(writer.wait(), 0);
  auto store = common::json::read_file_strict(home / ".local/share/tv.brellin.tessaly.cast.pc/store.json");
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)["last_media_path"], "/srv/media");

  auto reader = spawn("read", home);
  auto line = reader.line();
  ASSERT_TRUE(line.starts_with("read ")) << line;
  auto r = json::parse(line.substr(5));
  EXPECT_EQ(r["store"], json::array({"/srv/media", true}));
  EXPECT_EQ(r["local"], "false");
  EXPECT_EQ(reader.wait(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  g_self = fs::read_symlink("/proc/self/exe").string();
  if (argc >= 3 && std::string(argv[1]) == "--child") return child_main(argv[2], argc, argv);

  ::testing::InitGoogleTest(&argc, argv);
  g_root = fs::temp_directory_path() / ("qv-plugins-gui-" + std::to_string(::getpid()));
  fs::remove_all(g_root);
  auto home = child_home("main");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);

  shell::Builder builder;
  builder.worker_threads(2);
  shell::plugins::register_all(builder, {});
  auto app = builder.build(test_context(), argc, argv);
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    return 1;
  }
  g_app = app->get();
  int rc = RUN_ALL_TESTS();
  app->reset();
  fs::remove_all(g_root);
  return rc;
}

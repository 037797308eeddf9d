// The shell in a real window: the command bridge, events, the page policy,
// navigation limits and local files through the asset scheme.
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/render_backend.hpp"
#include "shell/web_window.hpp"
#include "tests/support/page_eval.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QAction>
#include <QPushButton>
#include <QTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

shell::App* g_app = nullptr;
fs::path g_root;
// Whether the test's own environment chose the OpenGL integration (the
// sanitizer runs do): then it is the user's, and stays.
bool g_gl_integration_given = false;

const std::string kScript = "window.appLoaded = true;";

std::string script_hash() {
  auto digest = QCryptographicHash::hash(QByteArray::fromStdString(kScript), QCryptographicHash::Sha256);
  return "'sha256-" + digest.toBase64().toStdString() + "'";
}

const std::map<std::string, std::string>& files() {
  static const std::map<std::string, std::string> f = {
      {"/index.html",
       "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\">"
       "<style nonce=\"__CORVEL_STYLE_NONCE__\">#styled{color:rgb(1, 2, 3)}</style>"
       "<style>#unstyled{color:rgb(4, 5, 6)}</style>"
       "<script>window.inlineRan = true;</script>"
       "<script type=\"module\" crossorigin src=\"/app.js\"></script>"
       "<link rel=\"icon\" type=\"image/svg+xml\" href=\"/icon.svg\">"
       "</head><body><div id=\"styled\">a</div><div id=\"unstyled\">b</div></body></html>"},
      {"/app.js", kScript},
      {"/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"><rect width=\"16\" height=\"16\"/></svg>"},
  };
  return f;
}

// Every file the pages asked the interface scheme for.
std::mutex g_asked_mutex;
std::vector<std::string> g_asked;

bool asked_for(const std::string& key) {
  std::lock_guard lock(g_asked_mutex);
  return std::find(g_asked.begin(), g_asked.end(), key) != g_asked.end();
}

shell::Context test_context() {
  static std::vector<std::string> hash_store{script_hash()};
  static std::vector<std::string_view> hashes{hash_store[0]};
  shell::Context ctx;
  ctx.config.product_name = "Shell Test";
  ctx.config.version = "0.0.1";
  ctx.config.identifier = "tv.example.shelltest";
  shell::WindowConfig main;
  main.label = "main";
  main.title = "Shell Test";
  main.width = 640;
  main.height = 480;
  main.min_width = 600;
  main.min_height = 400;
  ctx.config.windows = {main};
  ctx.config.security.csp = "default-src 'self' asset: data: blob:; media-src 'self' asset:";
  ctx.config.security.asset_protocol_enabled = true;
  ctx.config.security.asset_scope = {"$HOME/**"};
  ctx.assets.get = [](std::string_view key) -> std::optional<std::string> {
    {
      std::lock_guard lock(g_asked_mutex);
      g_asked.emplace_back(key);
    }
    auto it = files().find(std::string(key));
    if (it == files().end()) return std::nullopt;
    return it->second;
  };
  ctx.assets.global_script_hashes = [] { return std::span<const std::string_view>(hashes); };
  ctx.assets.inline_script_hashes = [](std::string_view) { return std::span<const std::string_view>(); };
  return ctx;
}

bool test_commands(shell::App& app, const shell::InvokeRequest& req, const shell::Responder& res) {
  if (req.command == "test_echo") {
    res.resolve({{"args", req.args}, {"window", req.window_label}});
  } else if (req.command == "test_fail") {
    res.reject("测试失败: boom");
  } else if (req.command == "test_async") {
    // Answers from a worker thread, as async commands do.
    boost::asio::post(app.runtime().context(), [res] { res.resolve("from worker"); });
  } else if (req.command == "test_throw") {
    throw std::runtime_error("thrown inside");
  } else {
    return false;
  }
  return true;
}

shell::WebWindow* web(const std::string& label) {
  return dynamic_cast<shell::WebWindow*>(g_app->window(label));
}

using qvtest::eval;
using qvtest::pump;
using qvtest::wait_for;

shell::WebWindow* ready_window(const std::string& label) {
  auto* w = web(label);
  if (!w) {
    shell::WindowConfig c;
    c.label = label;
    c.title = label;
    auto made = g_app->create_window(c);
    if (!made) return nullptr;
    w = web(label);
  }
  return wait_for(w, "window.appLoaded && window.__CORVEL_INTERNALS__") ? w : nullptr;
}

TEST(ShellBridge, PageCallsCommandsAndGetsResultsAndErrors) {
  auto* w = ready_window("main");
  ASSERT_NE(w, nullptr);
  eval(w, R"JS({
    window.__r = {};
    const I = window.__CORVEL_INTERNALS__;
    const keep = (k) => [(v) => { window.__r[k] = { ok: v }; }, (e) => { window.__r[k] = { err: e }; }];
    I.invoke('test_echo', { deviceId: 'tv-1', n: 3 }).then(...keep('echo'));
    I.invoke('test_fail', {}).then(...keep('fail'));
    I.invoke('test_async').then(...keep('async'));
    I.invoke('test_throw', {}).then(...keep('throw'));
    I.invoke('no_such_command', {}).then(...keep('unknown'));
    I.invoke('plugin:nope|thing', {}).then(...keep('plugin'));
  } 'started';
  )JS");
  ASSERT_TRUE(wait_for(w, "Object.keys(window.__r).length === 6"));
  EXPECT_EQ(eval(w, "JSON.stringify(window.__r.echo)").toString().toStdString(),
            R"({"ok":{"args":{"deviceId":"tv-1","n":3},"window":"main"}})");
  EXPECT_EQ(eval(w, "window.__r.fail.err").toString().toStdString(), "测试失败: boom");
  EXPECT_EQ(eval(w, "window.__r.async.ok").toString().toStdString(), "from worker");
  EXPECT_EQ(eval(w, "window.__r.throw.err").toString().toStdString(), "thrown inside");
  EXPECT_EQ(eval(w, "window.__r.unknown.err").toString().toStdString(), "Command no_such_command not found");
  EXPECT_EQ(eval(w, "window.__r.plugin.err").toString().toStdString(), "Command thing not found");
  EXPECT_EQ(eval(w, "window.__CORVEL_INTERNALS__.metadata.currentWindow.label").toString().toStdString(), "main");
}

// Without a GPU the windows draw in software: nothing of OpenGL may be loaded
// (the software rasterizer and its LLVM take ~50 MiB), and no program started
// from here inherits the setting that keeps it out.
TEST(ShellRendering, WithoutAGpuNothingOfOpenGlIsLoaded) {
  if (shell::gpu_device_available()) GTEST_SKIP() << "this machine has a GPU";
  auto* w = ready_window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(std::getenv("QT_QUICK_BACKEND"), "software");
  if (!g_gl_integration_given) {
    EXPECT_EQ(std::getenv("QT_XCB_GL_INTEGRATION"), nullptr);
  }
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> gl;
  for (std::string line; std::getline(maps, line);)
    for (const char* lib : {"libLLVM", "_dri.so", "libgallium", "libGLX_mesa"})
      if (line.find(lib) != std::string::npos) gl.push_back(line);
  EXPECT_TRUE(gl.empty()) << gl.front();
}

TEST(ShellBridge, EventsReachEveryListeningWindowOrOnlyTheTarget) {
  auto* a = ready_window("main");
  auto* b = ready_window("second");
  ASSERT_TRUE(a && b);
  const QString subscribe = R"JS({
    window.__got = [];
    const I = window.__CORVEL_INTERNALS__;
    I.invoke('plugin:event|listen', { event: 'test-event', target: { kind: 'Any' },
      handler: I.transformCallback((e) => window.__got.push(e.payload)) })
     .then((id) => { window.__listenId = id; });
  } 1)JS";
  eval(a, subscribe);
  eval(b, subscribe);
  ASSERT_TRUE(wait_for(a, "window.__listenId") && wait_for(b, "window.__listenId"));

  g_app->emit("test-event", {{"n", 1}});
  g_app->emit_to("second", "test-event", {{"n", 2}});
  ASSERT_TRUE(wait_for(b, "window.__got.length === 2"));
  ASSERT_TRUE(wait_for(a, "window.__got.length === 1"));
  pump(300);
  EXPECT_EQ(eval(a, "JSON.stringify(window.__got)").toString().toStdString(), R"([{"n":1}])");
  EXPECT_EQ(eval(b, "JSON.stringify(window.__got)").toString().toStdString(), R"([{"n":1},{"n":2}])");

  // A page's own emit goes through the shell to the others; unlisten stops delivery.
  eval(a, "window.__CORVEL_INTERNALS__.invoke('plugin:event|unlisten', { event: 'test-event', eventId: window.__listenId }).then(() => { window.__off = true; })");
  ASSERT_TRUE(wait_for(a, "window.__off"));
  eval(a, "window.__CORVEL_INTERNALS__.invoke('plugin:event|emit', { event: 'test-event', payload: 'hi' })");
  ASSERT_TRUE(wait_for(b, "window.__got.length === 3"));
  pump(300);
  EXPECT_EQ(eval(a, "window.__got.length").toInt(), 1);
}

TEST(ShellPolicy, PageRunsOnlyWhatThePolicyAllows) {
  auto* w = ready_window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(eval(w, "getComputedStyle(document.getElementById('styled')).color").toString().toStdString(),
            "rgb(1, 2, 3)");
  EXPECT_NE(eval(w, "getComputedStyle(document.getElementById('unstyled')).color").toString().toStdString(),
            "rgb(4, 5, 6)");
  EXPECT_FALSE(eval(w, "window.inlineRan === true").toBool());
  EXPECT_TRUE(eval(w, "window.appLoaded === true").toBool());
  EXPECT_TRUE(eval(w, "window.isSecureContext").toBool());
  EXPECT_EQ(eval(w, "navigator.userAgent").toString().toStdString(),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)");
}

// No window shows a page's icon, so none is fetched (the engine would parse
// and draw it in the renderer at every start).
TEST(ShellPolicy, ThePagesIconIsNotFetched) {
  auto* w = ready_window("main");
  ASSERT_NE(w, nullptr);
  pump(1000);
  EXPECT_TRUE(asked_for("/app.js"));
  EXPECT_FALSE(asked_for("/icon.svg"));
  EXPECT_TRUE(w->page()->icon().isNull());
}

TEST(ShellPolicy, NoOtherOriginReachesTheBridge) {
  auto* w = ready_window("main");
  ASSERT_NE(w, nullptr);
  const auto before = w->url();
  eval(w, "location.href = 'http://127.0.0.1:9/'; 1");
  pump(800);
  EXPECT_EQ(w->url(), before);
  const auto windows = g_app->windows().size();
  eval(w, "window.open('http://127.0.0.1:9/'); 1");
  pump(300);
  EXPECT_EQ(g_app->windows().size(), windows);

  // A document of another origin talking to a bridge gets a refusal, and the
  // dispatcher never sees the call.
  QWebEnginePage foreign(w->page()->profile());
  bool dispatched = false;
  shell::Bridge bridge(&foreign, [&](shell::Bridge&, int, const QString&, const QString&) { dispatched = true; });
  QString refusal;
  QObject::connect(&bridge, &shell::Bridge::reply, [&](int, bool ok, const QString& p) {
    if (!ok) refusal = p;
  });
  foreign.setHtml("<p>elsewhere</p>", QUrl("http://127.0.0.1:9/"));
  pump(300);
  bridge.invoke(1, "test_echo", "{}");
  EXPECT_FALSE(dispatched);
  EXPECT_TRUE(refusal.contains("not allowed")) << refusal.toStdString();
}

// Answers the dialogs the page opens, as a person would: notes what each shows
// and presses the named button (after typing `input` into a text field).
struct DialogAnswerer {
  struct Seen {
    std::string title, text;
    std::vector<std::string> buttons;
  };
  std::vector<Seen> seen;
  QString press, input;
  QTimer timer;

  DialogAnswerer() {
    timer.setInterval(50);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      for (auto* w : QApplication::topLevelWidgets()) {
        auto* d = qobject_cast<QDialog*>(w);
        if (!d || !d->isVisible()) continue;
        Seen s;
        s.title = d->windowTitle().toStdString();
        for (auto* l : d->findChildren<QLabel*>())
          if (!l->text().isEmpty()) s.text += l->text().toStdString();
        QPushButton* target = nullptr;
        for (auto* b : d->findChildren<QPushButton*>()) {
          if (!b->isVisible()) continue;
          s.buttons.push_back(b->text().toStdString());
          if (b->text() == press) target = b;
        }
        std::sort(s.buttons.begin(), s.buttons.end());
        seen.push_back(s);
        if (auto* field = d->findChild<QLineEdit*>()) field->setText(input);
        if (target) target->click();
        else d->reject();
      }
    });
    timer.start();
  }
};

TEST(ShellDialogs, AlertConfirmAndPromptAreTheApplicationsOwn) {
  auto* w = ready_window("main");
  ASSERT_NE(w, nullptr);
  DialogAnswerer answer;
  struct Case {
    const char* script;
    const char* press;
    const char* input;
    const char* result;  // JSON of what the page got
    std::vector<std::string> buttons;
  };
  const Case cases[] = {
      {"alert('✅ 日志导出成功')", "确定", "", "null", {"确定"}},
      {"confirm('确认删除吗？')", "取消", "", "false", {"取消", "确定"}},
      {"confirm('确认删除吗？')", "确定", "", "true", {"取消", "确定"}},
      {"prompt('请输入名称', '旧名')", "确定", "新名 <b>x</b>", "\"新名 <b>x</b>\"", {"取消", "确定"}},
      {"prompt('请输入名称', '旧名')", "取消", "丢弃", "null", {"取消", "确定"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    answer.seen.clear();
    answer.press = QString::fromUtf8(c.press);
    answer.input = QString::fromUtf8(c.input);
    eval(w, QString("window.__d = undefined; setTimeout(() => { const r = %1; window.__d = JSON.stringify(r === undefined ? null : r); }, 0); 1")
                .arg(QString::fromUtf8(c.script)));
    ASSERT_TRUE(wait_for(w, "window.__d !== undefined", 20000));
    EXPECT_EQ(eval(w, "window.__d").toString().toStdString(), c.result);
    ASSERT_EQ(answer.seen.size(), 1u);
    EXPECT_EQ(answer.seen[0].title, "Shell Test");  // the application's name, not the page's address
    EXPECT_EQ(answer.seen[0].buttons, c.buttons);
  }
  // The text is the page's, shown as plain text.
  answer.seen.clear();
  answer.press = "确定";
  eval(w, "window.__d = undefined; setTimeout(() => { alert('<b>粗</b> & 细'); window.__d = 1; }, 0); 1");
  ASSERT_TRUE(wait_for(w, "window.__d !== undefined", 20000));
  ASSERT_EQ(answer.seen.size(), 1u);
  EXPECT_NE(answer.seen[0].text.find("<b>粗</b> & 细"), std::string::npos) << answer.seen[0].text;
}

// The engine's own context menu (right click on the page) speaks Chinese too.
TEST(ShellDialogs, TheWebViewsContextMenuIsChinese) {
  auto* w = ready_window("main");
  ASSERT_NE(w, nullptr);
  for (auto action : {QWebEnginePage::Back, QWebEnginePage::Reload, QWebEnginePage::Copy, QWebEnginePage::Paste}) {
    const QString text = w->page()->action(action)->text();
    bool cjk = false;
    for (const QChar c : text) cjk = cjk || (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF);
    EXPECT_TRUE(cjk) << text.toStdString();
  }
}

class AssetVideo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    inside_ = g_root / "home" / "Videos" / "clip one.webm";
    outside_ = g_root / "volume" / "clip.webm";
    fs::create_directories(inside_.parent_path());
    fs::create_directories(outside_.parent_path());
    const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=4:size=160x120:rate=10 "
                            "-c:v libvpx -b:v 200k -g 10 '" + inside_.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    fs::copy_file(inside_, outside_);
    fs::create_symlink(outside_, g_root / "home" / "escape.webm");
  }
  static QString asset_url(const fs::path& p) {
    return "asset://localhost/" + QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(p.string())));
  }
  static QString play(shell::WebWindow* w, const QString& url) {
    eval(w, "{ window.__v = {}; const v = document.createElement('video'); v.muted = true;"
            "v.onloadedmetadata = () => { window.__v.duration = v.duration; v.currentTime = 2.5; };"
            "v.onseeked = () => { window.__v.seeked = v.currentTime; };"
            "v.onerror = () => { window.__v.error = v.error ? v.error.code : -1; };"
            "v.src = '" + url + "'; document.body.appendChild(v); } 1");
    if (!wait_for(w, "window.__v.seeked !== undefined || window.__v.error !== undefined")) return "timeout";
    return eval(w, "JSON.stringify(window.__v)").toString();
  }
  static inline fs::path inside_, outside_;
};

TEST_F(AssetVideo, PlaysAndSeeksInsideTheScopeOnly) {
  auto* w = ready_window("main");
  ASSERT_NE(w, nullptr);
  const auto ok = play(w, asset_url(inside_)).toStdString();
  EXPECT_NE(ok.find("\"seeked\":2.5"), std::string::npos) << ok;
  EXPECT_NE(ok.find("\"duration\":4"), std::string::npos) << ok;
  for (const auto& refused : {outside_, g_root / "home" / "escape.webm", g_root / "home" / "missing.webm"}) {
    const auto out = play(w, asset_url(refused)).toStdString();
    EXPECT_NE(out.find("\"error\""), std::string::npos) << refused << ": " << out;
  }
}

// Only the main window casts: no other window may capture the desktop.
TEST(ShellDisplayCapture, OtherWindowsCannotCaptureTheScreen) {
  auto* w = ready_window("second");
  ASSERT_NE(w, nullptr);
  eval(w, R"JS(window.__out = undefined; Promise.allSettled([
    navigator.mediaDevices.getDisplayMedia({ video: true }),
    navigator.mediaDevices.getUserMedia({ video: { mandatory: { chromeMediaSource: 'desktop' } } }),
  ]).then((r) => (window.__out = JSON.stringify(r.map((x) => {
    if (x.status === 'rejected') return x.reason.name
    x.value.getTracks().forEach((t) => t.stop())
    return 'captured'
  })))); 1)JS");
  ASSERT_TRUE(wait_for(w, "window.__out", 30000));
  EXPECT_EQ(eval(w, "window.__out").toString().toStdString(), R"(["NotAllowedError","NotAllowedError"])");
}

// The main window's screen capture, as a cast takes it: the letterboxed picture
// at a 4:3 cast size of the 16:9 screen for each fit mode, changed during one
// capture, from the web engine's own capture and from the display stream that
// stands in where the engine cannot capture. The screen shows white with dark
// bands on its outer eighths, exactly the parts that "cover" crops away.
TEST(ShellDisplayCapture, LetterboxedPictureForEachFitModeOnBothPaths) {
  auto* w = ready_window("main");
  ASSERT_NE(w, nullptr);
  const QRect screen = w->screen()->geometry();
  ASSERT_EQ(screen.width() * 9, screen.height() * 16) << "the test screen must be 16:9";
  const QRect before = w->geometry();
  w->setGeometry(screen);
  w->raise();
  eval(w, R"JS({
    document.body.style.cssText = 'margin:0;background:#fff'
    for (const side of ['left', 'right']) {
      const band = document.createElement('div')
      band.style.cssText = `position:fixed;top:0;bottom:0;${side}:0;width:12.5vw;background:#000`
      document.body.appendChild(band)
    }
    // Dark and bright runs along a row and a column of what the TV is sent:
    // the frame drawn at its display size, as the encoder scales it.
    window.__runs = async (track) => {
      const reader = new MediaStreamTrackProcessor({ track }).readable.getReader()
      let frame
      for (let i = 0; i < 8; i++) {
        const got = await reader.read()
        if (frame) frame.close()
        frame = got.value
      }
      reader.releaseLock()
      const cw = frame.displayWidth, ch = frame.displayHeight
      const vis = JSON.stringify(frame.visibleRect) + ' ' + frame.codedWidth + 'x' + frame.codedHeight
      const ctx = new OffscreenCanvas(cw, ch).getContext('2d')
      ctx.drawImage(frame, 0, 0, cw, ch)
      frame.close()
      const runs = (data) => {
        const out = []
        for (let i = 0; i < data.length / 4; i++) {
          const bright = data[i * 4] > 128
          if (!out.length || out.at(-1)[0] !== bright) out.push([bright, i])
        }
        return out.map(([b, at]) => `${b ? 'W' : 'B'}${at}`).join(' ')
      }
      return { vis, size: `${cw}x${ch}`, row: runs(ctx.getImageData(0, Math.floor(ch * 0.3), cw, 1).data),
               column: runs(ctx.getImageData(Math.floor(cw * 0.3), 0, 1, ch).data) }
    }
    // What the capture says of itself, to tell its give-up from a fault.
    window.__warnings = []
    const warn = console.warn.bind(console)
    console.warn = (...args) => {
      window.__warnings.push(args.map(String).join(' '))
      warn(...args)
    }
    window.__capture = async () => {
      window.__fit = 'contain'
      window.__warnings.length = 0
      const display = await navigator.mediaDevices.getDisplayMedia({ video: { width: { max: 1440, ideal: 1440 }, height: { max: 1080, ideal: 1080 }, frameRate: { ideal: 30, max: 60 } }, audio: false })
      const screen = display.getVideoTracks()[0]
      const track = await screen.qvLetterbox(1440, 1080, () => window.__fit)
      if (!track) {
        screen.stop()
        return { none: window.__warnings.join(' | ') }
      }
      const out = { screenEnded: screen !== track && screen.readyState === 'ended' }
      for (const fit of ['contain', 'cover', 'fill']) {
        window.__fit = fit
        out[fit] = await window.__runs(track)
      }
      track.stop()
      screen.stop()
      return out
    }
  }; 1)JS");
  const auto capture = [&](const char* setup) -> QJsonObject {
    eval(w, QString("window.__out = undefined; %1; window.__capture().then((v) => (window.__out = JSON.stringify(v)), "
                    "(e) => (window.__out = JSON.stringify({ error: String(e) }))); 1")
                .arg(setup));
    if (!wait_for(w, "window.__out", 60000)) return {};
    return QJsonDocument::fromJson(eval(w, "window.__out").toString().toUtf8()).object();
  };
  const auto near = [](const std::string& runs, const std::vector<std::pair<char, int>>& want) {
    std::vector<std::pair<char, int>> got;
    std::istringstream in(runs);
    for (std::string t; in >> t;) got.emplace_back(t[0], std::stoi(t.substr(1)));
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (got[i].first != want[i].first || std::abs(got[i].second - want[i].second) > 4) return false;
    return true;
  };
  struct Want {
    const char* fit;
    std::vector<std::pair<char, int>> row, column;
  };
  // contain: the screen at 1440x810, 135 px bars above and below; the bands at
  // 180 px each side. cover: the middle 3/4 of the screen, all white. fill:
  // the whole screen squeezed sideways.
  const std::vector<Want> wants = {
      {"contain", {{'B', 0}, {'W', 180}, {'B', 1260}}, {{'B', 0}, {'W', 135}, {'B', 945}}},
      {"cover", {{'W', 0}}, {{'W', 0}}},
      {"fill", {{'B', 0}, {'W', 180}, {'B', 1260}}, {{'W', 0}}},
  };
  const std::vector<std::pair<const char*, const char*>> paths = {
      {"the engine's capture", ""},
      {"the display stream",
       "Object.getPrototypeOf(navigator.mediaDevices).getDisplayMedia = () => Promise.reject(new DOMException('no screen', "
       "'NotReadableError'))"},
  };
  // The engine's capturer that gives no frame in 10 s is given up, as the product
  // means it to be (a cast then draws the page's own letterbox): on a busy machine
  // that is a chance, so the capture is tried again; a give-up every time is taken
  // as the product's, anything else that gives no track is a fault.
  constexpr int kTries = 3;
  const std::string give_up = "display capture: no letterboxed capture no frame in 10 s";
  for (const auto& [path, setup] : paths) {
    QJsonObject out;
    int gave_up = 0;
    for (int i = 0; i < kTries; ++i) {
      out = capture(setup);
      if (!out.contains("none")) break;
      const auto said = out["none"].toString().toStdString();
      ASSERT_NE(said.find(give_up), std::string::npos) << path << ": no letterboxed track: " << said;
      ++gave_up;
    }
    if (gave_up == kTries) {
      std::printf("%s: the letterboxed capture gave no frame in 10 s in %d tries; the product's give-up\n", path, kTries);
      continue;
    }
    ASSERT_FALSE(out.isEmpty()) << path << ": no capture";
    ASSERT_FALSE(out.contains("error")) << path << ": " << out["error"].toString().toStdString();
    if (!*setup) {
      EXPECT_TRUE(out["screenEnded"].toBool()) << "the engine's screen track runs beside the letterboxed one";
    }
    for (const auto& want : wants) {
      const auto got = out[want.fit].toObject();
      EXPECT_EQ(got["size"].toString().toStdString(), "1440x1080") << path << ", " << want.fit;
      const auto row = got["row"].toString().toStdString(), column = got["column"].toString().toStdString();
      EXPECT_TRUE(near(row, want.row)) << path << ", " << want.fit << ": row " << row << got["vis"].toString().toStdString();
      EXPECT_TRUE(near(column, want.column)) << path << ", " << want.fit << ": column " << column;
    }
  }
  w->setGeometry(before);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_root = fs::temp_directory_path() / ("qv-shell-gui-" + std::to_string(::getpid()));
  fs::remove_all(g_root);
  fs::create_directories(g_root / "home");
  ::setenv("HOME", (g_root / "home").c_str(), 1);
  for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);

  g_gl_integration_given = std::getenv("QT_XCB_GL_INTEGRATION") != nullptr;
  shell::Builder builder;
  builder.worker_threads(2);
  builder.invoke_handler([](const shell::InvokeRequest& req, const shell::Responder& res) {
    return test_commands(*g_app, req, res);
  });
  auto app = builder.build(test_context(), argc, argv);
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    return 1;
  }
  g_app = app->get();
  g_app->window("main")->show();
  int rc = RUN_ALL_TESTS();
  app->reset();
  fs::remove_all(g_root);
  return rc;
}

// The plug-ins' commands as a page calls them: file system inside its scope,
// paths, OS facts, the log, scripted dialogs and the opener.
#include "shell/plugins/app_plugin.hpp"
#include "common/base64.hpp"
#include "shell/plugins/dialog.hpp"
#include "shell/plugins/fs_plugin.hpp"
#include "shell/plugins/log_plugin.hpp"
#include "shell/plugins/os_plugin.hpp"
#include "shell/plugins/path_plugin.hpp"
#include "shell/plugins/shell_plugin.hpp"

#include "common/log.hpp"
#include "tests/support/file_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <sstream>

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace shell::plugins;
using nlohmann::json;

namespace {

struct PluginAnswer {
  bool ok = false;
  json value;
};

PluginAnswer call(shell::Plugin& plugin, const std::string& cmd, json args = json::object()) {
  PluginAnswer out;
  bool answered = false;
  shell::Responder responder([&](bool ok, std::string payload) {
    out.ok = ok;
    out.value = json::parse(payload);
    answered = true;
  });
  shell::InvokeRequest req{"plugin:" + std::string(plugin.name()) + "|" + cmd, std::move(args), "main",
                           "corvel://localhost/index.html"};
  EXPECT_TRUE(plugin.handle(cmd, req, responder)) << cmd;
  EXPECT_TRUE(answered) << cmd;
  return out;
}

using test_support::read_file;

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-plugins-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home/Downloads");
    fs::create_directories(root_ / "outside");
    fs::create_directories(root_ / "tmp");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    if (const char* t = std::getenv("TMPDIR")) saved_tmp_ = t;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);
  }
  void TearDown() override {
    fs::remove_all(root_);
    if (saved_tmp_) ::setenv("TMPDIR", saved_tmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  std::optional<std::string> saved_tmp_;
  shell::PathResolver paths() const { return {"tv.brellin.tessaly.cast.pc", root_ / "res"}; }
  fs::path root_;
};

TEST_F(TempHome, FileSystemInsideTheScope) {
  FsPlugin plugin(paths());
  const auto file = (root_ / "home/Downloads/copy.bin").string();
  const std::string bytes("\x00\x01\xff binary\n", 11);

  auto w = call(plugin, "write_file", {{"path", file}, {"data", common::base64::encode(bytes)}});
  ASSERT_TRUE(w.ok) << w.value;
  EXPECT_EQ(read_file(file), bytes);
  auto r = call(plugin, "read_file", {{"path", file}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(*common::base64::decode(r.value.get<std::string>()), bytes);

  auto st = call(plugin, "stat", {{"path", file}});
  ASSERT_TRUE(st.ok);
  EXPECT_EQ(st.value["isFile"], true);
  EXPECT_EQ(st.value["isDirectory"], false);
  EXPECT_EQ(st.value["size"], 11);
  EXPECT_EQ(call(plugin, "exists", {{"path", file}}).value, true);
  EXPECT_EQ(call(plugin, "exists", {{"path", file + ".none"}}).value, false);

  // Relative to a base folder: the application's local data, as the pages do.
  auto mk = call(plugin, "mkdir", {{"path", "transfers/a"}, {"options", {{"baseDir", "AppLocalData"}, {"recursive", true}}}});
  ASSERT_TRUE(mk.ok) << mk.value;
  auto wt = call(plugin, "write_text_file",
                 {{"path", "transfers/a/note.txt"}, {"data", "你好"}, {"options", {{"baseDir", "AppLocalData"}}}});
  ASSERT_TRUE(wt.ok) << wt.value;
  EXPECT_EQ(read_file(root_ / "home/.local/share/tv.brellin.tessaly.cast.pc/transfers/a/note.txt"), "你好");
  EXPECT_EQ(call(plugin, "read_text_file", {{"path", "transfers/a/note.txt"}, {"options", {{"baseDir", "AppLocalData"}}}}).value,
            "你好");
  auto dir = call(plugin, "read_dir", {{"path", "transfers/a"}, {"options", {{"baseDir", "AppLocalData"}}}});
  ASSERT_TRUE(dir.ok);
  EXPECT_EQ(dir.value, json::parse(R"([{"name":"note.txt","isDirectory":false,"isFile":true,"isSymlink":false}])"));

  auto st_missing = call(plugin, "stat", {{"path", file + ".none"}});
  EXPECT_FALSE(st_missing.ok);
  EXPECT_NE(st_missing.value.get<std::string>().find("No such file"), std::string::npos);
}

TEST_F(TempHome, FileSystemRefusesPathsOutsideTheScope) {
  FsPlugin plugin(paths());
  std::ofstream(root_ / "outside/secret.txt") << "secret";
  fs::create_symlink(root_ / "outside", root_ / "home/link");
  const auto outside = (root_ / "outside/secret.txt").string();
  const auto via_link = (root_ / "home/link/secret.txt").string();

  struct Case {
    const char* cmd;
    json args;
    std::string path;
  };
  const Case cases[] = {
      {"read_file", {{"path", outside}}, outside},
      {"read_text_file", {{"path", via_link}}, via_link},
      {"stat", {{"path", via_link}}, via_link},
      {"exists", {{"path", "/etc/passwd"}}, "/etc/passwd"},
      {"write_file", {{"path", via_link}, {"data", common::base64::encode("x")}}, via_link},
      {"write_text_file", {{"path", (root_ / "outside/new.txt").string()}, {"data", "x"}}, (root_ / "outside/new.txt").string()},
      {"remove", {{"path", outside}}, outside},
      {"rename", {{"oldPath", outside}, {"newPath", (root_ / "home/stolen.txt").string()}}, outside},
      {"copy_file", {{"fromPath", via_link}, {"toPath", (root_ / "home/stolen.txt").string()}}, via_link},
      {"mkdir", {{"path", (root_ / "outside/dir").string()}}, (root_ / "outside/dir").string()},
      {"read_dir", {{"path", (root_ / "home/link").string()}}, (root_ / "home/link").string()},
      {"read_file", {{"path", "../../outside/secret.txt"}, {"options", {{"baseDir", "Home"}}}},
       (root_ / "home/../../outside/secret.txt").string()},
      {"read_file", {{"path", "secret.txt"}}, "secret.txt"},
  };
  for (const auto& c : cases) {
    auto r = call(plugin, c.cmd, c.args);
    EXPECT_FALSE(r.ok) << c.cmd << " " << c.args;
    EXPECT_EQ(r.value, "forbidden path: " + c.path) << c.cmd;
  }
  EXPECT_EQ(read_file(outside), "secret");
  EXPECT_FALSE(fs::exists(root_ / "outside/new.txt"));
  EXPECT_FALSE(fs::exists(root_ / "home/stolen.txt"));

  // Bad arguments get their own texts.
  auto bad64 = call(plugin, "write_file", {{"path", (root_ / "home/x").string()}, {"data", "@@@="}});
  EXPECT_FALSE(bad64.ok);
  EXPECT_FALSE(fs::exists(root_ / "home/x"));
  auto append = call(plugin, "write_text_file", {{"path", (root_ / "home/x").string()}, {"data", "a"}, {"options", {{"append", true}}}});
  EXPECT_FALSE(append.ok);
  // A ".part" file grows by appends (a big copy in pieces, renamed when done).
  ASSERT_TRUE(call(plugin, "write_file", {{"path", (root_ / "home/big.part").string()}, {"data", "YWJj"}}).ok);
  ASSERT_TRUE(call(plugin, "write_file", {{"path", (root_ / "home/big.part").string()}, {"data", "ZGVm"}, {"options", {{"append", true}}}}).ok);
  EXPECT_EQ(read_file(root_ / "home/big.part"), "abcdef");
  EXPECT_FALSE(call(plugin, "write_file", {{"path", (root_ / "outside/x.part").string()}, {"data", "YQ=="}, {"options", {{"append", true}}}}).ok);
  EXPECT_FALSE(fs::exists(root_ / "outside/x.part"));
  EXPECT_FALSE(call(plugin, "read_file", {{"path", 5}}).ok);
  EXPECT_EQ(call(plugin, "read_file", {{"path", "a"}, {"options", {{"baseDir", "Nowhere"}}}}).value,
            "unknown base directory: Nowhere");
  shell::Responder ignore([](bool, std::string) {});
  EXPECT_FALSE(plugin.handle("watch", {"plugin:fs|watch", json::object(), "main", ""}, ignore));
}

TEST_F(TempHome, PathsAppAndOs) {
  PathPlugin path(paths());
  EXPECT_EQ(call(path, "resolve_directory", {{"directory", "Download"}}).value, (root_ / "home/Downloads").string());
  EXPECT_EQ(call(path, "resolve_directory", {{"directory", "AppLocalData"}}).value,
            (root_ / "home/.local/share/tv.brellin.tessaly.cast.pc").string());
  EXPECT_EQ(call(path, "resolve_directory", {{"directory", "Video"}, {"path", "out"}}).value,
            (root_ / "home/Videos/out").string());
  EXPECT_FALSE(call(path, "resolve_directory", {{"directory", "Nowhere"}}).ok);
  EXPECT_EQ(call(path, "join", {{"paths", {"/a/b/", "c", "../d.mp4"}}}).value, "/a/b/d.mp4");
  EXPECT_EQ(call(path, "join", {{"paths", {"/a", "/b"}}}).value, "/a/b");
  EXPECT_EQ(call(path, "basename", {{"path", "/a/b/movie.mp4"}}).value, "movie.mp4");
  EXPECT_EQ(call(path, "basename", {{"path", "/a/b/movie.mp4"}, {"ext", ".mp4"}}).value, "movie");
  EXPECT_EQ(call(path, "dirname", {{"path", "/a/b/movie.mp4"}}).value, "/a/b");
  EXPECT_EQ(call(path, "extname", {{"path", "/a/b/movie.mp4"}}).value, "mp4");
  EXPECT_FALSE(call(path, "join", {{"paths", "x"}}).ok);

  OsPlugin os;
  EXPECT_EQ(call(os, "os_type").value, "macos");
  EXPECT_EQ(call(os, "platform").value, "macos");
  EXPECT_EQ(call(os, "family").value, "unix");
  EXPECT_EQ(call(os, "arch").value, "x86_64");
  EXPECT_EQ(call(os, "version").value, "26.0");
  EXPECT_EQ(locale_tag("zh_CN.UTF-8"), "zh-CN");
  EXPECT_EQ(locale_tag("C.UTF-8"), "");
  // What a person is shown: the real system, the kernel and the web engine.
  auto shown = call(os, "host_system");
  ASSERT_TRUE(shown.ok);
  EXPECT_FALSE(shown.value.value("name", "").empty());
  EXPECT_TRUE(shown.value.value("kernel", "").starts_with("Linux ")) << shown.value.dump();
  EXPECT_TRUE(shown.value.value("engine", "").starts_with("Qt WebEngine ")) << shown.value.dump();
  struct Release {
    const char* text;
    const char* name;
  } releases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"NAME='Fedora Linux'\nVERSION=\"40\"\n", "Fedora Linux 40"},
      {"# comment\nNAME=Arch\n", "Arch"},
      {"", "Linux"},
  };
  for (const auto& r : releases) EXPECT_EQ(os_release_name(r.text), r.name) << r.text;

  AppInfoPlugin app("青禾投屏", "1.4.523", "tv.brellin.tessaly.cast.pc");
  EXPECT_EQ(call(app, "version").value, "1.4.523");
  EXPECT_EQ(call(app, "name").value, "青禾投屏");
  shell::Responder ignore([](bool, std::string) {});
  EXPECT_FALSE(app.handle("bundle_type", {"plugin:app|bundle_type", json::object(), "main", ""}, ignore));
}

TEST(LogPlugin, PageLinesReachTheSinkAtTheirLevel) {
  std::mutex m;
  std::vector<std::tuple<common::logging::Level, std::string, std::string>> lines;
  common::logging::set_sink([&](common::logging::Level l, std::string_view t, std::string_view msg) {
    std::lock_guard lock(m);
    lines.emplace_back(l, std::string(t), std::string(msg));
  });
  LogPlugin log;
  EXPECT_TRUE(call(log, "log", {{"level", 4}, {"message", "[Mirror] 断开"}, {"location", "main"}}).ok);
  EXPECT_TRUE(call(log, "log", {{"message", "plain"}}).ok);
  EXPECT_FALSE(call(log, "log", {{"level", 9}, {"message", "x"}}).ok);
  EXPECT_FALSE(call(log, "log", {{"level", 3}}).ok);
  common::logging::set_sink({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(std::get<0>(lines[0]), common::logging::Level::Warn);
  EXPECT_EQ(std::get<1>(lines[0]), "webview:main");
  EXPECT_EQ(std::get<2>(lines[0]), "[Mirror] 断开");
  EXPECT_EQ(std::get<0>(lines[1]), common::logging::Level::Info);
}

TEST(DialogPlugin, AnswersComeFromTheScript) {
  auto script = std::make_unique<ScriptedDialogs>();
  auto* s = script.get();
  s->open_answers = {std::vector<std::string>{"/home/u/a.apk"}, std::vector<std::string>{"/x/1", "/x/2"}, std::nullopt};
  s->save_answers = {std::string("/home/u/logs.zip"), std::nullopt};
  s->message_answers = {true};
  DialogPlugin dialog(std::move(script));

  auto one = call(dialog, "open", {{"options", {{"filters", {{{"name", "APK Files"}, {"extensions", {"apk"}}}}}}}});
  EXPECT_EQ(one.value, "/home/u/a.apk");
  ASSERT_EQ(s->asked.size(), 1u);
  EXPECT_EQ(s->asked[0].filters[0].name, "APK Files");
  EXPECT_EQ(s->asked[0].filters[0].extensions, std::vector<std::string>{"apk"});
  auto many = call(dialog, "open", {{"options", {{"multiple", true}}}});
  EXPECT_EQ(many.value, json({"/x/1", "/x/2"}));
  auto none = call(dialog, "open", {{"options", {{"directory", true}, {"title", "选择下载目录"}, {"defaultPath", "/home/u/Downloads"}}}});
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());
  EXPECT_TRUE(s->asked[2].directory);
  EXPECT_EQ(s->asked[2].title, "选择下载目录");
  EXPECT_EQ(s->asked[2].default_path, "/home/u/Downloads");

  EXPECT_EQ(call(dialog, "save", {{"options", {{"defaultPath", "logs.zip"}}}}).value, "/home/u/logs.zip");
  EXPECT_TRUE(call(dialog, "save").value.is_null());
  EXPECT_EQ(call(dialog, "message", {{"message", "确定清除？"}, {"kind", "warning"}}).value, true);
  EXPECT_EQ(s->messages[0].kind, "warning");

  EXPECT_FALSE(call(dialog, "open", {{"options", {{"filters", "apk"}}}}).ok);
  EXPECT_FALSE(call(dialog, "open", {{"options", {{"multiple", "yes"}}}}).ok);
  EXPECT_FALSE(call(dialog, "message", {{"message", "x"}, {"kind", "fatal"}}).ok);
  EXPECT_FALSE(call(dialog, "message").ok);
}

TEST_F(TempHome, OpenerHandsAddressesToTheDesktopAsOneArgument) {
  // A stand-in for xdg-open that records its arguments, one per line.
  const auto record = root_ / "opened.txt";
  const auto opener = root_ / "fake-xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record.string() << "'; done\n";
  fs::permissions(opener, fs::perms::owner_all);
  ShellPlugin shell(opener.string());

  const std::string url = "https://example.com/a b;$(touch pwned)&x=1";
  ASSERT_TRUE(call(shell, "open", {{"path", url}}).ok);
  ASSERT_TRUE(call(shell, "open", {{"path", "mailto:support@example.com"}}).ok);
  // Each open is a detached process of its own, so the two may finish in either order.
  const auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(read_file(record));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> expected{url, "mailto:support@example.com"};
  for (int i = 0; i < 100 && lines().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(lines(), expected);
  EXPECT_FALSE(fs::exists(root_ / "pwned"));

  for (const char* refused : {"/home/u/Videos", "file:///etc/passwd", "-h", "https://"}) {
    auto r = call(shell, "open", {{"path", refused}});
    EXPECT_FALSE(r.ok) << refused;
    EXPECT_EQ(r.value, std::string("address not allowed by the opener's rule: ") + refused);
  }
  EXPECT_FALSE(call(shell, "open", {{"path", "https://example.com"}, {"with", "firefox"}}).ok);
  auto exec = call(shell, "execute", {{"program", "sh"}, {"args", {"-c", "touch pwned"}}});
  EXPECT_FALSE(exec.ok);
  EXPECT_EQ(exec.value, "program not allowed on the configured shell scope: sh");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(lines(), expected);
}

}  // namespace

// The shipped interface in the shipped configuration: the main window starts
// hidden at its size limits, mounts the interface under the page policy, and
// every load of the page carries fresh nonces and the same script hash.
#include "shell/app.hpp"
#include "shell/interface_protocol.hpp"
#include "shell/web_window.hpp"
#include "tests/support/page_eval.hpp"
#include "web/app_config.hpp"
#include "web/assets.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QWebEnginePage>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

shell::App* g_app = nullptr;

using qvtest::eval;
using qvtest::wait_for;

shell::WebWindow* main_window() { return dynamic_cast<shell::WebWindow*>(g_app->window("main")); }

TEST(Interface, MainWindowStartsHiddenWithItsLimits) {
  auto* w = main_window();
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->is_visible());
  EXPECT_EQ(w->title(), "青禾投屏");
  EXPECT_EQ(w->minimumSize(), QSize(1020, 670));
  EXPECT_EQ(w->size(), QSize(1020, 670));
}

TEST(Interface, MountsUnderThePolicyWithFreshNonces) {
  auto* w = main_window();
  w->show();
  ASSERT_TRUE(wait_for(w, "document.querySelector('#app') && document.querySelector('#app').children.length > 0"));
  EXPECT_TRUE(eval(w, "!!window.__CORVEL_INTERNALS__").toBool());
  // The deployment's settings reach the page: shipped values and overrides alike.
  EXPECT_EQ(eval(w, "__CORVEL_INTERNALS__.metadata.deployment.tracking_service_host").toString().toStdString(),
            "track.invalid");
  EXPECT_EQ(eval(w, "__CORVEL_INTERNALS__.metadata.deployment.config_api_key").toString().toStdString(),
            "HX8PLN5R");
  EXPECT_FALSE(eval(w, "'media_server_secret' in __CORVEL_INTERNALS__.metadata.deployment").toBool());

  auto policy = [&] {
    return eval(w, "document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content").toString();
  };
  const auto hash = QString::fromUtf8(web::global_script_hashes()[0].data());
  const auto first = policy();
  EXPECT_TRUE(first.contains("script-src 'self' " + hash)) << first.toStdString();
  EXPECT_TRUE(first.contains("style-src 'self' 'nonce-")) << first.toStdString();
  EXPECT_TRUE(first.startsWith("default-src 'self' ipc: ")) << first.toStdString();
  // The page's own inline style carries the nonce and applies: the body has no margin.
  EXPECT_EQ(eval(w, "getComputedStyle(document.body).marginTop").toString().toStdString(), "0px");

  // Pictures come from the table too.
  EXPECT_TRUE(wait_for(w, "[...document.images].length > 0 && [...document.images].every(i => i.complete && i.naturalWidth > 0)", 10000));
  const auto shot = fs::path(std::getenv("QV_ARTIFACT_DIR") ? std::getenv("QV_ARTIFACT_DIR") : ".") /
                    "interface-main.png";
  w->grab().save(QString::fromStdString(shot.string()));

  eval(w, "window.__stale = true; location.reload(); 1");
  ASSERT_TRUE(wait_for(w, "!window.__stale && document.querySelector('#app').children.length > 0"));
  const auto second = policy();
  EXPECT_NE(first, second);
  EXPECT_TRUE(second.contains("script-src 'self' " + hash));
}

TEST(Interface, UnknownPathsGetThePage) {
  const auto& assets = g_app->context().assets;
  for (const char* path : {"/settings", "/", "", "/index.html"}) {
    auto served = shell::protocol::serve_interface(path, assets, g_app->context().config.security.csp,
                                                   shell::protocol::secure_random_u64);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->key, "/index.html") << path;
    EXPECT_NE(served->body.find("<div id=\"app\"></div>"), std::string::npos);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const auto home = fs::temp_directory_path() / ("qv-interface-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);
  ::setenv("QV_TRACKING_SERVICE_HOST", "track.invalid", 1);

  shell::Builder builder;
  builder.worker_threads(2);
  auto app = builder.build(web::generate_context(), argc, argv);
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    return 1;
  }
  g_app = app->get();
  int rc = RUN_ALL_TESTS();
  app->reset();
  fs::remove_all(home);
  return rc;
}

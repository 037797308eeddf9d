#include "shell/asset_protocol.hpp"
#include "shell/interface_protocol.hpp"
#include "shell/path_scope.hpp"

#include "common/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>

namespace fs = std::filesystem;
using namespace shell;

namespace {

const std::string kPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\">"
    "<style nonce=\"__CORVEL_STYLE_NONCE__\">body{margin:0}</style>"
    "<script type=\"module\" crossorigin src=\"/assets/app.js\"></script></head>"
    "<body><div id=\"app\"></div></body></html>";
const std::string_view kHash = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
const std::string kBaseCsp = "default-src 'self' data:; img-src 'self' https:";

AssetProvider provider(std::map<std::string, std::string> files) {
  static std::string_view hashes[] = {kHash};
  AssetProvider p;
  p.get = [files = std::move(files)](std::string_view key) -> std::optional<std::string> {
    auto it = files.find(std::string(key));
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  p.global_script_hashes = [] { return std::span<const std::string_view>(hashes); };
  p.inline_script_hashes = [](std::string_view) { return std::span<const std::string_view>(); };
  return p;
}

struct LogCapture {
  LogCapture() {
    common::logging::set_sink([this](common::logging::Level, std::string_view, std::string_view m) {
      lines.emplace_back(m);
    });
  }
  ~LogCapture() { common::logging::set_sink(nullptr); }
  std::vector<std::string> lines;
};

TEST(InterfaceProtocol, PathFallbacksEndAtThePage) {
  auto assets = provider({{"/index.html", kPage}, {"/assets/app.js", "js"}, {"/docs/index.html", kPage}});
  struct Case {
    std::string request, key;
    std::size_t fallbacks;
  };
  for (const auto& c : std::vector<Case>{{"", "/index.html", 0},
                                         {"/index.html", "/index.html", 0},
                                         {"/assets/app.js", "/assets/app.js", 0},
                                         {"/", "/index.html", 2},
                                         {"/docs", "/docs/index.html", 2},
                                         {"/settings", "/index.html", 3}}) {
    LogCapture log;
    auto served = protocol::serve_interface(c.request, assets, kBaseCsp, [] { return 7u; });
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(log.lines.size(), c.fallbacks) << c.request;
  }
  LogCapture log;
  protocol::serve_interface("/settings", assets, kBaseCsp, [] { return 7u; });
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "asset `/settings` not found; fallback to settings.html");
  EXPECT_EQ(log.lines[2], "asset `settings/index.html` not found; fallback to index.html");

  auto empty = provider({});
  auto missing = protocol::serve_interface("/x", empty, kBaseCsp, [] { return 1u; });
  EXPECT_FALSE(missing);
}

TEST(InterfaceProtocol, PagesGetFreshNoncesAndTheScriptHash) {
  auto assets = provider({{"/index.html", kPage}});
  std::uint64_t next = 1000;
  auto counter = [&] { return next++; };
  auto first = protocol::serve_interface("", assets, kBaseCsp, counter);
  auto second = protocol::serve_interface("", assets, kBaseCsp, counter);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->mime, "text/html");
  EXPECT_EQ(*first->csp, "default-src 'self' data:; img-src 'self' https:; "
                         "script-src 'self' " + std::string(kHash) + "; style-src 'self' 'nonce-1000'");
  EXPECT_NE(first->body.find("<style nonce=\"1000\">"), std::string::npos);
  EXPECT_NE(second->body.find("<style nonce=\"1001\">"), std::string::npos);
  EXPECT_EQ(first->body.find("__CORVEL_"), std::string::npos);
  // The policy travels in the page, ahead of the style it governs.
  auto meta = first->body.find("<meta http-equiv=\"Content-Security-Policy\"");
  ASSERT_NE(meta, std::string::npos);
  EXPECT_LT(meta, first->body.find("<style"));
  EXPECT_EQ(first->body.find("<head>") + 6, meta);

  auto js = protocol::serve_interface("/assets/app.js", provider({{"/assets/app.js", "x"}}), kBaseCsp, counter);
  ASSERT_TRUE(js);
  EXPECT_FALSE(js->csp);
  EXPECT_EQ(js->mime, "text/javascript");
}

TEST(InterfaceProtocol, CspExtendsExistingDirectivesOnce) {
  auto csp = protocol::build_csp("script-src 'self' https:;style-src  'unsafe-inline' ", {5, 6}, {kHash}, {9});
  EXPECT_EQ(csp, "script-src 'self' https: 'nonce-5' 'nonce-6' " + std::string(kHash) +
                     "; style-src 'unsafe-inline' 'self' 'nonce-9'");
  EXPECT_EQ(protocol::build_csp("default-src 'self'", {}, {}, {}), "default-src 'self'");
  EXPECT_EQ(protocol::mime_for("/a/b.SVG"), "image/svg+xml");
  EXPECT_EQ(protocol::mime_for("/a.b/file"), "application/octet-stream");
  EXPECT_NE(protocol::secure_random_u64(), protocol::secure_random_u64());
}

class AssetScope : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-scope-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    home_ = root_ / "home";
    outside_ = root_ / "volume";
    fs::create_directories(home_ / "Videos");
    fs::create_directories(outside_);
    std::ofstream(home_ / "Videos" / "clip.webm") << "v";
    std::ofstream(outside_ / "secret.txt") << "s";
    fs::create_symlink(outside_ / "secret.txt", home_ / "link-out.txt");
    fs::create_symlink(home_ / "Videos" / "clip.webm", home_ / "link-in.webm");
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(root_);
  }
  static std::string encode(const fs::path& p) {
    std::string out = "/";
    for (unsigned char c : p.string()) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
      else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }
  fs::path root_, home_, outside_;
  std::string old_home_;
};

TEST_F(AssetScope, ServesOnlyReadableFilesInsideTheScope) {
  PathResolver resolver("test.app", root_);
  PathScope scope({"$HOME/**", "$NOPE/**", "relative/**"}, resolver);
  using asset_protocol::Status;
  struct Case {
    std::string encoded;
    Status status;
    std::string message_prefix;
  };
  LogCapture log;
  for (const auto& c : std::vector<Case>{
           {encode(home_ / "Videos" / "clip.webm"), Status::Ok, ""},
           {encode(home_ / "link-in.webm"), Status::Ok, ""},
           {encode(home_ / "link-out.txt"), Status::Forbidden, "asset protocol not configured to allow the path: "},
           {encode(outside_ / "secret.txt"), Status::Forbidden, "asset protocol not configured to allow the path: "},
           {encode(home_ / ".." / "volume" / "secret.txt"), Status::Forbidden, "cannot traverse directory"},
           {encode(home_ / "missing.mp4"), Status::NotFound, "File does not exist at path: "},
           {encode(home_ / "Videos"), Status::Failed, ""},
           {"/%2Fhome%ZZ", Status::Failed, "invalid asset path"},
           {"/%2Fhome%00x", Status::Failed, "invalid asset path"},
       }) {
    auto out = asset_protocol::resolve(c.encoded, scope);
    EXPECT_EQ(out.status, c.status) << c.encoded;
    EXPECT_TRUE(out.message.starts_with(c.message_prefix)) << c.encoded << ": " << out.message;
  }
  // An unencoded absolute path after the host is read the same way.
  EXPECT_EQ(asset_protocol::resolve("/" + (home_ / "Videos" / "clip.webm").string(), scope).status, Status::Ok);
  EXPECT_FALSE(log.lines.empty());
}

TEST_F(AssetScope, ExactPatternsAllowOnlyTheFolderItself) {
  PathResolver resolver("test.app", root_);
  PathScope scope({"$HOME"}, resolver);
  EXPECT_EQ(scope.check(home_), PathScope::Verdict::Allowed);
  EXPECT_EQ(scope.check(home_ / "Videos"), PathScope::Verdict::OutOfScope);
  EXPECT_EQ(scope.check("relative/path"), PathScope::Verdict::OutOfScope);
}

}  // namespace

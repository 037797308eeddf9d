#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "web/assets.hpp"
#include "web/icon.hpp"

namespace {

// WBITS from a brotli stream header (RFC 7932, 9.1); 0 for a header we cannot read.
int window_bits(std::span<const std::uint8_t> s) {
  if (s.empty()) return 0;
  const unsigned b = s[0];
  if ((b & 1) == 0) return 16;
  if (unsigned n = (b >> 1) & 7; n != 0) return 17 + static_cast<int>(n);
  const unsigned m = (b >> 4) & 7;
  if (m == 1) return 0;  // large-window marker, not valid for standard streams
  return m == 0 ? 17 : 8 + static_cast<int>(m);
}

std::string page() { return web::asset_bytes("/index.html").value_or(""); }

// The first value of `attr` on a tag of the page that starts with `tag_start`.
std::string page_attr(const std::string& tag_start, const std::string& attr) {
  const std::string html = page();
  const auto tag = html.find(tag_start);
  if (tag == std::string::npos) return "";
  const auto at = html.find(attr + "=\"", tag);
  if (at == std::string::npos || at > html.find('>', tag)) return "";
  const auto from = at + attr.size() + 2;
  return html.substr(from, html.find('"', from) - from);
}

// The entry script and style sheet, as the page names them.
std::string script_key() { return page_attr("<script type=\"module\"", "src"); }
std::string style_key() { return page_attr("<link rel=\"stylesheet\"", "href"); }

std::set<std::string> keys() {
  std::set<std::string> out;
  for (const auto& a : web::embedded_assets()) out.emplace(a.key);
  return out;
}

// "/assets/<name>" for every script or sheet a script names ("./x.js" for an
// import, "assets/x.css" for what a chunk brings along).
std::set<std::string> named_by_scripts() {
  static const std::regex ref(R"((?:\./|assets/)([A-Za-z0-9_-]+\.(?:js|css))\b)");
  std::set<std::string> out;
  for (const auto& a : web::embedded_assets()) {
    if (!a.key.ends_with(".js")) continue;
    const std::string text = web::asset_bytes(a.key).value_or("");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), ref); it != std::sregex_iterator(); ++it)
      out.insert("/assets/" + (*it)[1].str());
  }
  return out;
}

TEST(EmbeddedAssets, TableHoldsThePageItsFilesAndEveryChunkTheScriptsLoad) {
  const std::string js = script_key(), css = style_key();
  EXPECT_TRUE(std::regex_match(js, std::regex(R"(/assets/index-[A-Za-z0-9_-]+\.js)"))) << js;
  EXPECT_TRUE(std::regex_match(css, std::regex(R"(/assets/index-[A-Za-z0-9_-]+\.css)"))) << css;
  const auto all = keys();
  for (const auto& k : {std::string("/index.html"), std::string("/logo.png"), std::string("/nolv.svg"),
                        std::string("/macos-control-center-screenshot.png"), js, css})
    EXPECT_TRUE(all.contains(k)) << k;
  // The rest are the chunks: each one named by a script, and each name a
  // script loads is in the table (a missing one would fail only when its view opens).
  const auto named = named_by_scripts();
  for (const auto& k : all) {
    if (k == "/index.html" || k.ends_with(".png") || k.ends_with(".svg") || k == js || k == css) continue;
    EXPECT_TRUE(k.starts_with("/assets/") && (k.ends_with(".js") || k.ends_with(".css"))) << k;
    EXPECT_TRUE(named.contains(k)) << k << " is named by no script";
  }
  for (const auto& k : named) EXPECT_TRUE(all.contains(k)) << k << " is loaded but not embedded";
  EXPECT_GT(all.size(), 6u) << "no chunk: the first view would load the whole interface";
}

TEST(EmbeddedAssets, EveryStreamUsesWindow22AndDecompresses) {
  for (const auto& a : web::embedded_assets()) {
    SCOPED_TRACE(std::string(a.key));
    EXPECT_EQ(window_bits(a.brotli), 22);
    const auto bytes = web::asset_bytes(a.key);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_FALSE(bytes->empty());
    if (a.key.ends_with(".png")) {
      EXPECT_EQ(bytes->substr(0, 8), "\x89PNG\r\n\x1a\n");
      // Already-compressed data must not grow by more than the framing of one
      // uncompressed meta-block.
      EXPECT_LE(a.brotli.size(), bytes->size() + 5);
    } else {
      EXPECT_LT(a.brotli.size(), bytes->size());
    }
  }
}

TEST(EmbeddedAssets, PageHasTheExpectedShapeAndNamesTheBuiltFiles) {
  const auto page = web::asset_bytes("/index.html");
  ASSERT_TRUE(page.has_value());
  const std::string js = script_key(), css = style_key();
  ASSERT_FALSE(js.empty());
  ASSERT_FALSE(css.empty());
  // In document order.
  const std::vector<std::string> parts = {
      "<!doctype html>",
      "<html lang=\"en\">",
      "<meta charset=\"UTF-8\"",
      "<link rel=\"icon\" type=\"image/svg+xml\" href=\"/nolv.svg\"",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\"",
      "<title>青禾投屏</title>",
      "<style nonce=\"__CORVEL_STYLE_NONCE__\">",
      "background-color: transparent;",
      "margin: 0;",
      "</style>",
      "<script type=\"module\" crossorigin src=\"" + js + "\"></script>",
      "<link rel=\"stylesheet\" crossorigin href=\"" + css + "\">",
      // The first view's sheet and the head script that puts on the theme.
      "<link rel=\"stylesheet\" crossorigin href=\"/assets/HomeView-",
      "<script>",
      "</head>",
      "<body>",
      // The picture of the first view, drawn before any script has run.
      "<div id=\"qv-first-view\" inert aria-hidden=\"true\"><div class=\"main-layout\"",
      "镜像投屏",
      "</div><script>",
      "<div id=\"app\"></div>",
      "</body>",
  };
  std::size_t at = 0;
  for (const auto& part : parts) {
    const auto found = page->find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << *page;
    at = found + part.size();
  }
}

namespace {

// The page's inline scripts, as the engine hashes them for the policy.
std::vector<std::string> inline_scripts(const std::string& page) {
  std::vector<std::string> out;
  for (auto at = page.find("<script>"); at != std::string::npos; at = page.find("<script>", at)) {
    at += 8;
    const auto end = page.find("</script>", at);
    if (end == std::string::npos) break;
    out.push_back(page.substr(at, end - at));
  }
  return out;
}

}  // namespace

TEST(EmbeddedAssets, ScriptHashesAreTheShippedScriptsDigests) {
  std::set<std::string> expected;
  for (const auto& a : web::embedded_assets()) {
    if (!a.key.ends_with(".js")) continue;
    const auto script = web::asset_bytes(a.key);
    ASSERT_TRUE(script.has_value()) << a.key;
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(*script), QCryptographicHash::Sha256);
    expected.insert("'sha256-" + digest.toBase64().toStdString() + "'");
  }
  ASSERT_FALSE(expected.empty());
  std::set<std::string> hashes;
  for (auto h : web::global_script_hashes()) {
    EXPECT_EQ(h.size(), 53u) << h;
    hashes.emplace(h);
  }
  EXPECT_EQ(hashes, expected);
  EXPECT_EQ(web::global_script_hashes().size(), expected.size());
  // The page's two inline scripts (the first view's) are admitted by their digests
  // alone; an unknown page has no hashes.
  const auto page = web::asset_bytes("/index.html");
  ASSERT_TRUE(page.has_value());
  std::set<std::string> inline_expected;
  for (const auto& body : inline_scripts(*page)) {
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(body), QCryptographicHash::Sha256);
    inline_expected.insert("'sha256-" + digest.toBase64().toStdString() + "'");
  }
  EXPECT_EQ(inline_expected.size(), 2u);
  const auto listed = web::inline_script_hashes("/index.html");
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), inline_expected);
  EXPECT_TRUE(web::inline_script_hashes("/settings.html").empty());
}

TEST(EmbeddedAssets, LookupIsByExactKey) {
  for (const char* key : {"", "/", "index.html", "/index.htm", "/index.html/", "/INDEX.HTML", "/assets",
                          "/assets/", "//index.html"}) {
    EXPECT_FALSE(web::asset_bytes(key).has_value()) << key;
  }
  EXPECT_FALSE(web::asset_bytes(std::string_view("/index.html\0", 12)).has_value());
}

TEST(DefaultWindowIcon, IsThirtyTwoSquareRgbaWithTransparentCorners) {
  const auto rgba = web::default_window_icon_rgba();
  ASSERT_EQ(rgba.size(), 4096u);
  ASSERT_EQ(web::default_window_icon_width * web::default_window_icon_height * 4, 4096);
  auto alpha = [&](int x, int y) { return rgba[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
  EXPECT_EQ(alpha(0, 0), 0);     // the logo's rounded corner
  EXPECT_EQ(alpha(16, 16), 255);  // the middle of the tile
}

}  // namespace

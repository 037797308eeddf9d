// Build-time tool: turns the interface's build output into the embedded asset table.
//
//   embed_assets <dist-dir> <icon-png> <out.cpp> <blob-dir>
//
// Every file of <dist-dir> becomes one brotli stream (quality 11, window 22) written
// to <blob-dir>; <out.cpp> pulls the streams in with .incbin (big arrays in C++
// source compile slowly) and holds the sorted key table, the CSP hashes of the
// scripts and the default window icon as raw RGBA. Files are only rewritten when
// their content changes, so an unchanged interface rebuild recompiles nothing.
#include <brotli/encode.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QImage>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kQuality = 11;
constexpr int kWindowBits = 22;
constexpr int kIconSide = 32;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_if_changed(const fs::path& path, std::string_view content) {
  std::error_code ec;
  if (fs::exists(path, ec) && fs::file_size(path, ec) == content.size() && read_file(path) == content) return;
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

// The streaming encoder keeps the window we ask for, and stores a meta-block that
// does not shrink (PNG data) uncompressed: 5 bytes of framing for files up to 1 MiB.
std::string brotli_compress(std::string_view data) {
  BrotliEncoderState* enc = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (!enc) throw std::runtime_error("brotli: out of memory");
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_QUALITY, kQuality);
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_LGWIN, kWindowBits);
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_SIZE_HINT, static_cast<std::uint32_t>(data.size()));
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 1024, '\0');
  size_t avail_in = data.size();
  auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  size_t avail_out = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  const bool ok = BrotliEncoderCompressStream(enc, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                              &next_out, nullptr) &&
                  BrotliEncoderIsFinished(enc);
  BrotliEncoderDestroyInstance(enc);
  if (!ok) throw std::runtime_error("brotli: compression failed");
  out.resize(out.size() - avail_out);
  return out;
}

std::string sha256(std::string_view data, bool base64) {
  const QByteArray digest =
      QCryptographicHash::hash(QByteArrayView(data.data(), static_cast<qsizetype>(data.size())),
                               QCryptographicHash::Sha256);
  return (base64 ? digest.toBase64() : digest.toHex()).toStdString();
}

std::string csp_hash(std::string_view script) { return "'sha256-" + sha256(script, true) + "'"; }

// Bodies of the page's inline scripts (a <script> without src), as the browser hashes them.
std::vector<std::string> inline_scripts(const std::string& html) {
  static const std::regex open_tag(R"(<script\b([^>]*)>)", std::regex::icase);
  static const std::regex has_src(R"((^|\s)src\s*=)", std::regex::icase);
  std::vector<std::string> bodies;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), open_tag); it != std::sregex_iterator(); ++it) {
    const auto body_start = static_cast<std::size_t>(it->position() + it->length());
    std::size_t body_end = body_start;
    while ((body_end = html.find("</", body_end)) != std::string::npos) {
      std::string tag = html.substr(body_end + 2, 6);
      std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::tolower(c); });
      if (tag == "script") break;
      body_end += 2;
    }
    if (body_end == std::string::npos) break;
    if (!std::regex_search((*it)[1].str(), has_src)) bodies.push_back(html.substr(body_start, body_end - body_start));
  }
  return bodies;
}

// A C++ string literal for any bytes (octal escapes are never glued to the next digit).
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string icon_rgba(const fs::path& png) {
  QImage image;
  if (!image.load(QString::fromStdString(png.string()), "PNG")) throw std::runtime_error("cannot decode " + png.string());
  if (image.width() != kIconSide || image.height() != kIconSide)
    throw std::runtime_error(png.string() + " must be 32x32");
  image = image.convertToFormat(QImage::Format_RGBA8888);
  std::string rgba;
  for (int y = 0; y < kIconSide; ++y)
    rgba.append(reinterpret_cast<const char*>(image.constScanLine(y)), kIconSide * 4);
  return rgba;
}

struct Entry {
  std::string key;
  std::string symbol;
  std::size_t stored_size = 0;
  std::string stored_sha;
};

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <dist-dir> <icon-png> <out.cpp> <blob-dir>\n", argv[0]);
    return 2;
  }
  const fs::path dist = argv[1], icon = argv[2], out_cpp = argv[3], blob_dir = argv[4];
  fs::create_directories(blob_dir);

  std::vector<std::string> keys;
  for (const auto& f : fs::recursive_directory_iterator(dist))
    if (f.is_regular_file()) keys.push_back("/" + fs::relative(f.path(), dist).generic_string());
  std::sort(keys.begin(), keys.end());  // byte order: the library looks keys up by binary search
  if (keys.empty()) throw std::runtime_error(dist.string() + " holds no files");

  std::vector<Entry> entries;
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;
  for (const auto& key : keys) {
    const std::string data = read_file(dist / key.substr(1));
    const std::string stored = brotli_compress(data);
    Entry e{key, "qv_web_asset_" + std::to_string(entries.size()), stored.size(), sha256(stored, false)};
    write_if_changed(blob_dir / (std::to_string(entries.size()) + ".br"), stored);
    entries.push_back(e);
    if (key.ends_with(".js") || key.ends_with(".mjs")) script_hashes.push_back(csp_hash(data));
    if (key.ends_with(".html")) {
      std::vector<std::string> hashes;
      for (const auto& body : inline_scripts(data)) hashes.push_back(csp_hash(body));
      page_hashes.emplace_back(key, std::move(hashes));
    }
    std::printf("embed_assets: %-44s %9zu -> %9zu bytes\n", key.c_str(), data.size(), stored.size());
  }

  std::ostringstream cpp;
  cpp << "// Generated by web/tools/embed_assets from the interface's build output. Do not edit.\n"
         "#include \"web/assets_table.hpp\"\n\n";
  // The digest in each assembler comment makes a changed blob a changed source,
  // so compiler caches never hand back an object holding the old bytes.
  cpp << "__asm__(\n    \".pushsection .rodata.qv_web_assets,\\\"a\\\",@progbits\\n\"\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string blob = fs::absolute(blob_dir / (std::to_string(i) + ".br")).string();
    cpp << "    \".balign 16\\n.globl " << entries[i].symbol << "\\n.hidden " << entries[i].symbol << "\\n"
        << entries[i].symbol << ":\\n\"\n"
        << "    \".incbin \\\"" << blob << "\\\"  # sha256 " << entries[i].stored_sha << "\\n\"\n";
  }
  cpp << "    \".popsection\\n\");\n\n";
  for (const auto& e : entries)
    cpp << "extern \"C\" __attribute__((visibility(\"hidden\"))) const std::uint8_t " << e.symbol << "[];\n";

  cpp << "\nnamespace {\n\nconstexpr web::EmbeddedAsset assets[] = {\n";
  for (const auto& e : entries)
    cpp << "    {" << literal(e.key) << ", {" << e.symbol << ", " << e.stored_size << "u}},\n";
  cpp << "};\n\n";
  cpp << "constexpr std::string_view script_hashes[] = {\n";
  for (const auto& h : script_hashes) cpp << "    " << literal(h) << ",\n";
  cpp << "    {},  // keeps the array non-empty; not part of the span below\n};\n\n";
  for (std::size_t i = 0; i < page_hashes.size(); ++i) {
    cpp << "constexpr std::string_view page_" << i << "_hashes[] = {\n";
    for (const auto& h : page_hashes[i].second) cpp << "    " << literal(h) << ",\n";
    cpp << "    {},\n};\n";
  }
  cpp << "\nconstexpr web::detail::PageScriptHashes pages[] = {\n";
  for (std::size_t i = 0; i < page_hashes.size(); ++i)
    cpp << "    {" << literal(page_hashes[i].first) << ", {page_" << i << "_hashes, " << page_hashes[i].second.size()
        << "u}},\n";
  cpp << "    {},\n};\n\n";

  const std::string rgba = icon_rgba(icon);
  cpp << "alignas(16) constexpr std::uint8_t icon[" << rgba.size() << "] = {";
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    if (i % 16 == 0) cpp << "\n   ";
    cpp << " " << static_cast<unsigned>(static_cast<unsigned char>(rgba[i])) << ",";
  }
  cpp << "\n};\n\n}  // namespace\n\nnamespace web::detail {\n\n"
      << "constinit const std::span<const EmbeddedAsset> asset_table{assets};\n"
      << "constinit const std::span<const std::string_view> script_hash_table{script_hashes, "
      << script_hashes.size() << "u};\n"
      << "constinit const std::span<const PageScriptHashes> page_hash_table{pages, " << page_hashes.size() << "u};\n"
      << "constinit const std::span<const std::uint8_t> window_icon_rgba{icon};\n\n}  // namespace web::detail\n";
  write_if_changed(out_cpp, cpp.str());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "embed_assets: %s\n", e.what());
  return 1;
}

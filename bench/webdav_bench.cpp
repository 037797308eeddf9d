// Throughput of our WebDAV server against `rclone serve webdav` on the same
// data, on loopback, with one client for both: GET of a large file, PUT of a
// large body, PROPFIND depth 1 of a folder of many files. Our server runs as
// qv_dav_serve, the same handler, pipeline and server the application uses.
//   qv_webdav_bench [--get-mib 1024] [--put-mib 256] [--files 10000] [--runs 3] [--dir DIR]

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::uint64_t get_mib = 1024;
  std::uint64_t put_mib = 256;
  int files = 10000;
  int runs = 3;
  fs::path dir;
};

tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.set_option(tcp::no_delay(true));
  return s;
}

// Reads a response and counts its body bytes without keeping them. A body of
// known length is read straight from the socket, so the client copies no
// more than curl would.
std::pair<unsigned, std::uint64_t> read_counting(tcp::socket& s) {
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> p;
  p.body_limit(boost::none);
  bhttp::read_header(s, buf, p);
  std::vector<char> chunk(1 << 20);
  std::uint64_t total = 0;
  if (!p.chunked() && p.content_length()) {
    std::uint64_t left = *p.content_length();
    const auto buffered = std::min<std::uint64_t>(left, buf.size());
    total += buffered;
    left -= buffered;
    while (left > 0) {
      const auto n = s.read_some(asio::buffer(chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()))));
      total += n;
      left -= n;
    }
    return {p.get().result_int(), total};
  }
  while (!p.is_done()) {
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    beast::error_code ec;
    bhttp::read(s, buf, p, ec);
    if (ec && ec != bhttp::error::need_buffer) throw beast::system_error(ec);
    total += chunk.size() - p.get().body().size;
  }
  return {p.get().result_int(), total};
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double bench_get(std::uint16_t port, const std::string& path, std::uint64_t expect) {
  asio::io_context io;
  auto s = connect_to(io, port);
  const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path);
  const auto t0 = Clock::now();
  asio::write(s, asio::buffer(req));
  auto [status, n] = read_counting(s);
  const double secs = seconds_since(t0);
  if (status != 200 || n != expect) throw std::runtime_error(fmt::format("GET answered {} with {} bytes", status, n));
  return secs;
}

double bench_put(std::uint16_t port, const std::string& path, std::uint64_t size, const std::vector<char>& block) {
  asio::io_context io;
  auto s = connect_to(io, port);
  const std::string head = fmt::format(
      "PUT {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
      path, size);
  const auto t0 = Clock::now();
  asio::write(s, asio::buffer(head));
  for (std::uint64_t left = size; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    asio::write(s, asio::buffer(block.data(), n));
    left -= n;
  }
  auto [status, n] = read_counting(s);
  (void)n;
  const double secs = seconds_since(t0);
  if (status != 201 && status != 204) throw std::runtime_error(fmt::format("PUT answered {}", status));
  return secs;
}

double bench_propfind(std::uint16_t port, const std::string& path, std::uint64_t& bytes) {
  asio::io_context io;
  auto s = connect_to(io, port);
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/>"
      "<D:getcontentlength/><D:getlastmodified/><D:getcontenttype/><D:getetag/></D:prop></D:propfind>";
  const std::string req = fmt::format(
      "PROPFIND {} HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 1\r\nContent-Type: application/xml\r\nContent-Length: {}\r\n\r\n{}",
      path, body.size(), body);
  const auto t0 = Clock::now();
  asio::write(s, asio::buffer(req));
  auto [status, n] = read_counting(s);
  const double secs = seconds_since(t0);
  if (status != 207) throw std::runtime_error(fmt::format("PROPFIND answered {}", status));
  bytes = n;
  return secs;
}

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = ::posix_spawnp(&pid, argv_c[0], &fa, nullptr, argv_c.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

bool port_answers(std::uint16_t port) {
  try {
    asio::io_context io;
    auto s = connect_to(io, port);
    return true;
  } catch (...) {
    return false;
  }
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

void make_file(const fs::path& p, std::uint64_t size) {
  if (fs::exists(p) && fs::file_size(p) == size) return;
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + p.string());
  std::vector<char> block(1 << 20);
  std::mt19937_64 rng(42);
  for (auto& c : block) c = static_cast<char>(rng());
  for (std::uint64_t left = size; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("short write");
    left -= n;
  }
  ::close(fd);
}

struct Figures {
  double get_mbps = 0, put_mbps = 0, propfind_ms = 0;
  std::uint64_t propfind_bytes = 0;
};

double best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }

struct Samples {
  std::vector<double> gets, puts, finds;
  std::uint64_t propfind_bytes = 0;
};

void run_once(const char* name, int i, std::uint16_t port, const Options& o, const std::vector<char>& block, Samples& out) {
  out.gets.push_back(bench_get(port, "/get/big.bin", o.get_mib << 20));
  out.puts.push_back(bench_put(port, fmt::format("/put/{}-{}.bin", name, i), o.put_mib << 20, block));
  out.finds.push_back(bench_propfind(port, "/many/", out.propfind_bytes));
}

Figures figures(const Samples& s, const Options& o) {
  Figures f;
  f.get_mbps = static_cast<double>(o.get_mib) / best(s.gets);
  f.put_mbps = static_cast<double>(o.put_mib) / best(s.puts);
  f.propfind_ms = best(s.finds) * 1000;
  f.propfind_bytes = s.propfind_bytes;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--get-mib") o.get_mib = std::stoull(v);
    else if (k == "--put-mib") o.put_mib = std::stoull(v);
    else if (k == "--files") o.files = std::stoi(v);
    else if (k == "--runs") o.runs = std::max(1, std::stoi(v));
    else if (k == "--dir") o.dir = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  const bool own_dir = o.dir.empty();
  if (own_dir) o.dir = fs::temp_directory_path() / fmt::format("qv-webdav-bench-{}", ::getpid());
  const fs::path root = o.dir / "root";
  fs::create_directories(root / "get");
  fs::create_directories(root / "put");
  fs::create_directories(root / "many");
  std::printf("preparing %s: %llu MiB file, %d small files\n", root.c_str(),
              static_cast<unsigned long long>(o.get_mib), o.files);
  make_file(root / "get" / "big.bin", o.get_mib << 20);
  for (int i = 0; i < o.files; ++i) {
    const auto p = root / "many" / fmt::format("file-{:05}.txt", i);
    if (!fs::exists(p)) make_file(p, 100 + i % 900);
  }
  std::vector<char> block(1 << 20);
  std::mt19937_64 rng(7);
  for (auto& c : block) c = static_cast<char>(rng());

  // Both servers run as child processes on the same folder, so neither shares
  // a process with the client.
  const std::string conf = (o.dir / "rclone.conf").string();
  { std::FILE* f = std::fopen(conf.c_str(), "w"); if (f) std::fclose(f); }
  const std::uint16_t oport = free_port();
  pid_t ours = spawn({QV_DAV_SERVE, root.string(), "--port", std::to_string(oport), "--app-data",
                      (o.dir / "data").string()});
  const std::uint16_t rport = free_port();
  pid_t child = spawn({"rclone", "serve", "webdav", root.string(), "--addr", fmt::format("127.0.0.1:{}", rport),
                       "--config", conf});
  if (ours < 0 || child < 0) {
    std::fprintf(stderr, "cannot start the servers\n");
    return 1;
  }
  for (int i = 0; i < 200 && !(port_answers(oport) && port_answers(rport)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  int rc = 0;
  try {
    // Runs alternate between the two servers, so a busy moment of the machine
    // does not favour one of them.
    Samples sa, sb;
    for (int i = 0; i < o.runs; ++i) {
      run_once("ours", i, oport, o, block, sa);
      run_once("rclone", i, rport, o, block, sb);
    }
    const Figures a = figures(sa, o), b = figures(sb, o);
    std::printf("\n%-34s %12s %12s %8s\n", "best of runs", "ours", "rclone", "ratio");
    std::printf("%-34s %9.0f MiB/s %9.0f MiB/s %7.2fx\n", fmt::format("GET {} MiB", o.get_mib).c_str(), a.get_mbps,
                b.get_mbps, a.get_mbps / b.get_mbps);
    std::printf("%-34s %9.0f MiB/s %9.0f MiB/s %7.2fx\n", fmt::format("PUT {} MiB", o.put_mib).c_str(), a.put_mbps,
                b.put_mbps, a.put_mbps / b.put_mbps);
    std::printf("%-34s %10.1f ms %10.1f ms %7.2fx\n", fmt::format("PROPFIND depth 1, {} files", o.files).c_str(),
                a.propfind_ms, b.propfind_ms, b.propfind_ms / a.propfind_ms);
    std::printf("(PROPFIND answers: ours %llu bytes, rclone %llu bytes; ratio > 1 means ours is faster)\n",
                static_cast<unsigned long long>(a.propfind_bytes), static_cast<unsigned long long>(b.propfind_bytes));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    rc = 1;
  }
  for (pid_t p : {ours, child}) {
    ::kill(p, SIGTERM);
    ::waitpid(p, nullptr, 0);
  }
  if (own_dir) fs::remove_all(o.dir);
  return rc;
}

// Our WebDAV server against Debian's nginx (its DAV modules at their
// strongest settings: sendfile, open-file cache, no access log, a worker per
// core) and `rclone serve webdav`, on the same folder on loopback, each in a
// process of its own:
//   - 4 KiB GETs under wrk with keep-alive at several concurrencies
//     (-c1, -c8, -c64, -c256): requests per second and the server's CPU time
//     per request from /proc (nginx's workers included);
//   - GET of a large file, PUT of a large body over an existing file (no
//     Expect), both through one connection, with their CPU time;
//   - PROPFIND depth 1 of folders of 1k, 10k and 50k files: time and CPU per
//     request.
// Runs alternate between the servers (the first one changes each run), so a
// busy moment of the machine favours none; each figure is printed as the best
// and the median of the runs with ours over the peer's, and the machine's
// load average before and after.
// Our server is qv_dav_serve: the handler, pipeline and server of the
// application, logging through the application's sink at its default level
// into a file, as the application does.
//   qv_webdav_bench [--get-mib 1024] [--put-mib 256] [--files 1000,10000,50000]
//                   [--runs 5] [--wrk-seconds 5] [--conns 1,8,64,256]
//                   [--threads N] [--dir DIR] [--no-rclone]
//                   [--only small,get,put,propfind]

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
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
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

std::vector<int> int_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(std::stoi(item));
  return out;
}

struct Options {
  std::uint64_t get_mib = 1024;
  std::uint64_t put_mib = 256;
  std::vector<int> files = {1000, 10000, 50000};
  std::vector<int> conns = {1, 8, 64, 256};
  int runs = 5;
  int wrk_seconds = 5;
  unsigned threads = 0;  // ours: 0 is the server's own choice of loops
  bool rclone = true;
  fs::path dir;
  std::string only;  // comma-separated: small,get,put,propfind (empty: all)
  bool wants(std::string_view what) const {
    return only.empty() || ("," + only + ",").find("," + std::string(what) + ",") != std::string::npos;
  }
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

// Starts a program with standard input closed and its output to `out_fd`
// (or /dev/null).
pid_t spawn(std::vector<std::string> args, int out_fd = -1) {
  std::vector<char*> argv_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = ::posix_spawnp(&pid, argv_c[0], &fa, nullptr, argv_c.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Runs a program to its end and hands back its standard output.
std::string run_capture(std::vector<std::string> args) {
  const std::string program = args.front();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = spawn(std::move(args), fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + program);
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(program + " failed:\n" + out);
  return out;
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
  // Random bytes, no more of them than the file needs.
  std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20)));
  std::mt19937_64 rng(42);
  for (auto& c : block) c = static_cast<char>(rng());
  for (std::uint64_t left = size; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("short write");
    left -= n;
  }
  ::close(fd);
}

// CPU time (user + system) of a process and of the processes it started
// (nginx's workers), in seconds.
double cpu_seconds_of(pid_t pid) {
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(fmt::format("/proc/{}/stat", e->d_name));
    std::string line;
    if (!std::getline(f, line)) continue;
    // The command may hold spaces and brackets: fields count from the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    const long self = std::stol(e->d_name);
    if (self != pid && ppid != pid) continue;
    std::string skip;
    for (int i = 0; i < 9; ++i) rest >> skip;  // pgrp .. cmajflt
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    total += (utime + stime) / ticks;
  }
  ::closedir(d);
  return total;
}

struct Server {
  std::string name;
  std::uint16_t port = 0;
  pid_t pid = -1;
};

// nginx in the foreground with a configuration and prefix of its own below
// the benchmark's folder: the system's nginx service is never involved. Its
// settings are those of a tuned static and DAV server: a worker per core
// sharing the port (reuseport), sendfile with tcp_nopush, descriptors and
// metadata of served files cached, no access log.
pid_t start_nginx(const fs::path& prefix, const fs::path& root, std::uint16_t port) {
  fs::create_directories(prefix / "body");
  const fs::path conf = prefix / "nginx.conf";
  std::ofstream c(conf);
  // Workers run as the benchmark's user; as root nginx would switch them to
  // "nobody", who cannot read the private test files.
  if (::geteuid() == 0) c << "user root;\n";
  c << "worker_processes auto;\n"
    << "daemon off;\n"
    << "pid " << (prefix / "nginx.pid").string() << ";\n"
    << "error_log " << (prefix / "error.log").string() << ";\n"
    << "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n"
    << "events { worker_connections 4096; }\n"
    << "http {\n"
    << "  include /etc/nginx/mime.types;\n"
    << "  default_type application/octet-stream;\n"
    << "  sendfile on;\n"
    << "  tcp_nopush on;\n"
    << "  keepalive_requests 10000000;\n"
    << "  tcp_nodelay on;\n"
    << "  keepalive_timeout 120s;\n"
    << "  open_file_cache max=100000 inactive=60s;\n"
    << "  open_file_cache_valid 60s;\n"
    << "  open_file_cache_min_uses 1;\n"
    << "  open_file_cache_errors on;\n"
    << "  access_log off;\n"
    << "  client_body_temp_path " << (prefix / "body").string() << ";\n";
  for (const char* t : {"proxy", "fastcgi", "uwsgi", "scgi"})
    c << "  " << t << "_temp_path " << (prefix / "body").string() << ";\n";
  c << "  server {\n"
    << "    listen 127.0.0.1:" << port << " reuseport;\n"
    << "    root " << root.string() << ";\n"
    << "    client_max_body_size 0;\n"
    << "    location / {\n"
    << "      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
    << "      dav_ext_methods PROPFIND OPTIONS;\n"
    << "      create_full_put_path on;\n"
    << "      dav_access user:rw;\n"
    << "    }\n"
    << "  }\n"
    << "}\n";
  c.close();
  return spawn({"/usr/sbin/nginx", "-p", prefix.string() + "/", "-e", (prefix / "error.log").string(), "-c",
                conf.string()});
}

struct WrkFigures {
  double requests_per_s = 0;
  double cpu_us_per_request = 0;
};

// wrk keeps its connections alive; a thread per connection up to four, so
// that wrk itself is not what limits the higher concurrencies.
WrkFigures bench_wrk(const Server& s, const std::string& path, int conns, int seconds) {
  const int threads = std::min(conns, 4);
  const double cpu0 = cpu_seconds_of(s.pid);
  const std::string out = run_capture({"wrk", fmt::format("-t{}", threads), fmt::format("-c{}", conns),
                                       fmt::format("-d{}s", seconds),
                                       fmt::format("http://127.0.0.1:{}{}", s.port, path)});
  const double cpu1 = cpu_seconds_of(s.pid);
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos)
    throw std::runtime_error(s.name + ": wrk saw failed requests:\n" + out);
  std::smatch m;
  WrkFigures f;
  double requests = 0;
  if (std::regex_search(out, m, std::regex(R"((\d+) requests in)"))) requests = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.requests_per_s = std::stod(m[1]);
  if (requests <= 0 || f.requests_per_s <= 0) throw std::runtime_error(s.name + ": no wrk figures in:\n" + out);
  f.cpu_us_per_request = (cpu1 - cpu0) * 1e6 / requests;
  return f;
}

struct Samples {
  std::map<std::string, std::vector<double>> of;
  std::map<int, std::uint64_t> propfind_bytes;
};

std::string put_path(const Server& s) { return fmt::format("/put/{}.bin", s.name); }

// PROPFINDs of a folder repeated until about half a second has passed (at
// least `min_reps`), so that /proc's clock ticks measure their CPU time.
void bench_propfinds(const Server& s, int files, std::uint64_t& bytes, double& ms, double& cpu_ms) {
  const std::string path = fmt::format("/many-{}/", files);
  const double cpu0 = cpu_seconds_of(s.pid);
  const auto t0 = Clock::now();
  int reps = 0;
  double total = 0;
  while (reps < 3 || seconds_since(t0) < 0.5) {
    total += bench_propfind(s.port, path, bytes);
    ++reps;
  }
  const double cpu1 = cpu_seconds_of(s.pid);
  ms = total * 1000 / reps;
  cpu_ms = (cpu1 - cpu0) * 1000 / reps;
}

void run_once(const Server& s, const Options& o, const std::vector<char>& block, Samples& out) {
  if (o.wants("small")) {
    for (const int c : o.conns) {
      const auto w = bench_wrk(s, "/small/4k.bin", c, o.wrk_seconds);
      out.of[fmt::format("small_rps_{}", c)].push_back(w.requests_per_s);
      out.of[fmt::format("small_cpu_{}", c)].push_back(w.cpu_us_per_request);
    }
  }
  if (o.wants("get")) {
    const double cpu0 = cpu_seconds_of(s.pid);
    const double secs = bench_get(s.port, "/get/big.bin", o.get_mib << 20);
    const double cpu1 = cpu_seconds_of(s.pid);
    out.of["get_mbps"].push_back(static_cast<double>(o.get_mib) / secs);
    out.of["get_cpu"].push_back((cpu1 - cpu0) * 1000 / (static_cast<double>(o.get_mib) / 1024));
  }
  if (o.wants("put")) {
    // The file is there from the setup: every timed PUT replaces it.
    const double cpu0 = cpu_seconds_of(s.pid);
    const double secs = bench_put(s.port, put_path(s), o.put_mib << 20, block);
    const double cpu1 = cpu_seconds_of(s.pid);
    out.of["put_mbps"].push_back(static_cast<double>(o.put_mib) / secs);
    out.of["put_cpu"].push_back((cpu1 - cpu0) * 1000 / (static_cast<double>(o.put_mib) / 1024));
  }
  if (o.wants("propfind")) {
    for (const int n : o.files) {
      double ms = 0, cpu_ms = 0;
      bench_propfinds(s, n, out.propfind_bytes[n], ms, cpu_ms);
      out.of[fmt::format("propfind_ms_{}", n)].push_back(ms);
      out.of[fmt::format("propfind_cpu_{}", n)].push_back(cpu_ms);
    }
  }
}

double best_of(std::vector<double> v, bool higher_better) {
  return higher_better ? *std::max_element(v.begin(), v.end()) : *std::min_element(v.begin(), v.end());
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--no-rclone") {
      o.rclone = false;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n", k.c_str());
      return 2;
    }
    const std::string v = argv[++i];
    if (k == "--get-mib") o.get_mib = std::stoull(v);
    else if (k == "--put-mib") o.put_mib = std::stoull(v);
    else if (k == "--files") o.files = int_list(v);
    else if (k == "--conns") o.conns = int_list(v);
    else if (k == "--runs") o.runs = std::max(1, std::stoi(v));
    else if (k == "--wrk-seconds") o.wrk_seconds = std::max(1, std::stoi(v));
    else if (k == "--threads") o.threads = static_cast<unsigned>(std::stoul(v));
    else if (k == "--dir") o.dir = v;
    else if (k == "--only") o.only = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  const bool own_dir = o.dir.empty();
  if (own_dir) o.dir = fs::temp_directory_path() / fmt::format("qv-webdav-bench-{}", ::getpid());
  const fs::path root = o.dir / "root";
  for (const char* sub : {"get", "put", "small"}) fs::create_directories(root / sub);
  std::printf("preparing %s: %llu MiB file, folders of small files\n", root.c_str(),
              static_cast<unsigned long long>(o.get_mib));
  if (o.wants("get")) make_file(root / "get" / "big.bin", o.get_mib << 20);
  make_file(root / "small" / "4k.bin", 4096);
  if (o.wants("propfind")) {
    for (const int n : o.files) {
      const auto folder = root / fmt::format("many-{}", n);
      fs::create_directories(folder);
      for (int i = 0; i < n; ++i) {
        const auto p = folder / fmt::format("file-{:05}.txt", i);
        if (!fs::exists(p)) make_file(p, 100 + static_cast<std::uint64_t>(i % 900));
      }
    }
  }
  std::vector<char> block(1 << 20);
  std::mt19937_64 rng(7);
  for (auto& c : block) c = static_cast<char>(rng());

  const std::string conf = (o.dir / "rclone.conf").string();
  { std::FILE* f = std::fopen(conf.c_str(), "w"); if (f) std::fclose(f); }
  std::vector<Server> servers(o.rclone ? 3 : 2);
  servers[0].name = "ours";
  servers[0].port = free_port();
  std::vector<std::string> ours_args = {QV_DAV_SERVE, root.string(), "--port", std::to_string(servers[0].port),
                                        "--app-data", (o.dir / "data").string(), "--log-dir",
                                        (o.dir / "ours-log").string()};
  if (o.threads) {
    ours_args.push_back("--threads");
    ours_args.push_back(std::to_string(o.threads));
  }
  servers[0].pid = spawn(ours_args);
  servers[1].name = "nginx";
  servers[1].port = free_port();
  servers[1].pid = start_nginx(o.dir / "nginx", root, servers[1].port);
  if (o.rclone) {
    servers[2].name = "rclone";
    servers[2].port = free_port();
    servers[2].pid = spawn({"rclone", "serve", "webdav", root.string(), "--addr",
                            fmt::format("127.0.0.1:{}", servers[2].port), "--config", conf});
  }
  for (const auto& s : servers) {
    if (s.pid < 0) {
      std::fprintf(stderr, "cannot start %s\n", s.name.c_str());
      return 1;
    }
  }
  for (int i = 0; i < 200; ++i) {
    if (std::all_of(servers.begin(), servers.end(), [](const Server& s) { return port_answers(s.port); })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  int rc = 0;
  try {
    const std::string load_before = load_average();
    // A short warm-up each: the page cache holds the files for everyone, and
    // the PUT target exists before the timed PUTs replace it.
    for (const auto& s : servers) {
      if (o.wants("small")) bench_wrk(s, "/small/4k.bin", 8, 1);
      if (o.wants("put")) bench_put(s.port, put_path(s), o.put_mib << 20, block);
    }
    std::vector<Samples> samples(servers.size());
    for (int i = 0; i < o.runs; ++i) {
      for (std::size_t k = 0; k < servers.size(); ++k) {
        const std::size_t j = (k + static_cast<std::size_t>(i)) % servers.size();
        run_once(servers[j], o, block, samples[j]);
      }
      std::printf("run %d of %d done (load average %s)\n", i + 1, o.runs, load_average().c_str());
      std::fflush(stdout);
    }

    struct Row {
      std::string key;
      std::string label;
      const char* unit;
      bool higher_better;
    };
    std::vector<Row> rows;
    for (const int c : o.conns) {
      rows.push_back({fmt::format("small_rps_{}", c), fmt::format("4 KiB GET, wrk -c{}", c), "req/s", true});
      rows.push_back({fmt::format("small_cpu_{}", c), "  server CPU per request", "us", false});
    }
    rows.push_back({"get_mbps", fmt::format("GET {} MiB", o.get_mib), "MiB/s", true});
    rows.push_back({"get_cpu", "  server CPU per GiB", "ms", false});
    rows.push_back({"put_mbps", fmt::format("PUT {} MiB over a file", o.put_mib), "MiB/s", true});
    rows.push_back({"put_cpu", "  server CPU per GiB", "ms", false});
    for (const int n : o.files) {
      rows.push_back({fmt::format("propfind_ms_{}", n), fmt::format("PROPFIND depth 1, {} files", n), "ms", false});
      rows.push_back({fmt::format("propfind_cpu_{}", n), "  server CPU per request", "ms", false});
    }
    std::printf("\n%d runs, alternating; load average %s before, %s after; ratios are ours / peer "
                "(for req/s and MiB/s higher is better, for us and ms lower is better)\n",
                o.runs, load_before.c_str(), load_average().c_str());
    std::printf("%-30s %-6s %-6s %10s %10s %10s %9s %9s\n", "", "", "", "ours", "nginx", "rclone", "/nginx",
                "/rclone");
    for (const auto& r : rows) {
      if (samples[0].of[r.key].empty()) continue;
      for (const bool best : {true, false}) {
        double v[3] = {0, 0, 0};
        for (std::size_t j = 0; j < servers.size(); ++j) {
          const auto& s = samples[j].of[r.key];
          v[j] = best ? best_of(s, r.higher_better) : median_of(s);
        }
        std::printf("%-30s %-6s %-6s %10.1f %10.1f %10.1f %8.2fx %8.2fx\n", best ? r.label.c_str() : "", r.unit,
                    best ? "best" : "median", v[0], v[1], v[2], v[0] / v[1], v[2] > 0 ? v[0] / v[2] : 0.0);
      }
    }
    // Every run's figure, in the order the runs went: a median far from the
    // best shows here as one slow run or as a drift.
    std::printf("\nevery run (ours; nginx%s):\n", servers.size() > 2 ? "; rclone" : "");
    for (const auto& r : rows) {
      if (samples[0].of[r.key].empty()) continue;
      std::printf("  %-16s", r.key.c_str());
      for (std::size_t j = 0; j < servers.size(); ++j) {
        std::printf(j ? " ;" : "");
        for (const double v : samples[j].of[r.key]) std::printf(" %.1f", v);
      }
      std::printf("\n");
    }
    if (o.wants("propfind")) {
      for (const int n : o.files) {
        std::printf("(PROPFIND answers at %d files:", n);
        for (std::size_t j = 0; j < servers.size(); ++j)
          std::printf(" %s %llu bytes", servers[j].name.c_str(),
                      static_cast<unsigned long long>(samples[j].propfind_bytes[n]));
        std::printf(")\n");
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    rc = 1;
  }
  for (const auto& s : servers) {
    ::kill(s.pid, SIGTERM);
    ::waitpid(s.pid, nullptr, 0);
  }
  if (own_dir) fs::remove_all(o.dir);
  return rc;
}

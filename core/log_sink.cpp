#include "core/log_sink.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fs = std::filesystem;
using common::logging::Level;

namespace core::log_sink {
namespace {

// The page's own console lines come back through the log; echoing them to the
// page again would loop whenever the page prints what it receives.
constexpr std::string_view kPageConsoleTarget = "corvel::console";

thread_local bool t_in_console = false;

std::tm local_tm(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool smoke_test_switch() {
  const char* v = std::getenv(kSmokeTestVar.data());
  return v != nullptr && std::strcmp(v, "1") == 0;
}

int console_level(Level level) {
  switch (level) {
    case Level::Error: return 5;
    case Level::Warn: return 4;
    case Level::Info: return 3;
    case Level::Debug: return 2;
    case Level::Trace: return 1;
  }
  return 3;
}

std::string header(const std::tm& t, Level level, std::string_view target) {
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec, common::logging::level_name(level), target);
}

std::string rotation_stamp(const std::tm& t) {
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec);
}

Sink::Sink(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return std::time(nullptr); };
  if (options_.console)
    console_ = std::make_shared<const std::function<void(const std::string&, int)>>(std::move(options_.console));
}

Sink::~Sink() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path Sink::current_path() const { return options_.folder / (options_.base_name + ".log"); }

std::string Sink::last_error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void Sink::set_console(std::function<void(const std::string&, int)> console) {
  auto next = console ? std::make_shared<const std::function<void(const std::string&, int)>>(std::move(console))
                      : nullptr;
  std::lock_guard lock(console_mutex_);
  console_ = std::move(next);
}

bool Sink::open_file_locked() {
  std::error_code ec;
  fs::create_directories(options_.folder, ec);
  const auto path = current_path();
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error_ = fmt::format("cannot open {}: {}", path.string(), std::strerror(errno));
    return false;
  }
  struct stat st{};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

void Sink::open() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) return;
  if (!open_file_locked()) return;
  if (size_ >= options_.max_bytes) rotate_locked();
  prune_locked(options_.keep);
}

// Deletes the oldest stamped files (by stamp text) until at most `keep` remain.
void Sink::prune_locked(std::size_t keep) {
  const std::string prefix = options_.base_name + "_";
  std::vector<std::string> rotated;
  std::error_code ec;
  for (fs::directory_iterator it(options_.folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".log") &&
        it->is_regular_file(ec))
      rotated.push_back(name);
  }
  std::sort(rotated.begin(), rotated.end());
  for (std::size_t i = 0; rotated.size() - i > keep; ++i) fs::remove(options_.folder / rotated[i], ec);
}

void Sink::rotate_locked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const auto current = current_path();
  std::error_code ec;
  if (fs::exists(current, ec)) {
    prune_locked(options_.keep > 0 ? options_.keep - 1 : 0);
    const auto stamped =
        options_.folder / (options_.base_name + "_" + rotation_stamp(local_tm(options_.clock())) + ".log");
    if (fs::exists(stamped, ec)) {
      // A second rotation within the same second: keep the earlier file.
      fs::rename(stamped, fs::path(stamped.string() + ".bak"), ec);
    }
    fs::rename(current, stamped, ec);
    if (ec) error_ = fmt::format("cannot rotate {}: {}", current.string(), ec.message());
  }
  open_file_locked();
}

const std::string& Sink::prefix_for_locked(std::time_t now) {
  if (now != cached_second_) {
    cached_second_ = now;
    cached_tm_ = local_tm(now);
    const auto& t = cached_tm_;
    cached_prefix_ = fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", t.tm_year + 1900, t.tm_mon + 1,
                                 t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  }
  return cached_prefix_;
}

void Sink::write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::Trace) return;
  thread_local std::string line;
  line.clear();
  {
    std::lock_guard lock(mutex_);
    line += prefix_for_locked(options_.clock());
    line += '[';
    line += common::logging::level_name(level);
    line += "][";
    line += target;
    line += "] ";
    line += message;
    line += '\n';
    if (fd_ >= 0) {
      if (size_ > 0 && size_ + line.size() > options_.max_bytes) rotate_locked();
      if (fd_ >= 0) {
        if (write_all(fd_, line.data(), line.size())) size_ += line.size();
        else error_ = fmt::format("cannot write {}: {}", current_path().string(), std::strerror(errno));
      }
    }
    if (options_.to_stdout) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  }
  if (!options_.console_enabled || t_in_console || target == kPageConsoleTarget) return;
  std::shared_ptr<const std::function<void(const std::string&, int)>> console;
  {
    std::lock_guard lock(console_mutex_);
    console = console_;
  }
  if (!console) return;
  t_in_console = true;
  try {
    (*console)(line.substr(0, line.size() - 1), console_level(level));
  } catch (...) {
    // The console is best effort; the file already has the record.
  }
  t_in_console = false;
}

std::shared_ptr<Sink> install(const fs::path& folder, const std::string& product_name) {
  const bool smoke = smoke_test_switch();
  Options o;
  o.folder = folder;
  o.base_name = product_name;
  o.to_stdout = !smoke;
  o.console_enabled = !smoke;
  auto sink = std::make_shared<Sink>(std::move(o));
  sink->open();
  common::logging::set_sink(
      [sink](Level level, std::string_view target, std::string_view message) { sink->write(level, target, message); });
  return sink;
}

}  // namespace core::log_sink

#include "core/log_sink.hpp"

#include "common/log_level.hpp"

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
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) ::close(fd_);
}

fs::path Sink::current_path() const { return options_.folder / (options_.base_name + ".log"); }

std::string Sink::last_error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

void Sink::set_console(std::function<void(const std::string&, int)> console) {
  auto next = console ? std::make_shared<const std::function<void(const std::string&, int)>>(std::move(console))
                      : nullptr;
  std::lock_guard lock(console_mutex_);
  console_ = std::move(next);
}

bool Sink::open_file() {
  std::error_code ec;
  fs::create_directories(options_.folder, ec);
  const auto path = current_path();
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    std::lock_guard lock(error_mutex_);
    error_ = fmt::format("cannot open {}: {}", path.string(), std::strerror(errno));
    return false;
  }
  struct stat st{};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

void Sink::open() {
  {
    std::lock_guard lock(mutex_);
    if (file_on_ || writer_.joinable()) return;
  }
  if (!open_file()) return;
  if (size_ >= options_.max_bytes) rotate();
  prune(options_.keep);
  std::lock_guard lock(mutex_);
  file_on_ = fd_ >= 0;
  if (file_on_) writer_ = std::thread([this] { writer_loop(); });
}

// Deletes the oldest stamped files (by stamp text) until at most `keep` remain.
void Sink::prune(std::size_t keep) {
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

void Sink::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const auto current = current_path();
  std::error_code ec;
  if (fs::exists(current, ec)) {
    prune(options_.keep > 0 ? options_.keep - 1 : 0);
    const auto stamped =
        options_.folder / (options_.base_name + "_" + rotation_stamp(local_tm(options_.clock())) + ".log");
    if (fs::exists(stamped, ec)) {
      // A second rotation within the same second: keep the earlier file.
      fs::rename(stamped, fs::path(stamped.string() + ".bak"), ec);
    }
    fs::rename(current, stamped, ec);
    if (ec) {
      std::lock_guard lock(error_mutex_);
      error_ = fmt::format("cannot rotate {}: {}", current.string(), ec.message());
    }
  }
  open_file();
}

// Appends queued records in order, rotating before a record that would take a
// non-empty file past the limit; records between rotations go in one write.
void Sink::append_batch(const std::string& bytes, const std::vector<std::uint32_t>& lengths) {
  std::size_t run_start = 0, run_len = 0, offset = 0;
  auto write_run = [&] {
    if (run_len == 0) return;
    if (fd_ >= 0 && write_all(fd_, bytes.data() + run_start, run_len)) {
      size_ += run_len;
    } else if (fd_ >= 0) {
      std::lock_guard lock(error_mutex_);
      error_ = fmt::format("cannot write {}: {}", current_path().string(), std::strerror(errno));
    }
    run_len = 0;
  };
  for (const auto len : lengths) {
    const std::uint64_t size_after_run = size_ + run_len;
    if (size_after_run > 0 && size_after_run + len > options_.max_bytes) {
      write_run();
      rotate();
    }
    if (run_len == 0) run_start = offset;
    run_len += len;
    offset += len;
  }
  write_run();
}

void Sink::writer_loop() {
  std::string batch;
  std::vector<std::uint32_t> lengths;
  std::unique_lock lock(mutex_);
  for (;;) {
    writer_idle_ = true;
    wake_.wait(lock, [&] { return stop_ || flush_now_ || !pending_.empty(); });
    writer_idle_ = false;
    if (!stop_ && !flush_now_) {
      // Let a burst gather so that it goes to the file in one write.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      lock.lock();
    }
    flush_now_ = false;
    batch.swap(pending_);
    lengths.swap(pending_lengths_);
    const auto target = queued_;
    lock.unlock();
    append_batch(batch, lengths);
    batch.clear();
    lengths.clear();
    lock.lock();
    written_ = target;
    flushed_.notify_all();
    if (stop_ && pending_.empty()) return;
  }
}

void Sink::flush() {
  std::unique_lock lock(mutex_);
  if (!writer_.joinable()) return;
  const auto target = queued_;
  flush_now_ = true;
  wake_.notify_one();
  flushed_.wait(lock, [&] { return written_ >= target; });
}

void Sink::write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::Trace) return;
  // The line is built on the caller's thread, outside any lock: only the
  // hand-over to the writer is serialised.
  thread_local std::string line;
  thread_local std::time_t t_second = -1;
  thread_local std::string t_prefix;  // "[date][time]" of t_second
  const auto now = options_.clock();
  if (now != t_second) {
    t_second = now;
    const auto t = local_tm(now);
    t_prefix = fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                           t.tm_hour, t.tm_min, t.tm_sec);
  }
  line.clear();
  line += t_prefix;
  line += '[';
  line += common::logging::level_name(level);
  line += "][";
  line += target;
  line += "] ";
  line += message;
  line += '\n';
  if (file_on_.load(std::memory_order_acquire)) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      wake = pending_.empty() && writer_idle_;
      pending_ += line;
      pending_lengths_.push_back(static_cast<std::uint32_t>(line.size()));
      ++queued_;
    }
    if (wake) wake_.notify_one();
  }
  if (options_.to_stdout) {
    // One call per line: stdio writes it whole.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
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
  common::logging::set_lowest_level(Level::Debug);
  common::logging::set_flush([weak = std::weak_ptr<Sink>(sink)] {
    if (auto s = weak.lock()) s->flush();
  });
  return sink;
}

}  // namespace core::log_sink

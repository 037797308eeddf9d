#include "core/log_sink.hpp"

#include "common/log_level.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using common::logging::Level;

namespace core::log_sink {
namespace {

// The page's own console lines come back through the log; echoing them to the
// page again would loop whenever the page prints what it receives.
constexpr std::string_view kPageConsoleTarget = "corvel::console";

thread_local bool t_in_console = false;

// A thread's own state for writing records. Another thread-local object's
// destructor may still log after this one is gone; the flag (trivially
// destructible, so always readable) sends such a record the slow way.
thread_local bool t_state_gone = false;

// Sinks are told apart by a number never reused, so that a thread's cached
// queue is never taken for the queue of a later sink at the same address.
std::atomic<std::uint64_t> g_next_sink_id{1};

// Records are stamped on the monotonic clock: the writer merges the threads'
// queues by stamp, which keeps a record written after another (on any
// thread) after it in the file.
std::uint64_t stamp_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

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

// Records travel in fixed-size chunks that go back to a pool once written, so
// a busy sink reuses the same memory instead of growing fresh buffers (a
// first touch of a page costs more than the copy into it).
struct Sink::Chunk {
  static constexpr std::size_t kSize = 64 * 1024;
  struct Record {
    std::uint64_t stamp;
    std::uint32_t length;
  };
  explicit Chunk(std::size_t capacity) : data(new char[capacity]), capacity(capacity) { records.reserve(512); }
  std::unique_ptr<char[]> data;
  std::size_t capacity;
  std::size_t used = 0;
  std::vector<Record> records;
  std::size_t next = 0, offset = 0;  // the writer's position
  bool consumed() const { return next == records.size(); }
};

struct Sink::Slot {
  // Filled by the owning thread, taken by the writer.
  std::mutex mutex;
  std::unique_ptr<Chunk> current;
  std::vector<std::unique_ptr<Chunk>> full;
  // The writer's alone: taken chunks with records not yet written (stamped at
  // or after a cut), oldest first.
  std::deque<std::unique_ptr<Chunk>> held;

  // Under `mutex`, or once the owning thread is gone.
  bool has_records() const {
    return !full.empty() || !held.empty() || (current && !current->records.empty());
  }
};

Sink::Sink(Options options) : options_(std::move(options)), id_(g_next_sink_id.fetch_add(1)) {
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
// A file moved aside by a second rotation within one second (".log.bak") is
// a rotated file too, older than the one of its stamp: counted, it cannot
// pile up under a flood of records.
void Sink::prune(std::size_t keep) {
  const std::string prefix = options_.base_name + "_";
  std::vector<std::pair<std::string, std::string>> rotated;  // order key, name
  std::error_code ec;
  for (fs::directory_iterator it(options_.folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    const bool bak = name.ends_with(".log.bak");
    const std::string log_name = bak ? name.substr(0, name.size() - 4) : name;
    if (log_name.size() > prefix.size() + 4 && log_name.starts_with(prefix) && log_name.ends_with(".log") &&
        it->is_regular_file(ec))
      rotated.emplace_back(log_name + (bak ? "0" : "1"), std::move(name));
  }
  std::sort(rotated.begin(), rotated.end());
  for (std::size_t i = 0; rotated.size() - i > keep; ++i) fs::remove(options_.folder / rotated[i].second, ec);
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

// Appends records in order, rotating before a record that would take a
// non-empty file past the limit; records between rotations go in one write.
void Sink::append_records(const char* bytes, const std::vector<std::uint32_t>& lengths) {
  std::size_t run_start = 0, run_len = 0, offset = 0;
  auto write_run = [&] {
    if (run_len == 0) return;
    if (fd_ >= 0 && write_all(fd_, bytes + run_start, run_len)) {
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

struct Sink::ThreadState {
  ~ThreadState() { t_state_gone = true; }
  std::string line;
  std::time_t second = -1;
  std::string prefix;  // "[date][time]" of `second`
  std::uint64_t sink = 0;
  std::shared_ptr<Slot> slot;  // this thread's queue in `sink`
};

Sink::ThreadState& Sink::thread_state(std::optional<ThreadState>& fallback) {
  if (t_state_gone) return fallback.emplace();
  thread_local ThreadState state;
  return state;
}

std::shared_ptr<Sink::Slot> Sink::register_slot() {
  auto slot = std::make_shared<Slot>();
  std::lock_guard lock(slots_mutex_);
  slots_.push_back(slot);
  return slot;
}

Sink::Slot& Sink::own_slot(ThreadState& state) {
  if (state.sink != id_ || !state.slot) {
    // A previous sink's queue, if any, is that writer's to drop; a fallback
    // state's queue is dropped once written.
    state.slot = register_slot();
    state.sink = id_;
  }
  return *state.slot;
}

std::unique_ptr<Sink::Chunk> Sink::take_chunk(std::size_t at_least) {
  if (at_least > Chunk::kSize) return std::make_unique<Chunk>(at_least);
  {
    std::lock_guard lock(pool_mutex_);
    if (!pool_.empty()) {
      auto chunk = std::move(pool_.back());
      pool_.pop_back();
      return chunk;
    }
  }
  return std::make_unique<Chunk>(Chunk::kSize);
}

void Sink::recycle(std::unique_ptr<Chunk> chunk) {
  constexpr std::size_t kPooled = 64;  // 4 MiB kept at most
  if (chunk->capacity != Chunk::kSize) return;
  chunk->used = chunk->next = chunk->offset = 0;
  chunk->records.clear();
  std::lock_guard lock(pool_mutex_);
  if (pool_.size() < kPooled) pool_.push_back(std::move(chunk));
}

void Sink::drain(std::uint64_t cut) {
  std::vector<Slot*> slots;
  std::vector<Slot*> orphans;  // their threads have ended or moved to another sink
  {
    std::lock_guard lock(slots_mutex_);
    for (const auto& s : slots_) {
      slots.push_back(s.get());
      if (s.use_count() == 1) orphans.push_back(s.get());
    }
  }
  // Pairs with the release of the thread's reference: its last records are
  // seen below.
  std::atomic_thread_fence(std::memory_order_acquire);

  for (Slot* s : slots) {
    std::lock_guard lock(s->mutex);
    for (auto& c : s->full) s->held.push_back(std::move(c));
    s->full.clear();
    if (s->current && !s->current->records.empty()) s->held.push_back(std::move(s->current));
  }
  // The slot's next record, or null; written chunks go back to the pool.
  auto head = [&](Slot* s) -> const Chunk::Record* {
    while (!s->held.empty()) {
      Chunk& c = *s->held.front();
      if (!c.consumed()) return &c.records[c.next];
      recycle(std::move(s->held.front()));
      s->held.pop_front();
    }
    return nullptr;
  };
  auto emit = [&](const char* bytes, std::size_t size, const std::vector<std::uint32_t>& lengths) {
    append_records(bytes, lengths);
    if (options_.to_stdout) {
      std::fwrite(bytes, 1, size, stdout);
      std::fflush(stdout);
    }
  };
  auto write_out = [&] {
    if (out_lengths_.empty()) return;
    emit(out_.get(), out_used_, out_lengths_);
    out_used_ = 0;
    out_lengths_.clear();
  };
  if (!out_) out_.reset(new char[kOutBytes]);
  // Only slots with records before the cut take part; one leaves the merge
  // as soon as it has none left.
  std::vector<Slot*> active;
  for (Slot* s : slots)
    if (const auto* r = head(s); r && r->stamp < cut) active.push_back(s);
  while (!active.empty()) {
    Slot* first = nullptr;
    const Chunk::Record* first_record = nullptr;
    for (std::size_t i = 0; i < active.size();) {
      const auto* r = head(active[i]);
      if (!r || r->stamp >= cut) {
        active[i] = active.back();
        active.pop_back();
        continue;
      }
      if (!first_record || r->stamp < first_record->stamp) first = active[i], first_record = r;
      ++i;
    }
    if (!first) break;
    Chunk& c = *first->held.front();
    const std::size_t len = first_record->length;
    if (out_used_ + len > kOutBytes) write_out();
    if (len > kOutBytes) {
      emit(c.data.get() + c.offset, len, {static_cast<std::uint32_t>(len)});
    } else {
      std::memcpy(out_.get() + out_used_, c.data.get() + c.offset, len);
      out_used_ += len;
      out_lengths_.push_back(static_cast<std::uint32_t>(len));
    }
    c.offset += len;
    ++c.next;
  }
  write_out();

  if (orphans.empty()) return;
  std::lock_guard lock(slots_mutex_);
  std::erase_if(slots_, [&](const std::shared_ptr<Slot>& s) {
    return std::find(orphans.begin(), orphans.end(), s.get()) != orphans.end() && !s->has_records();
  });
}

void Sink::writer_loop() {
  // Standard output may be a pipe whose reader has gone: its write fails
  // instead of ending the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const auto queued = [&] {
    std::lock_guard slots_lock(slots_mutex_);
    for (const auto& s : slots_) {
      std::lock_guard slot_lock(s->mutex);
      if (s->has_records()) return true;
    }
    return false;
  };
  // After a batch the writer looks for the next one before it idles: while
  // records keep coming, callers find it awake and never pay for waking it.
  // Each look costs a wake-up and a write of the file, whatever the batch
  // holds, so under steady load it looks once every 20 ms (a flush or the end
  // cuts the wait short).
  constexpr int kPolls = 1;
  constexpr auto kPollEvery = std::chrono::milliseconds(20);
  const auto asked = [&] { return stop_ || flush_to_ >= done_to_; };
  int polls_left = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!asked() && polls_left > 0) {
      wake_.wait_for(lock, kPollEvery, asked);
      if (!asked()) {
        lock.unlock();
        const bool more = queued();
        lock.lock();
        if (!more && !asked()) {
          --polls_left;
          continue;
        }
      }
    } else if (!stop_ && flush_to_ < done_to_) {
      // Idle unless a queue has records; a caller that finds the writer idle
      // wakes it (the fences on both sides make one of the two see the other).
      writer_idle_.store(true, std::memory_order_seq_cst);
      if (!queued())
        wake_.wait(lock, [&] { return stop_ || flush_to_ >= done_to_ || !writer_idle_.load(); });
      writer_idle_.store(false);
      if (!stop_ && flush_to_ < done_to_) {
        // Let a burst gather so that it goes to the file in one write.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        lock.lock();
      }
    }
    polls_left = kPolls;
    const bool last = stop_;
    // Only records stamped before the cut are written this round: one stamped
    // later may have been preceded by a record still on its way to its queue.
    const std::uint64_t cut = last ? UINT64_MAX : stamp_now();
    lock.unlock();
    drain(cut);
    lock.lock();
    done_to_ = cut;
    flushed_.notify_all();
    if (last) return;
  }
}

void Sink::flush() {
  std::unique_lock lock(mutex_);
  if (!writer_.joinable()) return;
  const auto target = stamp_now();
  flush_to_ = std::max(flush_to_, target);
  wake_.notify_one();
  flushed_.wait(lock, [&] { return done_to_ > target; });
}

void Sink::write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::Trace) return;
  // The line is built on the caller's thread, outside any lock: only the
  // hand-over to the writer is serialised.
  std::optional<ThreadState> fallback;
  ThreadState& state = thread_state(fallback);
  auto& line = state.line;
  const auto now = options_.clock();
  if (now != state.second) {
    state.second = now;
    const auto t = local_tm(now);
    state.prefix = fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                               t.tm_hour, t.tm_min, t.tm_sec);
  }
  line.clear();
  line += state.prefix;
  line += '[';
  line += common::logging::level_name(level);
  line += "][";
  line += target;
  line += "] ";
  line += message;
  line += '\n';
  const bool queued = file_on_.load(std::memory_order_acquire);
  if (queued) {
    // The writer copies the record to standard output too, a batch per call.
    Slot& slot = own_slot(state);
    const auto stamp = stamp_now();
    {
      std::lock_guard lock(slot.mutex);  // shared with the writer only
      auto& chunk = slot.current;
      if (chunk && chunk->capacity - chunk->used < line.size()) slot.full.push_back(std::move(chunk));
      if (!chunk) chunk = take_chunk(line.size());
      std::memcpy(chunk->data.get() + chunk->used, line.data(), line.size());
      chunk->used += line.size();
      chunk->records.push_back({stamp, static_cast<std::uint32_t>(line.size())});
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (writer_idle_.load(std::memory_order_relaxed) && writer_idle_.exchange(false)) {
      std::lock_guard lock(mutex_);
      wake_.notify_one();
    }
  }
  if (options_.to_stdout && !queued) {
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
  std::uint64_t held = 0;
  {
    std::lock_guard lock(console_budget_mutex_);
    if (!console_budget_.take()) {
      ++console_held_;
      return;
    }
    held = std::exchange(console_held_, 0);
  }
  t_in_console = true;
  try {
    if (held)
      (*console)(fmt::format("{}[WARN][{}] {} log lines not shown here: more than {} a second (the log file has them)",
                             state.prefix, target, held, kConsoleLinesPerSecond),
                 console_level(Level::Warn));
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

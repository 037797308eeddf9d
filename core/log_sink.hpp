#pragma once
// The application's log sink: one line per record, the level before the target,
//   [YYYY-MM-DD][HH:MM:SS][LEVEL][target] message
// written to the log file (rotated at 5 MiB, three stamped files kept), to
// standard output and to the web views ("log://log"). Shared by every thread;
// each record is written whole.
//
// The file is written by a thread of the sink's own: a caller formats its
// record on its own thread and queues it in a buffer of that thread's, so
// callers on several threads never wait for each other. The writer takes the
// buffers a moment later (about a millisecond after an idle spell, up to 20 ms
// under steady load) and appends their records in the order they were
// written, one write per batch (to standard output too).
// flush() waits until everything queued is in the file; the sink flushes when
// it is destroyed.
#include "common/log.hpp"
#include "common/rate_limit.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <condition_variable>
#include <thread>
#include <vector>

namespace core::log_sink {

inline constexpr std::uint64_t kMaxFileBytes = 5'242'880;
inline constexpr std::size_t kKeptRotated = 3;
inline constexpr std::string_view kConsoleEvent = "log://log";
// Lines to the pages: every line costs the page a redraw of its log view, so
// past a burst they go at a steady rate; the rest are counted and the count
// shown with the next line that goes. Far above what the application writes
// on its own (a start of mirroring writes about a hundred).
inline constexpr double kConsoleLinesPerSecond = 50;
inline constexpr double kConsoleBurst = 300;
inline constexpr std::string_view kSmokeTestVar = "QE_RTSP_SMOKE_TEST";

// The smoke-test switch is on only for the exact value "1".
bool smoke_test_switch();

// 5 ERROR, 4 WARN, 3 INFO, 2 DEBUG, 1 TRACE.
int console_level(common::logging::Level level);

// "[2026-12-14][11:36:48][INFO][quorvane_desktop] " for the given local time.
std::string header(const std::tm& local, common::logging::Level level, std::string_view target);

// "YYYY-MM-DD_HH-MM-SS", the stamp of a rotated file.
std::string rotation_stamp(const std::tm& local);

struct Options {
  std::filesystem::path folder;   // created when missing
  std::string base_name;          // the product name; the file is base_name + ".log"
  std::uint64_t max_bytes = kMaxFileBytes;
  std::size_t keep = kKeptRotated;
  bool to_stdout = true;
  // Receives (formatted line without the line feed, level number). May be set later.
  std::function<void(const std::string& line, int level)> console;
  bool console_enabled = true;
  // Local time source (tests fix it to force same-second rotations).
  std::function<std::time_t()> clock;
};

class Sink {
 public:
  explicit Sink(Options options);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Opens the current file, rotating an oversized one and pruning old ones.
  // A failure leaves the file output off (the other outputs still work).
  void open();

  void write(common::logging::Level level, std::string_view target, std::string_view message);
  // Returns once every record written before the call is in the file.
  void flush();

  // The interface console becomes reachable once the application exists.
  void set_console(std::function<void(const std::string& line, int level)> console);

  std::filesystem::path current_path() const;
  // The file output's last failure, empty when none (tests, diagnostics).
  std::string last_error() const;

 private:
  struct Chunk;  // a piece of a queue
  struct Slot;   // one writing thread's queue

  struct ThreadState;  // a writing thread's line buffer and queue

  static ThreadState& thread_state(std::optional<ThreadState>& fallback);
  std::shared_ptr<Slot> register_slot();
  Slot& own_slot(ThreadState& state);
  std::unique_ptr<Chunk> take_chunk(std::size_t at_least);
  void recycle(std::unique_ptr<Chunk> chunk);
  // File state: the writer thread's alone once it runs.
  void rotate();
  void prune(std::size_t keep_before_rename);
  bool open_file();
  void append_records(const char* bytes, const std::vector<std::uint32_t>& lengths);
  // Writes every queued record stamped before `cut`, in stamp order.
  void drain(std::uint64_t cut);
  void writer_loop();

  Options options_;
  const std::uint64_t id_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  mutable std::mutex error_mutex_;
  std::string error_;

  // The writing threads' queues; entries are removed by the writer alone.
  std::mutex slots_mutex_;
  std::vector<std::shared_ptr<Slot>> slots_;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<Chunk>> pool_;
  // The writer's output buffer: merged records go to the file from here.
  static constexpr std::size_t kOutBytes = 256 * 1024;
  std::unique_ptr<char[]> out_;
  std::size_t out_used_ = 0;
  std::vector<std::uint32_t> out_lengths_;

  // Waking the writer and waiting for it.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::atomic<bool> writer_idle_{false};
  std::uint64_t flush_to_ = 0, done_to_ = 1;  // stamps: asked for, written before
  bool stop_ = false;
  std::atomic<bool> file_on_{false};
  std::thread writer_;
  std::shared_ptr<const std::function<void(const std::string&, int)>> console_;
  std::mutex console_mutex_;
  std::mutex console_budget_mutex_;
  common::TokenBucket console_budget_{kConsoleLinesPerSecond, kConsoleBurst};
  std::uint64_t console_held_ = 0;
};

// The sink of the running application, configured as start-up wants it:
// level Debug (trace dropped), local time, the file in `folder`, plus standard
// output and the interface console unless the smoke-test switch is on.
// Installs it as the process-wide sink of common::logging.
std::shared_ptr<Sink> install(const std::filesystem::path& folder, const std::string& product_name);

}  // namespace core::log_sink

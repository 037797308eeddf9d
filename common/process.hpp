#pragma once
// Child processes for every outside program the application starts (adb,
// ffmpeg, xdg-open, ping, ...): started from an argv vector by fork and exec,
// never through a shell, with standard input /dev/null and no descriptor above
// 2 passed on, and waited for on the async runtime without holding a thread
// (or, for callers on a thread of their own, by run_blocking). Every child is
// reaped: by a wait, or in the background when its handle is dropped.
// Every child ends when we end, however we end (but what spawn_detached
// starts for the user): it is started with a
// parent-death signal, from one thread that lives as long as the process
// (Linux sends that signal when the forking *thread* ends).
// common/spawn.hpp has the light entry points for callers without Asio.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace common::process {

enum class Stdio {
  Capture,  // a pipe, read to the end by wait()
  Discard,  // /dev/null: nothing can block on a full pipe nobody reads
  Inherit,  // the parent's stream
};

struct SpawnOptions {
  Stdio out = Stdio::Capture;
  Stdio err = Stdio::Capture;
  // Standard input: /dev/null (Discard) or a pipe that write_stdin fills
  // (Capture). Inherit is taken as Discard.
  Stdio in = Stdio::Discard;
  std::string cwd{};  // working folder of the child; empty: ours
  // SIGKILL reaches the child when this process ends, and it is recorded
  // for end_leftover_children. Off only for programs the user keeps, such as
  // the viewer an opener starts.
  bool end_with_parent = true;
  // Descriptors the child gets open: the first as 3, the next as 4, and so
  // on (such as a socket ffmpeg reads as "pipe:3"). Handing over an open
  // descriptor leaves no window in which another process could take it, as
  // it could a port number. Ours stay open; at most 8.
  std::vector<int> pass_fds{};
};

// Which captured stream a line came from.
enum class Stream { Out, Err };

// A line of a captured stream, without its end: a line ends at a line feed
// or at a carriage return ("\r\n" ends one line, not two), and the end of
// the stream ends an unfinished last line. A line longer than 64 KiB is
// handed over in pieces of that size. Called on the wait's strand, one line
// at a time, in the order of each stream.
using LineHandler = std::function<void(Stream stream, std::string_view line)>;

// Splits bytes into lines as LineHandler describes; exposed for tests.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& line);
  void finish(const std::function<void(std::string_view)>& line);  // the unfinished last line, if any

 private:
  std::string partial_;
  bool after_cr_ = false;
};

struct Completed {
  std::optional<int> exit_code;  // absent when a signal ended the process
  int signal = 0;                // that signal, else 0
  bool timed_out = false;        // killed because the time limit ran out
  std::string out;               // captured bytes, as written
  std::string err;
};

// A started child. Movable, not copyable.
class Child {
 public:
  // Starts argv[0] (searched on PATH when it has no "/"); standard input is
  // /dev/null and descriptors other than 0-2 are not passed on. The error is
  // the system's text for the failure to start, such as
  // "No such file or directory (os error 2)".
  static std::expected<Child, std::string> spawn(const std::vector<std::string>& argv, SpawnOptions options = {});

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Still running and not waited for: reaped in the background.
  ~Child();

  pid_t pid() const;

  // Sends the signal unless the child has been reaped already (no stray
  // signal to a recycled process id). Errors are ignored.
  void signal(int sig);
  void kill();  // SIGKILL, then waits up to 2 s for the process to end

  // The process has not ended yet (whether or not anyone reaped it).
  bool running() const;

  // Writes all of the bytes into the child's standard input (spawned with
  // in = Capture), waiting at most `timeout` in all for the pipe to take
  // them, so a child that stopped reading cannot hold the writer. Errors:
  // "standard input is not a pipe", "standard input is closed", "write timed
  // out after N ms", or the system's text ("Broken pipe (os error 32)" once
  // the child is gone; no SIGPIPE is raised). Writers of one child are
  // serialised, so pictures never interleave.
  std::expected<void, std::string> write_stdin(const std::uint8_t* data, std::size_t size,
                                               std::chrono::milliseconds timeout);
  // The child sees the end of its input. Also done when the last handle goes.
  void close_stdin();

  // Reads the captured streams and waits for the end, on the awaiting
  // coroutine's executor (a handle is not tied to the runtime that started
  // it). Call once. A time
  // limit kills the child when it runs out (timed_out is then set). When the
  // awaiting coroutine is cancelled, the child is killed and reaped and the
  // operation ends with "cancelled".
  boost::asio::awaitable<std::expected<Completed, std::string>> wait(
      std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

  // As wait(), but the captured streams are handed to on_line line by line
  // as they arrive instead of being collected (out and err stay empty).
  // Call once, instead of wait().
  boost::asio::awaitable<std::expected<Completed, std::string>> wait_lines(
      LineHandler on_line, std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

  // As wait(), blocking the calling thread instead (no time limit). Call once.
  std::expected<Completed, std::string> wait_blocking();

  struct Impl;  // opaque: defined with the implementation

 private:
  explicit Child(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

struct RunOptions {
  std::optional<std::chrono::milliseconds> time_limit;
};

// spawn + wait_blocking, on the calling thread.
std::expected<Completed, std::string> run_blocking(const std::vector<std::string>& argv, SpawnOptions options = {});

// spawn + wait on the current coroutine's executor.
boost::asio::awaitable<std::expected<Completed, std::string>> run(std::vector<std::string> argv,
                                                                  RunOptions options = {});

// Children started from now on (with end_with_parent) are recorded in
// `folder`, one file each, removed when the child is reaped, so that a start
// after a crash finds what the crashed run left. An empty path stops the
// recording.
void keep_child_records(const std::filesystem::path& folder);

// Ends (SIGKILL) the processes recorded in `folder` that still run, waiting
// up to 2 s each until they are gone, and removes every record. A record
// names a process id and its start time, so a process that merely got a
// recorded id later is left alone. Returns the programs ended.
std::vector<std::string> end_leftover_children(const std::filesystem::path& folder);

}  // namespace common::process

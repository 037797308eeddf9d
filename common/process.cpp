#include "common/process.hpp"

#include "common/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace common::process {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

// Direct calls: the C library's header declares these without C linkage.
int open_pidfd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int pidfd, int sig) { return int(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

struct Fds {
  int fd[2] = {-1, -1};
  ~Fds() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

void drain_nonblocking(int fd, std::string& into) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, std::size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // end, nothing more for now, or an error
  }
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string_view)>& line) {
  while (!bytes.empty()) {
    if (after_cr_ && bytes.front() == '\n') bytes.remove_prefix(1);  // the rest of "\r\n"
    after_cr_ = false;
    if (bytes.empty()) return;
    const auto end = bytes.find_first_of("\r\n");
    const auto piece = bytes.substr(0, end);
    // A line without an end in sight is handed over in pieces: nothing a
    // child prints may grow our buffer without bound.
    for (std::size_t at = 0; at < piece.size();) {
      const auto take = std::min(piece.size() - at, kMaxLine - partial_.size());
      partial_.append(piece.substr(at, take));
      at += take;
      if (partial_.size() == kMaxLine) {
        line(partial_);
        partial_.clear();
      }
    }
    if (end == std::string_view::npos) return;
    line(partial_);
    partial_.clear();
    after_cr_ = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
  }
}

void LineSplitter::finish(const std::function<void(std::string_view)>& line) {
  if (!partial_.empty()) line(partial_);
  partial_.clear();
  after_cr_ = false;
}

struct Child::Impl {
  ~Impl() {
    for (int f : {pidfd, out_fd, err_fd, in_fd})
      if (f >= 0) ::close(f);
  }

  pid_t pid = -1;
  int pidfd = -1;
  int out_fd = -1;  // read ends while nobody waits; wait() takes them over
  int err_fd = -1;
  std::mutex in_lock;  // one writer at a time; guards in_fd
  int in_fd = -1;      // write end of standard input, non-blocking
  bool in_pipe = false;
  std::atomic<bool> reaped{false};
  bool waited = false;  // wait() was called, or background reaping took over
  std::filesystem::path record;  // of end_leftover_children, if kept

  void send(int sig) {
    if (reaped.load() || pidfd < 0) return;
    // A pidfd names this very process: after its end the call fails with
    // ESRCH instead of reaching whoever got the id next.
    (void)pidfd_signal(pidfd, sig);
  }

  // The process has ended (it may still wait to be reaped).
  bool ended() const {
    if (reaped.load() || pidfd < 0) return true;
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, 0) < 0 && errno == EINTR) {
    }
    return (p.revents & POLLIN) != 0;
  }

  // Blocking reap; the caller knows the child has ended (or is ending).
  int reap_blocking() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    if (!record.empty()) {
      std::error_code ec;
      std::filesystem::remove(record, ec);
    }
    return status;
  }
};

namespace {

void set_status(Completed& c, int status) {
  if (WIFEXITED(status)) c.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) c.signal = WTERMSIG(status);
}

// One wait on a strand of the awaiting side's executor.
struct Waiter {
  Waiter(std::shared_ptr<Child::Impl> child, Strand s, LineHandler lines = {})
      : impl(std::move(child)), strand(s), out(s), err(s), timer(s), on_line(std::move(lines)) {
    if (impl->out_fd >= 0) out.assign(std::exchange(impl->out_fd, -1));
    if (impl->err_fd >= 0) err.assign(std::exchange(impl->err_fd, -1));
  }

  std::shared_ptr<Child::Impl> impl;
  Strand strand;
  asio::posix::stream_descriptor out, err;
  asio::steady_timer timer;
  LineHandler on_line;  // empty: the streams are collected
  bool exited = false;  // the readers stop waiting for more
  bool timed_out = false;
  // The caller's cancellation, re-emitted on the strand (see run_on_strand).
  asio::cancellation_signal cancel;

  asio::awaitable<void> read_all(asio::posix::stream_descriptor& d, std::string& into) {
    if (!d.is_open()) co_return;
    char buf[16384];
    for (;;) {
      if (exited) {
        // Whatever the child wrote sits in the pipe now; a grandchild that
        // kept the pipe open must not hold us until it ends.
        drain_nonblocking(d.native_handle(), into);
        co_return;
      }
      auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      into.append(buf, n);
      if (ec == asio::error::operation_aborted) {
        drain_nonblocking(d.native_handle(), into);
        co_return;
      }
      if (ec) co_return;  // end of file or a broken pipe
    }
  }

  // As read_all, handing each line over as soon as it is complete.
  asio::awaitable<void> read_lines(asio::posix::stream_descriptor& d, Stream which) {
    if (!d.is_open()) co_return;
    LineSplitter split;
    const std::function<void(std::string_view)> line = [this, which](std::string_view l) { on_line(which, l); };
    char buf[16384];
    for (;;) {
      if (exited) break;
      auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      split.feed(std::string_view(buf, n), line);
      if (ec == asio::error::operation_aborted) break;
      if (ec) {  // end of file or a broken pipe
        split.finish(line);
        co_return;
      }
    }
    std::string rest;
    drain_nonblocking(d.native_handle(), rest);
    split.feed(rest, line);
    split.finish(line);
  }

  asio::awaitable<void> read(asio::posix::stream_descriptor& d, Stream which, std::string& into) {
    if (on_line) return read_lines(d, which);
    return read_all(d, into);
  }

  // The exit status, or nullopt when the awaiting side was cancelled (the
  // child is then killed and reaped here).
  asio::awaitable<std::optional<int>> wait_exit() {
    asio::posix::stream_descriptor pd(strand, ::fcntl(impl->pidfd, F_DUPFD_CLOEXEC, 0));
    std::optional<int> status;
    for (;;) {
      auto [ec] = co_await pd.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        impl->send(SIGKILL);
        (void)impl->reap_blocking();
        break;
      }
      // The reactor can report a descriptor ready that is not: closing an fd
      // leaves its epoll entry behind while a child forked meanwhile still
      // holds a copy, and that entry's events then arrive for whatever
      // descriptor took its place. Reaping a child that still runs would
      // block this thread until it ends by itself, so only a pidfd that polls
      // readable now is taken as the child's end.
      if (impl->ended()) {
        status = impl->reap_blocking();
        break;
      }
    }
    exited = true;
    timer.cancel();
    if (out.is_open()) out.cancel();
    if (err.is_open()) err.cancel();
    co_return status;
  }
};

asio::awaitable<std::expected<Completed, std::string>> wait_on(std::shared_ptr<Waiter> w,
                                                               std::optional<std::chrono::milliseconds> limit) {
  if (limit) {
    w->timer.expires_after(*limit);
    w->timer.async_wait([w](boost::system::error_code ec) {
      if (ec || w->exited) return;
      w->timed_out = true;
      w->impl->send(SIGKILL);
    });
  }
  Completed c;
  auto status =
      co_await (w->read(w->out, Stream::Out, c.out) && w->read(w->err, Stream::Err, c.err) && w->wait_exit());
  if (!status) co_return std::unexpected(std::string("cancelled"));
  set_status(c, *status);
  c.timed_out = w->timed_out;
  co_return c;
}

// Runs the wait on the waiter's strand. Boost 1.81's co_spawn hands a
// cancellation to its strand with a raw pointer into state that the
// caller's operator group frees once the wait has ended, so a cancel that
// meets the child's exit crashed. Here the signal lives in the waiter, the
// cancellation reaches it on the strand, and the waiter outlives both.
asio::awaitable<std::expected<Completed, std::string>> run_on_strand(std::shared_ptr<Waiter> w,
                                                                     std::optional<std::chrono::milliseconds> limit) {
  auto slot = (co_await asio::this_coro::cancellation_state).slot();
  if (slot.is_connected())
    slot.assign([w](asio::cancellation_type type) { asio::dispatch(w->strand, [w, type] { w->cancel.emit(type); }); });
  struct Release {
    asio::cancellation_slot& slot;
    ~Release() {
      if (slot.is_connected()) slot.clear();
    }
  } release{slot};
  co_return co_await asio::co_spawn(w->strand, wait_on(w, limit),
                                    asio::bind_cancellation_slot(w->cancel.slot(), asio::use_awaitable));
}

}  // namespace

Child::Child(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child gone(std::move(*this));  // reaps what this handle held
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Child::~Child() {
  // The last handle gone: nobody writes any more, the child reads the end.
  close_stdin();
  if (!impl_ || impl_->waited || impl_->reaped) return;
  impl_->waited = true;
  // Nobody reads the pipes any more: close them so a writer ends instead of
  // blocking, and collect the exit on a thread of its own, which needs no
  // running event loop (handles may outlive it at shut-down).
  for (int* f : {&impl_->out_fd, &impl_->err_fd})
    if (*f >= 0) ::close(std::exchange(*f, -1));
  std::thread([impl = std::move(impl_)] { (void)impl->reap_blocking(); }).detach();
}

pid_t Child::pid() const { return impl_ ? impl_->pid : -1; }
void Child::signal(int sig) {
  if (impl_) impl_->send(sig);
}
void Child::kill() {
  signal(SIGKILL);
  // The signal only starts the end: wait (briefly) until the process is gone,
  // so that a caller who says it stopped a child has.
  if (!impl_ || impl_->reaped.load() || impl_->pidfd < 0) return;
  pollfd p{impl_->pidfd, POLLIN, 0};
  while (::poll(&p, 1, 2000) < 0 && errno == EINTR) {
  }
}

bool Child::running() const {
  if (!impl_ || impl_->reaped.load() || impl_->pidfd < 0) return false;
  pollfd p{impl_->pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;  // readable once the process has ended
}

namespace {

// A write into a pipe whose reader is gone raises SIGPIPE, which would end
// the whole application: the signal is blocked on this thread for the write
// and a SIGPIPE it caused is taken back out before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

std::expected<void, std::string> Child::write_stdin(const std::uint8_t* data, std::size_t size,
                                                    std::chrono::milliseconds timeout) {
  if (!impl_ || !impl_->in_pipe) return std::unexpected(std::string("standard input is not a pipe"));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(impl_->in_lock);
  if (impl_->in_fd < 0) return std::unexpected(std::string("standard input is closed"));
  SigpipeGuard guard;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(impl_->in_fd, data + done, size - done);
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      const int e = errno;
      if (e == EPIPE) guard.raised();
      return std::unexpected(os_error(e));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::unexpected("write timed out after " + std::to_string(timeout.count()) + " ms");
    pollfd p{impl_->in_fd, POLLOUT, 0};
    if (::poll(&p, 1, int(std::min<long long>(left.count(), 1000) + 1)) < 0 && errno != EINTR)
      return std::unexpected(os_error(errno));
  }
  return {};
}

void Child::close_stdin() {
  if (!impl_) return;
  std::lock_guard lock(impl_->in_lock);
  if (impl_->in_fd >= 0) ::close(std::exchange(impl_->in_fd, -1));
}

namespace {

// Start time of a process in clock ticks since boot (field 22 of its stat
// line), which with the id names one process for good; 0 when it is gone.
unsigned long long start_time_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // The command name may hold spaces and parentheses: fields count from the last ')'.
  const char* at = std::strrchr(buf, ')');
  if (!at) return 0;
  int field = 2;
  for (; *at && field < 22; ++at)
    if (*at == ' ') ++field;
  return std::strtoull(at, nullptr, 10);
}

std::mutex records_lock;
std::filesystem::path records_folder;  // guarded by records_lock

std::filesystem::path record_child(pid_t pid, unsigned long long started, const std::string& program) {
  std::lock_guard lock(records_lock);
  if (records_folder.empty() || started == 0) return {};
  std::error_code ec;
  std::filesystem::create_directories(records_folder, ec);
  auto path = records_folder / (std::to_string(pid) + "-" + std::to_string(started));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  const std::string text = program + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
  return path;
}

// What the forked child needs, all made before the fork: between fork and
// exec only system calls run (no allocation, no lock).
struct Plan {
  std::string program;  // resolved path
  std::vector<char*> argv;
  int in = -1, out = -1, err = -1;  // descriptors for 0-2, or -1 for /dev/null, -2 for ours
  const char* cwd = nullptr;
  bool end_with_parent = true;
  std::array<int, 8> pass{};  // become 3, 4, ...
  int pass_count = 0;
};

// The program's path: argv[0] itself when it has a "/", else the first
// executable file of that name on PATH (as execvp looks, with its default
// list when PATH is unset).
std::expected<std::string, int> resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  const std::string_view list = env ? env : "/bin:/usr/bin";
  int found_error = ENOENT;
  for (std::size_t at = 0; at <= list.size();) {
    auto end = list.find(':', at);
    if (end == std::string_view::npos) end = list.size();
    const auto dir = list.substr(at, end - at);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      found_error = EACCES;
    }
    at = end + 1;
  }
  return std::unexpected(found_error);
}

void child_fail(int report, int e) {
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

void route_fd(int from, int target, int open_flags, int report) {
  if (from == -2) return;  // ours, as it is
  if (from == -1) {
    const int null = ::open("/dev/null", open_flags);
    if (null < 0) child_fail(report, errno);
    if (null != target) {
      if (::dup2(null, target) < 0) child_fail(report, errno);
      ::close(null);
    }
    return;
  }
  if (from == target) {
    ::fcntl(from, F_SETFD, 0);  // keep it across exec
    return;
  }
  if (::dup2(from, target) < 0) child_fail(report, errno);
}

// Forks and execs on the calling thread. The parent's signals are all blocked
// (the spawner thread keeps them so), so no handler of ours runs in the child
// before its dispositions are back to the defaults.
std::expected<pid_t, int> fork_exec(const Plan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  const pid_t parent = ::getpid();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers keep their own state usable in the child only across fork().
  const pid_t pid = ::fork();
#else
  // No fork handlers: the child only makes system calls until it execs.
  const pid_t pid = ::_Fork();
#endif
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(e);
  }
  if (pid == 0) {
    const int r = report[1];
    if (plan.end_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(r, errno);
      // We may have ended between the fork and the call: nobody sends it then.
      if (::getppid() != parent) ::_exit(127);
    }
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
    route_fd(plan.in, 0, O_RDONLY, r);
    route_fd(plan.out, 1, O_WRONLY, r);
    route_fd(plan.err, 2, O_WRONLY, r);
    if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(r, errno);
    // Passed descriptors: copied above their targets first, so that no
    // target (nor the report pipe) is overwritten before it was copied.
    int r_moved = r;
    const int first_free = 3 + plan.pass_count;
    if (plan.pass_count > 0) {
      r_moved = ::fcntl(r, F_DUPFD_CLOEXEC, first_free);
      if (r_moved < 0) child_fail(r, errno);
      int copies[8];
      for (int i = 0; i < plan.pass_count; ++i)
        if ((copies[i] = ::fcntl(plan.pass[std::size_t(i)], F_DUPFD, first_free)) < 0) child_fail(r_moved, errno);
      for (int i = 0; i < plan.pass_count; ++i)
        if (::dup2(copies[i], 3 + i) < 0) child_fail(r_moved, errno);  // without close-on-exec
    }
    // Our sockets and files are none of the child's business (adb's server
    // outlives the client that starts it and would keep them open). The
    // report pipe closes itself at exec.
    if (r_moved > first_free) ::syscall(SYS_close_range, unsigned(first_free), unsigned(r_moved - 1), 0u);
    ::syscall(SYS_close_range, unsigned(std::max(r_moved + 1, first_free)), ~0u, 0u);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program.c_str(), plan.argv.data(), environ);
    child_fail(r_moved, errno);
  }
  ::close(report[1]);
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == ssize_t(sizeof e)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(e);
  }
  return pid;
}

// The thread every child is forked from. It is started once and never ends,
// so no child's parent-death signal fires while the process lives. A process
// forked from ours (a test's death test) finds no such thread and starts its own.
class Spawner {
 public:
  static Spawner& get() {
    static std::mutex m;
    static Spawner* current = nullptr;
    std::lock_guard lock(m);
    if (!current || current->owner_ != ::getpid()) current = new Spawner;  // kept for good
    return *current;
  }

  std::expected<pid_t, int> spawn(const Plan& plan) {
    std::packaged_task<std::expected<pid_t, int>()> task([&plan] { return fork_exec(plan); });
    auto result = task.get_future();
    {
      std::lock_guard lock(m_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() : owner_(::getpid()) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);  // the thread inherits the full mask
    std::thread([this] { loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void loop() {
    for (;;) {
      std::packaged_task<std::expected<pid_t, int>()> task;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  pid_t owner_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<std::expected<pid_t, int>()>> queue_;
};

}  // namespace

void keep_child_records(const std::filesystem::path& folder) {
  std::lock_guard lock(records_lock);
  records_folder = folder;
}

std::vector<std::string> end_leftover_children(const std::filesystem::path& folder) {
  std::vector<std::string> ended;
  std::error_code ec;
  std::vector<std::filesystem::path> records;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    records.push_back(it->path());
  for (const auto& record : records) {
    const auto name = record.filename().string();
    const auto dash = name.find('-');
    pid_t pid = 0;
    unsigned long long started = 0;
    if (dash != std::string::npos) {
      pid = pid_t(std::strtol(name.substr(0, dash).c_str(), nullptr, 10));
      started = std::strtoull(name.substr(dash + 1).c_str(), nullptr, 10);
    }
    if (pid > 1 && pid != ::getpid() && started != 0 && start_time_of(pid) == started) {
      const int pidfd = open_pidfd(pid);
      if (pidfd >= 0 && start_time_of(pid) == started && pidfd_signal(pidfd, SIGKILL) == 0) {
        // Its ports and files are free only once it is gone.
        pollfd p{pidfd, POLLIN, 0};
        while (::poll(&p, 1, 2000) < 0 && errno == EINTR) {
        }
        std::string program;
        std::ifstream(record) >> program;
        ended.push_back(program.empty() ? std::to_string(pid) : program);
      }
      if (pidfd >= 0) ::close(pidfd);
    }
    std::filesystem::remove(record, ec);
  }
  return ended;
}

std::expected<Child, std::string> Child::spawn(const std::vector<std::string>& argv, SpawnOptions options) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(os_error(ENOENT));
  auto program = resolve_program(argv[0]);
  if (!program) return std::unexpected(os_error(program.error()));
  Fds out_pipe, err_pipe, in_pipe;
  if (options.in == Stdio::Capture && ::pipe2(in_pipe.fd, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  if (options.out == Stdio::Capture && ::pipe2(out_pipe.fd, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  if (options.err == Stdio::Capture && ::pipe2(err_pipe.fd, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));

  Plan plan;
  plan.program = std::move(*program);
  plan.argv.reserve(argv.size() + 1);
  for (const auto& a : argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  plan.in = options.in == Stdio::Capture ? in_pipe.fd[0] : -1;
  auto route = [](Stdio how, Fds& p) { return how == Stdio::Capture ? p.fd[1] : how == Stdio::Discard ? -1 : -2; };
  plan.out = route(options.out, out_pipe);
  plan.err = route(options.err, err_pipe);
  if (!options.cwd.empty()) plan.cwd = options.cwd.c_str();
  plan.end_with_parent = options.end_with_parent;
  if (options.pass_fds.size() > plan.pass.size()) return std::unexpected(os_error(EMFILE));
  for (const int fd : options.pass_fds) {
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return std::unexpected(os_error(EBADF));
    plan.pass[std::size_t(plan.pass_count++)] = fd;
  }

  std::expected<pid_t, int> spawned = std::unexpected(EAGAIN);
  try {
    spawned = Spawner::get().spawn(plan);
  } catch (const std::system_error& e) {  // no spawner thread could be started
    return std::unexpected(os_error(e.code().value()));
  }
  if (!spawned) return std::unexpected(os_error(spawned.error()));
  const pid_t pid = *spawned;

  auto impl = std::make_shared<Impl>();
  impl->pid = pid;
  impl->pidfd = open_pidfd(pid);
  if (impl->pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    (void)impl->reap_blocking();
    return std::unexpected(os_error(e));
  }
  if (options.end_with_parent) impl->record = record_child(pid, start_time_of(pid), plan.program);
  if (options.out == Stdio::Capture) impl->out_fd = std::exchange(out_pipe.fd[0], -1);
  if (options.err == Stdio::Capture) impl->err_fd = std::exchange(err_pipe.fd[0], -1);
  if (options.in == Stdio::Capture) {
    impl->in_fd = std::exchange(in_pipe.fd[1], -1);
    impl->in_pipe = true;
    ::fcntl(impl->in_fd, F_SETFL, ::fcntl(impl->in_fd, F_GETFL) | O_NONBLOCK);
  }
  return Child(std::move(impl));
}

asio::awaitable<std::expected<Completed, std::string>> Child::wait(std::optional<std::chrono::milliseconds> limit) {
  if (!impl_ || impl_->waited) co_return std::unexpected(std::string("child already waited for"));
  impl_->waited = true;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto w = std::make_shared<Waiter>(impl_, strand);
  co_return co_await run_on_strand(std::move(w), limit);
}

asio::awaitable<std::expected<Completed, std::string>> Child::wait_lines(LineHandler on_line,
                                                                        std::optional<std::chrono::milliseconds> limit) {
  if (!impl_ || impl_->waited) co_return std::unexpected(std::string("child already waited for"));
  impl_->waited = true;
  if (!on_line) on_line = [](Stream, std::string_view) {};
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto w = std::make_shared<Waiter>(impl_, strand, std::move(on_line));
  co_return co_await run_on_strand(std::move(w), limit);
}

std::expected<Completed, std::string> Child::wait_blocking() {
  if (!impl_ || impl_->waited) return std::unexpected(std::string("child already waited for"));
  impl_->waited = true;
  Impl& child = *impl_;
  Completed done;
  std::string* into[2] = {&done.out, &done.err};
  int fds[2] = {std::exchange(child.out_fd, -1), std::exchange(child.err_fd, -1)};
  // Both streams are read together, so that neither fills its pipe while the
  // other is waited on; the child's own end stops the reading even when a
  // grandchild still holds a pipe open.
  for (bool exited = false; !exited;) {
    pollfd p[3] = {{child.pidfd, POLLIN, 0}};
    int stream_of[3] = {-1, -1, -1};
    nfds_t n = 1;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      p[n] = {fds[i], POLLIN, 0};
      stream_of[n++] = i;
    }
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      const int i = stream_of[k];
      if (i < 0) {
        exited = true;
        continue;
      }
      char buf[16384];
      const ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        into[i]->append(buf, std::size_t(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(std::exchange(fds[i], -1));
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i] < 0) continue;
    drain_nonblocking(fds[i], *into[i]);
    ::close(fds[i]);
  }
  set_status(done, child.reap_blocking());
  return done;
}

std::expected<Completed, std::string> run_blocking(const std::vector<std::string>& argv, SpawnOptions options) {
  auto child = Child::spawn(argv, options);
  if (!child) return std::unexpected(child.error());
  return child->wait_blocking();
}

asio::awaitable<std::expected<Completed, std::string>> run(std::vector<std::string> argv, RunOptions options) {
  auto child = Child::spawn(argv);
  if (!child) co_return std::unexpected(child.error());
  co_return co_await child->wait(options.time_limit);
}

}  // namespace common::process

#include "common/process.hpp"

#include "common/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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

  void send(int sig) {
    if (reaped.load() || pidfd < 0) return;
    // A pidfd names this very process: after its end the call fails with
    // ESRCH instead of reaching whoever got the id next.
    (void)pidfd_signal(pidfd, sig);
  }

  // Blocking reap; the caller knows the child has ended (or is ending).
  int reap_blocking() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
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
    auto [ec] = co_await pd.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    std::optional<int> status;
    if (ec) {
      impl->send(SIGKILL);
      (void)impl->reap_blocking();
    } else {
      status = impl->reap_blocking();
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

std::expected<Child, std::string> Child::spawn(const std::vector<std::string>& argv, SpawnOptions options) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(os_error(ENOENT));
  Fds out_pipe, err_pipe, in_pipe;
  if (options.in == Stdio::Capture && ::pipe2(in_pipe.fd, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  if (options.out == Stdio::Capture && ::pipe2(out_pipe.fd, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  if (options.err == Stdio::Capture && ::pipe2(err_pipe.fd, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  if (options.in == Stdio::Capture)
    posix_spawn_file_actions_adddup2(&fa, in_pipe.fd[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  auto route = [&](Stdio how, Fds& p, int target) {
    if (how == Stdio::Capture) posix_spawn_file_actions_adddup2(&fa, p.fd[1], target);
    if (how == Stdio::Discard) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
  };
  route(options.out, out_pipe, 1);
  route(options.err, err_pipe, 2);
  // Our sockets and files are none of the child's business (adb's server
  // outlives the client that starts it and would keep them open).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error(rc));

  auto impl = std::make_shared<Impl>();
  impl->pid = pid;
  impl->pidfd = open_pidfd(pid);
  if (impl->pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    (void)impl->reap_blocking();
    return std::unexpected(os_error(e));
  }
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
  co_return co_await asio::co_spawn(strand, wait_on(w, limit), asio::use_awaitable);
}

asio::awaitable<std::expected<Completed, std::string>> Child::wait_lines(LineHandler on_line,
                                                                        std::optional<std::chrono::milliseconds> limit) {
  if (!impl_ || impl_->waited) co_return std::unexpected(std::string("child already waited for"));
  impl_->waited = true;
  if (!on_line) on_line = [](Stream, std::string_view) {};
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto w = std::make_shared<Waiter>(impl_, strand, std::move(on_line));
  co_return co_await asio::co_spawn(strand, wait_on(w, limit), asio::use_awaitable);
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

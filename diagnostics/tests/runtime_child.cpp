// A stand-in for the application's start-up, run by the process tests:
//   run        the start-up records with the real log sink, then waits to be killed
//   terminate  the same, then an exception nobody catches on a named thread
//   segv       the same, then SIGSEGV on a named thread while
//              another thread is stuck inside the log sink, holding its lock:
//              the sink's standard output is a pipe the test never reads
#include "diagnostics/runtime_records.hpp"

#include "common/log.hpp"
#include "core/log_sink.hpp"
#include "diagnostics/app_facts.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <pthread.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto dir = diagnostics::app_log_dir();
  if (!dir) return 3;
  auto sink = core::log_sink::install(*dir, diagnostics::app_facts().product_name);
  diagnostics::detect_previous_abnormal_exit();
  diagnostics::install_panic_hook();
  diagnostics::write_runtime_state("running", "application_startup");
  sink->flush();
  if (std::strcmp(argv[1], "segv") == 0) {
    std::thread([] {
      pthread_setname_np(pthread_self(), "qv-logger");
      const std::string filler(1000, 'x');
      for (;;) common::logging::info("runtime_child", filler);
    }).detach();
    // Long enough for the logger to fill the pipe and block in the sink.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread([] {
      pthread_setname_np(pthread_self(), "qv-faulting");
      (void)::write(2, "armed\n", 6);
      ::raise(SIGSEGV);
    }).join();
    return 0;
  }
  if (std::strcmp(argv[1], "terminate") == 0) {
    std::thread([] {
      pthread_setname_np(pthread_self(), "qv-doomed");
      throw std::runtime_error("nobody catches this");
    }).join();
    return 0;
  }
  std::puts("ready");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

#pragma once
// Random numbers for names, tokens, session ids and waits, from the kernel's
// pool. Not a thread_local engine: every thread of the process (the web
// engine's included) carries and clears the executable's static TLS at its
// start, and an engine there is 2.5-5 KiB a thread.
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>

namespace common {

inline std::uint64_t random_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    const auto n = ::getrandom(p + got, sizeof v - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      // Without the kernel's pool: one seeded engine for the whole process.
      static std::mutex m;
      static std::mt19937_64 engine{std::random_device{}() ^
                                    static_cast<std::uint64_t>(
                                        std::chrono::steady_clock::now().time_since_epoch().count())};
      std::lock_guard lock(m);
      return engine();
    }
  }
  return v;
}

}  // namespace common

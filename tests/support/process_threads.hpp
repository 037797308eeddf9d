#pragma once
// The threads of the test program, read from /proc/self/task: a thread left
// running shows as one more than before.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace test_support {

// Those of one name (pthread_setname_np, at most 15 bytes); all of them when empty.
inline std::size_t threads_named(std::string_view name) {
  std::size_t n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    if (name.empty()) {
      ++n;
      continue;
    }
    std::ifstream in(t.path() / "comm");
    std::string comm;  // empty when the thread has just ended
    std::getline(in, comm);
    n += comm == name;
  }
  return n;
}

inline std::size_t threads_of_this_process() { return threads_named({}); }

// The count once threads just joined or ending have left the list (a joined
// thread is listed a moment longer, longer on a loaded machine), waiting at
// most `limit` for `want`: a count that holds returns at once.
inline std::size_t threads_settled_at(std::size_t want, std::chrono::milliseconds limit = std::chrono::seconds(5),
                                      std::string_view name = {}) {
  for (const auto until = std::chrono::steady_clock::now() + limit;
       threads_named(name) != want && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return threads_named(name);
}

}  // namespace test_support

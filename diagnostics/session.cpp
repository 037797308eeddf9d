#include "diagnostics/session.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include <unistd.h>

namespace diagnostics {

const std::string& app_session_id() {
  static const std::string id = [] {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t secs = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&secs, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return fmt::format("qe-{}_{:03d}-pid{}", stamp, static_cast<int>(ms), ::getpid());
  }();
  return id;
}

std::string session_prefix(std::string_view tags) {
  return fmt::format("{}[session:{}] ", tags, app_session_id());
}

}  // namespace diagnostics

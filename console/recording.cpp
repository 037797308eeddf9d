#include "console/recording.hpp"

#include "console/adb.hpp"
#include "console/local_files.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <regex>

namespace console {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRemoteRecording = "/data/local/tmp/screen_record.mp4";

// adb shell hands its arguments to the TV's shell as one command line, so a
// size is accepted only in the recorder's own WIDTHxHEIGHT form.
bool is_size(const std::string& s) {
  static const std::regex form("[0-9]{1,5}x[0-9]{1,5}");
  return std::regex_match(s, form);
}

}  // namespace

std::vector<std::string> recording_args(const std::string& device_id, const std::optional<std::string>& size,
                                        std::optional<std::uint32_t> bit_rate_mbps,
                                        std::optional<std::uint32_t> time_limit) {
  std::vector<std::string> a{"-s", device_id, "shell", "screenrecord", "--verbose"};
  if (size && !size->empty()) a.insert(a.end(), {"--size", *size});
  if (bit_rate_mbps && *bit_rate_mbps != 0)
    a.insert(a.end(), {"--bit-rate", std::to_string(std::uint64_t(*bit_rate_mbps) * 1'000'000)});
  a.insert(a.end(), {"--time-limit", std::to_string(time_limit.value_or(180))});
  a.push_back(kRemoteRecording);
  return a;
}

awaitable<Outcome> start_screen_recording(ScreenRecordState& state, std::string device_id,
                                          std::optional<std::string> size, std::optional<std::uint32_t> bit_rate,
                                          std::optional<std::uint32_t> time_limit) {
  if (auto ok = check_not_option("device id", device_id); !ok) co_return std::unexpected(ok.error());
  if (size && !size->empty() && !is_size(*size))
    co_return std::unexpected("Invalid size: expected WIDTHxHEIGHT, such as 1280x720");
  std::lock_guard lock(state.mutex);
  if (state.child) co_return std::unexpected(std::string("Recording already in progress"));
  auto cmd = get_adb_command();
  cmd.args = recording_args(device_id, size, bit_rate, time_limit);
  // Nobody reads the recorder's chatter: it goes nowhere rather than into a
  // pipe that would fill up and stall adb.
  auto child = common::process::Child::spawn(cmd.argv(),
                                             {common::process::Stdio::Discard, common::process::Stdio::Discard});
  if (!child) co_return std::unexpected("Failed to start recording: " + child.error());
  state.child = std::move(*child);
  co_return nullptr;
}

awaitable<Outcome> stop_screen_recording(ScreenRecordState& state, std::string device_id, std::string save_path) {
  if (auto ok = check_not_option("device id", device_id); !ok) co_return std::unexpected(ok.error());
  if (auto ok = check_not_option("save path", save_path); !ok) co_return std::unexpected(ok.error());
  (void)co_await adb("-s", device_id, "shell", "pkill", "-2", "screenrecord");
  asio::steady_timer pause(co_await asio::this_coro::executor, 2s);
  co_await pause.async_wait(asio::use_awaitable);

  co_await end_screen_recording(state);

  // A named request: g++ 12 destroys a braced temporary argument of a
  // coroutine twice.
  PullRequest request{device_id, kRemoteRecording, save_path, "Record_", ".mp4", "Failed to pull recording: "};
  auto saved = co_await pull_into_folder(std::move(request));
  if (!saved) co_return saved;
  (void)co_await adb("-s", device_id, "shell", "rm", kRemoteRecording);
  co_return saved;
}

awaitable<void> end_screen_recording(ScreenRecordState& state) {
  std::optional<common::process::Child> taken;
  {
    std::lock_guard lock(state.mutex);
    taken.swap(state.child);
  }
  if (!taken) co_return;
  taken->kill();
  (void)co_await taken->wait();  // reaped here, outside the lock
}

}  // namespace console

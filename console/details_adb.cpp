// The device sheet's command: the reading rules of details.cpp over adb shell.
#include "console/details.hpp"

#include "common/spawn.hpp"
#include "common/utf8.hpp"
#include "console/adb.hpp"

#include <cerrno>

namespace console {

using common::utf8::trim;

boost::asio::awaitable<common::Outcome> get_device_details(std::string ip, std::uint16_t port) {
  if (auto ok = check_not_option("address", ip); !ok) co_return std::unexpected(ok.error());
  const std::string target = ip + ":" + std::to_string(port);
  // Empty details are no answer: a device that answered nothing, or an adb
  // that cannot run, is an error that says so.
  struct Heard {
    bool answered = false;
    std::optional<std::string> start_error;
    std::string last_error;
  };
  auto heard = std::make_shared<Heard>();
  ShellQuery query = [target, heard](std::vector<std::string> args) -> boost::asio::awaitable<std::optional<std::string>> {
    if (heard->start_error) co_return std::nullopt;
    std::vector<std::string> full{"-s", target, "shell"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = co_await adb_step(std::move(full));
    if (!r) {
      heard->start_error = r.error();
      co_return std::nullopt;
    }
    if (!r->succeeded()) {
      if (auto e = one_line(text_of(r->err)); !e.empty()) heard->last_error = e;
      co_return std::nullopt;
    }
    heard->answered = true;
    co_return std::string(trim(text_of(r->out)));
  };
  auto d = co_await read_device_details(query);
  if (heard->start_error) {
    const std::string program = get_adb_command().program;
    co_return std::unexpected(*heard->start_error == common::os_error(ENOENT)
                                  ? "无法读取设备信息：找不到 adb（" + program + "），请先安装 adb"
                                  : "无法读取设备信息：adb（" + program + "）无法运行：" + *heard->start_error);
  }
  if (!heard->answered)
    co_return std::unexpected("无法读取设备信息：设备 " + target + " 没有应答" +
                              (heard->last_error.empty() ? "" : "（" + heard->last_error + "）"));
  co_return to_json(d);
}

}  // namespace console

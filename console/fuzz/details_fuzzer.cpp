// libFuzzer target for the device sheet's reading of what a TV's shell
// answers (getprop, dumpsys, df, meminfo, ip, ...): the TV on the LAN writes
// every byte of it. Input: records split at 0x1e, each the query's words
// joined by spaces, 0x1f, and the answer; a query without a record fails, as
// adb does for one the TV cannot run. The answer reaches the reader as the
// command's query hands it over (valid UTF-8, trimmed). Besides the
// sanitizers' checks, the sheet must become the JSON the page receives.
#include "common/utf8.hpp"
#include "console/details.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "details_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string, std::less<>> answers;
  for (std::size_t start = 0; start < in.size();) {
    const auto end = std::min(in.find('\x1e', start), in.size());
    const auto record = in.substr(start, end - start);
    const auto cut = record.find('\x1f');
    if (cut != std::string_view::npos)
      answers.emplace(record.substr(0, cut),
                      std::string(common::utf8::trim(common::utf8::lossy(record.substr(cut + 1)))));
    start = end + 1;
  }
  console::ShellQuery query =
      [&answers](std::vector<std::string> args) -> boost::asio::awaitable<std::optional<std::string>> {
    std::string key;
    for (const auto& a : args) key += (key.empty() ? "" : " ") + a;
    const auto it = answers.find(key);
    if (it == answers.end()) co_return std::nullopt;
    co_return it->second;
  };
  boost::asio::io_context io;
  std::optional<console::DeviceDetails> sheet;
  boost::asio::co_spawn(io, console::read_device_details(std::move(query)),
                        [&sheet](std::exception_ptr e, console::DeviceDetails d) {
                          if (e) fail("the reader threw");
                          sheet = std::move(d);
                        });
  io.run();
  if (!sheet) fail("the reader did not finish");
  try {
    (void)console::to_json(*sheet).dump();
  } catch (const std::exception&) {
    fail("the sheet is not valid JSON text");
  }
  return 0;
}

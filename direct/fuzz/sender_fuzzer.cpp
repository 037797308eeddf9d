// libFuzzer target for what the sending role reads from a TV: the first byte
// picks the negotiation reply reader or the control-text handling (with a
// live bitrate controller behind it). Besides the sanitizers' checks, a
// reply that reads must judge and write, and a bitrate action queues
// exactly one VIDEO_CONFIG.
#include "common/log.hpp"
#include "direct/negotiation.hpp"
#include "direct/session.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace direct;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "sender_fuzzer: %s\n", what);
  std::abort();
}

struct Quiet : AbrDelegate {
  void execute_action(AbrAction) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    common::logging::set_sink([](common::logging::Level, std::string_view, std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto r = read_negotiate_response(text);
      if (r) {
        auto judged = judge_reply(*r);
        if (judged.success != (r->status == "accept" && r->ports.has_value())) fail("judgement");
        (void)to_json(judged).dump();
        (void)debug_text(judged);
      }
      break;
    }
    default: {
      static boost::asio::io_context io;
      auto [tx, rx] = common::make_channel<std::string>(io.get_executor());
      auto abr = AbrState::create(1920, 1080, 30, 8000);
      if (auto g = abr.controller->lock())
        **g = std::make_unique<AdaptiveStreamingController>(std::make_unique<Quiet>(), QualityTier::High, 8000);
      auto stats = TidelinkSessionStats::create("fuzz", true);
      // Several texts per input, as a TV sends them one after another.
      std::size_t start = 0;
      while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        const auto one = text.substr(start, end - start);
        handle_control_message(tx, one, abr, *stats);
        start = end + 1;
      }
      std::size_t n = 0;
      while (rx.try_recv()) ++n;
      if (text.starts_with("ABR_ACTION|") && text.find('\n') == std::string_view::npos &&
          text.find("overloaded=") == std::string_view::npos && n != 1)
        fail("one VIDEO_CONFIG per bitrate action");
      break;
    }
  }
  return 0;
}

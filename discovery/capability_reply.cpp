// The TV's capability answer, read apart from the HTTP request that
// fetched it so that the reader can be fuzzed alone.
#include "common/json.hpp"
#include "discovery/device.hpp"

namespace discovery {

std::optional<std::int64_t> infra_freq_of(std::string_view body) {
  auto parsed = common::json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("infraFreq");
  if (it == parsed->end() || !it->is_number_integer()) return std::nullopt;
  auto v = common::json::to_int<std::int64_t>(*it);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace discovery

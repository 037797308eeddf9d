#pragma once
// Typed reading of a command's payload: each command declares its keys (type,
// optional or not, in order); the reader checks them in that order and stops
// at the first failure with the argument-error text the interface expects.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::args {

using Json = nlohmann::json;

enum class Type { Text, Bool, U16, U32, U64, I32, Number, TextList, TextMap, Record, CutoutList };

// A named record's own reader: checks the object, returns a description of the mismatch.
using RecordReader = std::expected<void, std::string> (*)(const Json& value);

struct Param {
  std::string_view key;
  Type type;
  bool optional = false;
  std::string_view record = {};  // Record: the record's name
  RecordReader reader = nullptr;   // Record: nullptr accepts any object
};

// What the JSON reader says about a value that does not fit the type; empty when it fits.
std::optional<std::string> mismatch(const Param& param, const Json& value);

// "invalid args `key` for command `name`: detail"
std::string arg_error(std::string_view command, std::string_view key, std::string_view detail);

// The checked payload values, one per declared key (null for an absent optional).
class Values {
 public:
  Values() = default;
  explicit Values(std::vector<Json> values) : values_(std::move(values)) {}

  const Json& at(std::size_t i) const { return values_.at(i); }
  bool present(std::size_t i) const { return !values_.at(i).is_null(); }

  std::string text(std::size_t i) const { return at(i).get<std::string>(); }
  bool boolean(std::size_t i) const { return at(i).get<bool>(); }
  std::uint16_t u16(std::size_t i) const { return at(i).get<std::uint16_t>(); }
  std::uint32_t u32(std::size_t i) const { return at(i).get<std::uint32_t>(); }
  std::uint64_t u64(std::size_t i) const { return at(i).get<std::uint64_t>(); }
  std::int32_t i32(std::size_t i) const { return at(i).get<std::int32_t>(); }
  double number(std::size_t i) const { return at(i).get<double>(); }
  std::vector<std::string> text_list(std::size_t i) const { return at(i).get<std::vector<std::string>>(); }
  std::map<std::string, std::string> text_map(std::size_t i) const {
    return at(i).get<std::map<std::string, std::string>>();
  }

  std::optional<std::string> opt_text(std::size_t i) const;
  std::optional<bool> opt_bool(std::size_t i) const;
  std::optional<std::uint16_t> opt_u16(std::size_t i) const;
  std::optional<std::uint32_t> opt_u32(std::size_t i) const;
  std::optional<std::uint64_t> opt_u64(std::size_t i) const;
  std::optional<std::int32_t> opt_i32(std::size_t i) const;
  std::optional<double> opt_number(std::size_t i) const;
  std::optional<std::map<std::string, std::string>> opt_text_map(std::size_t i) const;

 private:
  std::vector<Json> values_;
};

// Reads the declared keys from the payload. `bytes_payload`: the call carried
// raw bytes instead of a JSON object.
std::expected<Values, std::string> read(std::string_view command, std::span<const Param> params,
                                        const Json& payload, bool bytes_payload = false);

}  // namespace core::args

#include "common/json.hpp"

#include "common/atomic_file.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace common::json {
namespace {

// SAX builder that refuses a key already present in the object being built.
template <class BasicJson>
class StrictBuilder {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  bool null() { return put(BasicJson(nullptr)); }
  bool boolean(bool v) { return put(BasicJson(v)); }
  bool number_integer(number_integer_t v) { return put(BasicJson(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(BasicJson(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(BasicJson(v)); }
  bool string(string_t& v) { return put(BasicJson(std::move(v))); }
  bool binary(binary_t& v) { return put(BasicJson::binary(std::move(v))); }

  bool start_object(std::size_t) {
    stack_.push_back(Frame{BasicJson::object(), {}});
    return true;
  }
  bool key(string_t& k) {
    auto& top = stack_.back();
    if (top.value.contains(k)) {
      error_ = "duplicate key \"" + k + "\"";
      return false;
    }
    top.key = std::move(k);
    return true;
  }
  bool end_object() { return finish(); }
  bool start_array(std::size_t) {
    stack_.push_back(Frame{BasicJson::array(), {}});
    return true;
  }
  bool end_array() { return finish(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = fmt::format("invalid JSON at byte {}: {}", position, ex.what());
    return false;
  }

  BasicJson& result() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    BasicJson value;
    string_t key;
  };

  bool put(BasicJson v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (auto& top = stack_.back(); top.value.is_object()) {
      top.value.emplace(std::move(top.key), std::move(v));
    } else {
      top.value.push_back(std::move(v));
    }
    return true;
  }
  bool finish() {
    BasicJson done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  std::vector<Frame> stack_;
  BasicJson root_;
  std::string error_;
};

std::expected<std::string, std::string> slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return std::move(ss).str();
}

}  // namespace

template <class BasicJson>
std::expected<BasicJson, std::string> parse_strict_as(std::string_view text) {
  StrictBuilder<BasicJson> builder;
  const bool ok = BasicJson::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (!ok) {
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return std::move(builder.result());
}

template std::expected<Json, std::string> parse_strict_as<Json>(std::string_view);
template std::expected<OrderedJson, std::string> parse_strict_as<OrderedJson>(std::string_view);

std::expected<Json, std::string> read_file_strict(const std::filesystem::path& path) {
  auto text = slurp(path);
  if (!text) return std::unexpected(text.error());
  return parse_strict(*text);
}

std::expected<OrderedJson, std::string> read_file_strict_ordered(const std::filesystem::path& path) {
  auto text = slurp(path);
  if (!text) return std::unexpected(text.error());
  return parse_strict_ordered(*text);
}

std::string dump_pretty(const Json& v) { return v.dump(2); }
std::string dump_pretty(const OrderedJson& v) { return v.dump(2); }

std::expected<void, std::string> write_file(const std::filesystem::path& path, const Json& v) {
  return common::write_file_atomic(path, dump_pretty(v));
}
std::expected<void, std::string> write_file(const std::filesystem::path& path, const OrderedJson& v) {
  return common::write_file_atomic(path, dump_pretty(v));
}

std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "bytes";
    default: return "value";
  }
}

}  // namespace common::json

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace vantrel {

// A point in time as a recipe writes it: UTC instant plus the offset and zone it was given in.
struct Timestamp {
  std::int64_t unix_seconds = 0;  // seconds since 1970-01-01 00:00:00 UTC
  std::int32_t nanos = 0;         // 0 .. 999999999
  std::int32_t offset_seconds = 0;
  std::string zone = "UTC";  // "UTC", or the numeric offset ("-0500") for other offsets

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;

// An untyped value as the recipe reader produced it.
class Value {
 public:
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, double, Timestamp, std::string, List, Map>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(Timestamp t) : v_(std::move(t)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_double() const { return std::holds_alternative<double>(v_); }
  bool is_timestamp() const { return std::holds_alternative<Timestamp>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_list() const { return std::holds_alternative<List>(v_); }
  bool is_map() const { return std::holds_alternative<Map>(v_); }

  // Typed access; only valid when the matching is_* answers true.
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const Timestamp& as_timestamp() const { return std::get<Timestamp>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  const List& as_list() const { return std::get<List>(v_); }
  const Map& as_map() const { return std::get<Map>(v_); }

  const Storage& storage() const { return v_; }
  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

// The default text form of a value: lists "[a b]", maps "map[k:v k2:v2]" in key order, null
// "<nil>", booleans "true"/"false", numbers in shortest round-trip form, points in time as
// "2001-12-14 21:59:43.1 +0000 UTC".
std::string to_text(const Value& value);
std::string to_text(const Timestamp& t);
std::string to_text(double d);
// A list of texts in the same form, "[raw qcow2]".
std::string to_text(const std::vector<std::string>& texts);

}  // namespace vantrel

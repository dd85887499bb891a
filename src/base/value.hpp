#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace vantrel {

// A point in time as a recipe writes it: UTC instant plus the offset and zone it was given in.
struct Timestamp {
  std::int64_t UnixSeconds = 0;  // seconds since 1970-01-01 00:00:00 UTC
  std::int32_t Nanos = 0;        // 0 .. 999999999
  std::int32_t OffsetSeconds = 0;
  std::string Zone = "UTC";  // "UTC", or the numeric offset ("-0500") for other offsets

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

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isInt() const { return std::holds_alternative<std::int64_t>(v_); }
  bool isDouble() const { return std::holds_alternative<double>(v_); }
  bool isTimestamp() const { return std::holds_alternative<Timestamp>(v_); }
  bool isText() const { return std::holds_alternative<std::string>(v_); }
  bool isList() const { return std::holds_alternative<List>(v_); }
  bool isMap() const { return std::holds_alternative<Map>(v_); }

  // Typed access; only valid when the matching is_* answers true.
  bool asBool() const { return std::get<bool>(v_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(v_); }
  double asDouble() const { return std::get<double>(v_); }
  const Timestamp& asTimestamp() const { return std::get<Timestamp>(v_); }
  const std::string& asText() const { return std::get<std::string>(v_); }
  const List& asList() const { return std::get<List>(v_); }
  const Map& asMap() const { return std::get<Map>(v_); }

  const Storage& storage() const { return v_; }
  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

// The default text form of a value: lists "[a b]", maps "map[k:v k2:v2]" in key order, null
// "<nil>", booleans "true"/"false", numbers in shortest round-trip form, points in time as
// "2001-12-14 21:59:43.1 +0000 UTC".
std::string ToText(const Value& value);
std::string ToText(const Timestamp& t);
std::string ToText(double d);
// A list of texts in the same form, "[raw qcow2]".
std::string ToText(const std::vector<std::string>& texts);

}  // namespace vantrel

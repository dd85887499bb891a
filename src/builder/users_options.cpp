/*
 * Converts the recipe's untyped users option to JSON text and reads such text back into typed
 * account data. UsersToJSON walks the value recursively through toJSON; ParseUsersOptions then
 * descends from the document to the accounts to their members, with one reader for each shape. The
 * readers pass a dotted path down, so that an error can say where it arose, and they return at the
 * first error. Member names are folded to lower case for matching, while account names keep their
 * spelling.
 */
#include "builder/users_options.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/calendar.hpp"
#include "base/text.hpp"

namespace vantrel {
namespace {

using json = nlohmann::json;

// A point in time as JSON carries it: RFC 3339 with the fraction it has, in its own offset.
Result<std::string> timestampText(const Timestamp& t) {
  const CivilTime c = CivilTimeAt(t.UnixSeconds, t.OffsetSeconds);
  // The four-digit year field below can only hold this range; a year outside it would give text
  // that is not RFC 3339.
  if (c.Year < 0 || c.Year > 9999)
    return Fail("point in time with year {} outside 0..9999", c.Year);
  std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.Year, c.Month,
                                 c.Day, c.Hour, c.Minute, c.Second);
  // Zero has to be skipped: stripping its zeros would leave a bare dot. Otherwise only trailing
  // zeros go, so 120000000 gives ".12" and 5000 gives ".000005".
  if (t.Nanos != 0) {
    std::string fraction = fmt::format("{:09d}", t.Nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  if (t.OffsetSeconds == 0) return text + "Z";
  // The sign is written separately, so the division works on the absolute value: -12600 seconds is
  // 210 minutes and becomes "-03:30".
  const int offset = std::abs(t.OffsetSeconds) / 60;
  return text +
         fmt::format("{}{:02d}:{:02d}", t.OffsetSeconds < 0 ? '-' : '+', offset / 60, offset % 60);
}

Result<json> toJSON(const Value& value) {
  const auto& v = value.storage();
  if (value.isNull()) return json(nullptr);
  if (value.isBool()) return json(value.asBool());
  if (value.isInt()) return json(value.asInt());
  if (value.isText()) return json(value.asText());
  if (value.isDouble()) {
    // The JSON library would write NaN or infinity as null, which the readers take as "not set",
    // so the bad value would vanish silently without this check.
    if (!std::isfinite(value.asDouble())) return Fail("unsupported value: {}", ToText(value));
    return json(value.asDouble());
  }
  if (value.isTimestamp()) {
    auto text = timestampText(value.asTimestamp());
    if (!text) return Fail(text.error());
    return json(*text);
  }
  // Only lists and maps get this far. Starting from an explicit array or object makes an empty one
  // come out as [] or {} instead of null.
  json out = value.isList() ? json::array() : json::object();
  if (const auto* list = std::get_if<List>(&v)) {
    for (const Value& item : *list) {
      auto j = toJSON(item);
      if (!j) return j;
      out.push_back(std::move(*j));
    }
  } else {
    for (const auto& [key, item] : std::get<Map>(v)) {
      auto j = toJSON(item);
      if (!j) return j;
      out[key] = std::move(*j);
    }
  }
  return out;
}

// What a JSON value is, in the words of the recipe; never the value itself.
std::string kind(const json& j) {
  if (j.is_null()) return "null";
  if (j.is_boolean()) return "a boolean";
  if (j.is_number()) return "a number";
  if (j.is_string()) return "text";
  if (j.is_array()) return "a list";
  return "a map";
}

// Callers pass a description from kind() or a fixed phrase as found, which keeps the offending
// value itself out of the message.
tl::unexpected<Error> wrongType(const std::string& where, std::string_view expected,
                                std::string_view found) {
  return Fail("{}: expected {}, got {}", where, expected, found);
}

// null leaves a member as it was, as for every member below.
Status readText(const json& j, std::string& out, const std::string& where) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return wrongType(where, "text", kind(j));
  out = j.get<std::string>();
  return Ok();
}

// A whole number that fits; one written with a zero fraction (1000.0) counts as whole.
std::optional<std::int64_t> wholeNumber(const json& j) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // This test must come before the next one, because is_number_integer is also true for unsigned
  // numbers. 9223372036854775808 is one above the signed maximum and is refused here instead of
  // wrapping to a negative number.
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  const double d = j.get<double>();
  // The upper bound is exclusive because the largest int64 has no exact double; the nearest one is
  // 2^63, which no longer fits. The lower bound, -2^63, is exact and allowed. NaN differs from
  // itself and so fails the first comparison.
  if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(d);
}

Status readWhole(const json& j, std::int64_t& out, const std::string& where) {
  if (j.is_null()) return Ok();
  if (!j.is_number()) return wrongType(where, "a whole number", kind(j));
  const auto whole = wholeNumber(j);
  if (!whole) {
    // Picks the wording only: 1.5 is reported as fractional, while 1e30 is whole and is reported
    // as out of range.
    const bool fractional = j.is_number_float() && std::trunc(j.get<double>()) != j.get<double>();
    return wrongType(where, "a whole number",
                     fractional ? "a fractional number" : "a number out of range");
  }
  out = *whole;
  return Ok();
}

Status readTexts(const json& j, std::vector<std::string>& out, const std::string& where) {
  if (j.is_null()) return Ok();
  if (!j.is_array()) return wrongType(where, "a list of text", kind(j));
  // A member can occur twice in different letter case, such as "Groups" and "groups"; clearing
  // makes the later one replace the earlier instead of adding to it.
  out.clear();
  for (std::size_t i = 0; i < j.size(); ++i) {
    // A fresh item for each element means that a null in the list becomes an empty text and not a
    // copy of its neighbour. An error names the index, as in "groups[2]".
    std::string item;
    if (auto s = readText(j[i], item, fmt::format("{}[{}]", where, i)); !s) return s;
    out.push_back(std::move(item));
  }
  return Ok();
}

// One member of an account, by its folded name; members of other names are ignored.
Status readUserMember(const std::string& name, const json& member, User& user,
                      const std::string& at) {
  if (name == "password") return readText(member, user.Password, at);
  if (name == "shell") return readText(member, user.Shell, at);
  if (name == "home") return readText(member, user.Home, at);
  if (name == "comment") return readText(member, user.Comment, at);
  if (name == "groups") return readTexts(member, user.Groups, at);
  if (name == "uid") return readWhole(member, user.UID, at);
  if (name == "gid") return readWhole(member, user.GID, at);
  return Ok();
}

Status readUser(const json& j, User& user, const std::string& where) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return wrongType(where, "a map", kind(j));
  // The folded key is used for matching only; the path keeps the key as it was written, so the
  // message shows what the recipe says.
  for (const auto& [key, member] : j.items()) {
    if (auto s = readUserMember(AsciiLower(key), member, user, where + "." + key); !s) return s;
  }
  return Ok();
}

Status readUsers(const json& j, std::map<std::string, User>& users, const std::string& where) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return wrongType(where, "a map", kind(j));
  for (const auto& [name, entry] : j.items()) {
    // An account whose entry is null is still added, with the User defaults in all its members.
    User user;
    if (auto s = readUser(entry, user, where + "." + name); !s) return s;
    users[name] = std::move(user);
  }
  return Ok();
}

Status readOptionsMember(const std::string& name, const json& member, UsersOptions& options,
                         const std::string& at) {
  if (name == "users") return readUsers(member, options.Users, at);
  if (name == "defaultshell") return readText(member, options.DefaultShell, at);
  if (name == "defaulthome") return readText(member, options.DefaultHome, at);
  return Ok();
}

}  // namespace

Result<std::string> UsersToJSON(const Value& value) {
  auto j = toJSON(value);
  if (!j) return Fail(j.error());
  // Bytes that are not UTF-8 become U+FFFD instead of failing the dump.
  return j->dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<UsersOptions> ParseUsersOptions(const std::string& text) {
  // With exceptions turned off, a syntax error gives a discarded value, which has to be tested
  // before any other use.
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("not a JSON document");
  UsersOptions options;
  if (j.is_null()) return options;
  // The path starts at the recipe option, and the accounts sit in a member of the same name, so a
  // bad UID is reported at "users.users.alice.uid".
  const std::string where = "users";
  if (!j.is_object()) return wrongType(where, "a map", kind(j));
  for (const auto& [key, member] : j.items()) {
    if (auto s = readOptionsMember(AsciiLower(key), member, options, where + "." + key); !s) {
      return Fail(s.error());
    }
  }
  return options;
}

}  // namespace vantrel

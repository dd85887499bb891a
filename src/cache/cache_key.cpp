/*
 * Builds the names of cache entries: hashes of everything that decides a result, and random ids
 * for the results themselves. Values are first written as unambiguous text by append, then placed
 * in a fixed layout by BaseKey or StageKey and hashed by Sha256Hex. Any change to that text or
 * layout changes the keys, so entries filed under the old ones are no longer found.
 */
#include "cache/cache_key.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "base/text.hpp"

namespace vantrel::cache {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

std::string hex(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHexDigits[data[i] >> 4];
    out += kHexDigits[data[i] & 0xf];
  }
  return out;
}

// Upper-case digits do not count, and an empty text passes, so callers check the length as well.
bool isHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return kHexDigits.find(c) != std::string_view::npos; });
}

// A text in double quotes whatever it holds: QuoteText leaves printable characters alone and
// escapes quotes and backslashes, so no two texts give the same result.
std::string quoted(std::string_view text) { return QuoteText(text); }

// Type prefixes and quotes keep look-alikes apart: a list of the number 1, the text "1" and true
// becomes [int:1,"1",true], and the double 1.0 becomes float:1.
void append(std::string& out, const Value& value) {
  if (value.isNull()) {
    out += "null";
  } else if (value.isBool()) {
    out += value.asBool() ? "true" : "false";
  } else if (value.isInt()) {
    out += fmt::format("int:{}", value.asInt());
  } else if (value.isDouble()) {
    out += fmt::format("float:{}", value.asDouble());
  } else if (value.isText()) {
    out += quoted(value.asText());
  } else if (value.isList()) {
    out += '[';
    bool first = true;
    for (const Value& item : value.asList()) {
      if (!first) out += ',';
      first = false;
      append(out, item);
    }
    out += ']';
  } else if (value.isMap()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.asMap()) {
      if (!first) out += ',';
      first = false;
      out += quoted(key);
      out += ':';
      append(out, item);
    }
    out += '}';
  } else {
    // A point in time: its text form is exact to the nanosecond.
    out += "time:" + quoted(ToText(value));
  }
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return hex(digest.data(), size);
}

std::string CanonicalText(const Value& value) {
  std::string out;
  append(out, value);
  return out;
}

std::string ContentDigest(std::string_view imageId, std::string_view manifestDigest) {
  // The image id is tried first. The prefix is removed before the check and put back after it, so
  // bare and prefixed forms of one digest give the same text.
  for (std::string_view candidate : {imageId, manifestDigest}) {
    if (candidate.starts_with("sha256:")) candidate.remove_prefix(7);
    if (candidate.size() == 64 && isHex(candidate)) return "sha256:" + std::string(candidate);
  }
  return {};
}

std::string BaseKey(std::string_view digest, std::string_view version) {
  // The word "base" here and "stage" in StageKey keep the two kinds of key from ever hashing the
  // same text.
  return Sha256Hex(fmt::format("vantrel cache 1\nbase\n{}\n{}\n", quoted(digest), quoted(version)));
}

std::string StageKey(std::string_view parentContent, std::string_view type, const Map& options,
                     const Map& inputs, std::string_view version) {
  return Sha256Hex(fmt::format("vantrel cache 1\nstage\n{}\n{}\n{}\n{}\n{}\n",
                               quoted(parentContent), quoted(type), CanonicalText(Value(options)),
                               CanonicalText(Value(inputs)), quoted(version)));
}

std::string NewContentId() {
  std::array<unsigned char, 16> random{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on from what
  // it has until all 16 bytes, or 32 digits, are filled.
  while (got < random.size()) {
    const ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return hex(random.data(), random.size());
}

bool IsCacheName(std::string_view text) {
  // The lengths are those of NewContentId and Sha256Hex. As only hex digits pass, slashes, dots
  // and a "sha256:" prefix are refused.
  return (text.size() == 32 || text.size() == 64) && isHex(text);
}

}  // namespace vantrel::cache

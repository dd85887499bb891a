#pragma once

#include <string>
#include <string_view>

#include "base/value.hpp"

// The names under which the cache files its entries. A key says what an entry is the result of;
// a content id says which result it is, so that a checkpoint made again (refreshed) never gets
// the children of the one it replaced.
namespace vantrel::cache {

// SHA-256 of `data` in lower-case hex.
std::string Sha256Hex(std::string_view data);

// An untyped value written so that two values give the same text exactly when they are equal:
// every value carries its type (the number 1, the text "1" and the boolean true all differ),
// texts are quoted with escapes, map keys come in order.
std::string CanonicalText(const Value& value);

// The image's content digest as "sha256:<hex>", taken from the runtime's image id (podman gives
// bare hex, docker "sha256:..."), else from its manifest digest; empty when neither is one.
std::string ContentDigest(std::string_view imageId, std::string_view manifestDigest);

// The key of the root file system of the image with `digest`, as this version extracts it.
std::string BaseKey(std::string_view digest, std::string_view version);

// The key of a stage's result: the content the stage starts from, its type, its options in
// canonical form, what else from outside decides its result (`inputs`), and vantrel's version.
std::string StageKey(std::string_view parentContent, std::string_view type, const Map& options,
                     const Map& inputs, std::string_view version);

// A content id that no other entry has: 128 random bits in hex.
std::string NewContentId();

// Whether `text` is a key or content id as made here (hex, 32 or 64 digits): only such names
// are ever joined to a path or a registry reference.
bool IsCacheName(std::string_view text);

}  // namespace vantrel::cache

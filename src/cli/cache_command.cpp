#include <cstdlib>
#include <ctime>
#include <string_view>

#include "base/build_settings.hpp"
#include "base/cache_dir.hpp"
#include "base/size.hpp"
#include "base/text.hpp"
#include "cache/registry.hpp"
#include "cache/store.hpp"
#include "cli/commands.hpp"

namespace vantrel::cli {
namespace {

auto usage(std::string message) {
  return fail(Error(std::move(message)).withExitStatus(kUsageExitStatus));
}

Result<std::int64_t> settingSize(const char* name, const std::string& text) {
  auto size = parseSize(text);
  if (!size || *size < 0) return fail("invalid build setting {} {}", name, quote_text(text));
  return *size;
}

}  // namespace

Result<std::optional<CacheSettings>> CacheSettingsOf(const BuildFlags& flags) {
  if (flags.noCache) {
    if (!flags.cacheDir.empty() || flags.refresh || !flags.cacheFrom.empty() ||
        !flags.cacheTo.empty()) {
      return usage("--no-cache cannot be combined with --cache-dir, --refresh, --cache-from or "
                   "--cache-to");
    }
    return std::optional<CacheSettings>();
  }
  // A machine-wide "off" for pipelines that keep no state between runs; an explicit cache flag
  // still turns the cache on for one build.
  const char* off = std::getenv("VANTREL_NO_CACHE");
  if (off != nullptr && *off != '\0' && std::string_view(off) != "0" && flags.cacheDir.empty() &&
      !flags.refresh && flags.cacheFrom.empty() && flags.cacheTo.empty()) {
    return std::optional<CacheSettings>();
  }
  CacheSettings settings;
  settings.dir = flags.cacheDir.empty() ? DefaultCacheDir() : std::filesystem::path(flags.cacheDir);
  settings.refresh = flags.refresh;
  for (const std::string* ref : {&flags.cacheFrom, &flags.cacheTo}) {
    if (!ref->empty()) {
      if (auto s = cache::CheckRepository(*ref); !s) return usage(s.error().message());
    }
  }
  settings.from = flags.cacheFrom;
  settings.to = flags.cacheTo;
  auto size = settingSize("VANTREL_CACHE_MAX_SIZE", settings::kCacheMaxSize);
  if (!size) return fail(size.error());
  settings.maxBytes = *size;
  auto age = parseDuration(settings::kAptCheckpointMaxAge);
  if (!age) return wrap("invalid build setting VANTREL_APT_CHECKPOINT_MAX_AGE", age.error());
  settings.aptMaxAge = *age;
  return std::optional<CacheSettings>(std::move(settings));
}

Status RunCache(const std::string& action, const CacheFlags& flags, Host& host,
                const Console& console) {
  const std::filesystem::path dir =
      flags.cacheDir.empty() ? DefaultCacheDir() : std::filesystem::path(flags.cacheDir);
  if (action != "list" && action != "prune" && action != "clear") {
    return usage(fmt::format("unknown cache action {} (list, prune or clear)", quote_text(action)));
  }
  if (action != "prune" && (!flags.maxSize.empty() || !flags.olderThan.empty())) {
    return usage("--max-size and --older-than belong to cache prune");
  }
  cache::PruneRequest request;
  if (action == "prune") {
    const std::string maxSize = flags.maxSize.empty() ? settings::kCacheMaxSize : flags.maxSize;
    auto size = parseSize(maxSize);
    if (!size || *size < 0) return usage(fmt::format("invalid --max-size {}", quote_text(maxSize)));
    request.maxBytes = *size;
    if (!flags.olderThan.empty()) {
      auto age = parseDuration(flags.olderThan);
      if (!age) return usage(fmt::format("invalid --older-than: {}", age.error().message()));
      request.olderThan = *age;
    }
  }
  auto store = cache::Store::Open(host, dir);
  if (!store) return fail(store.error());
  if (action == "list") {
    const std::vector<cache::Listed> entries = (*store)->List();
    if (entries.empty()) {
      fmt::print(console.out, "No cache entries in {}\n", dir.string());
      return ok();
    }
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::int64_t total = 0;
    fmt::print(console.out, "{:<12}  {:>10}  {:>5}  {:>5}  {}\n", "KEY", "SIZE", "AGE", "USED",
               "HOLDS");
    for (const cache::Listed& entry : entries) {
      total += entry.meta.Bytes;
      fmt::print(console.out, "{:<12}  {:>10}  {:>5}  {:>5}  {}\n", entry.meta.Key.substr(0, 12),
                 FormatSize(entry.meta.Bytes), FormatDuration(now - entry.meta.Created),
                 FormatDuration(now - entry.used), entry.meta.Holds);
    }
    fmt::print(console.out, "{} entries, {} in {}\n", entries.size(), FormatSize(total),
               dir.string());
    return ok();
  }
  if (action == "clear") request.everything = true;
  const cache::PruneReport report = (*store)->Prune(request);
  fmt::print(console.out, "\U0001F9F9 Removed {} cache entries ({}), {} kept\n", report.removed,
             FormatSize(report.freed), FormatSize(report.kept));
  if (report.inUse > 0) {
    fmt::print(console.out, "\u26A0\uFE0F  {} entries are in use by a running build and were kept\n",
               report.inUse);
  }
  return ok();
}

}  // namespace vantrel::cli

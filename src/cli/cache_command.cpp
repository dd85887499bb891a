/*
 * Turns cache flags into settings for a build and carries out the cache command's list, prune and
 * clear actions. Both paths check their input before use: a bad flag gives a usage error, while a
 * bad build setting gives an ordinary failure, as the command line is not to blame. RunCache opens
 * the store only once the whole request is known to be valid; prune and clear then share one call
 * that differs only in the request.
 */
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

// The return type is left to Fail, because callers return the value both as a Status and as a
// Result.
auto usage(std::string message) {
  return Fail(Error(std::move(message)).withExitStatus(kUsageExitStatus));
}

Result<std::int64_t> settingSize(const char* name, const std::string& text) {
  auto size = ParseSize(text);
  // A size that parses but is negative is refused like one that does not parse.
  if (!size || *size < 0) return Fail("invalid build setting {} {}", name, QuoteText(text));
  return *size;
}

}  // namespace

Result<std::optional<CacheSettings>> CacheSettingsOf(const BuildFlags& flags) {
  if (flags.NoCache) {
    if (!flags.CacheDir.empty() || flags.Refresh || !flags.CacheFrom.empty() ||
        !flags.CacheTo.empty()) {
      return usage(
          "--no-cache cannot be combined with --cache-dir, --refresh, --cache-from or "
          "--cache-to");
    }
    // An empty optional is a success that means "no cache", distinct from the error returned
    // above.
    return std::optional<CacheSettings>();
  }
  // A machine-wide "off" for pipelines that keep no state between runs; an explicit cache flag
  // still turns the cache on for one build.
  const char* off = std::getenv("VANTREL_NO_CACHE");
  // Unset, empty and "0" all leave the cache on; another value, even "false", turns it off.
  if (off != nullptr && *off != '\0' && std::string_view(off) != "0" && flags.CacheDir.empty() &&
      !flags.Refresh && flags.CacheFrom.empty() && flags.CacheTo.empty()) {
    return std::optional<CacheSettings>();
  }
  CacheSettings settings;
  settings.Dir = flags.CacheDir.empty() ? DefaultCacheDir() : std::filesystem::path(flags.CacheDir);
  settings.Refresh = flags.Refresh;
  // Both references get the same check, and an empty one is skipped because it means the option
  // was not given.
  for (const std::string* ref : {&flags.CacheFrom, &flags.CacheTo}) {
    if (!ref->empty()) {
      if (auto s = cache::CheckRepository(*ref); !s) return usage(s.error().message());
    }
  }
  settings.From = flags.CacheFrom;
  settings.To = flags.CacheTo;
  auto size = settingSize("VANTREL_CACHE_MAX_SIZE", settings::kCacheMaxSize);
  if (!size) return Fail(size.error());
  settings.MaxBytes = *size;
  auto age = ParseDuration(settings::kAptCheckpointMaxAge);
  if (!age) return Wrap("invalid build setting VANTREL_APT_CHECKPOINT_MAX_AGE", age.error());
  settings.AptMaxAge = *age;
  return std::optional<CacheSettings>(std::move(settings));
}

Status RunCache(const std::string& action, const CacheFlags& flags, Host& host,
                const Console& console) {
  const std::filesystem::path dir =
      flags.CacheDir.empty() ? DefaultCacheDir() : std::filesystem::path(flags.CacheDir);
  if (action != "list" && action != "prune" && action != "clear") {
    return usage(fmt::format("unknown cache action {} (list, prune or clear)", QuoteText(action)));
  }
  // Refused rather than ignored, so that nobody runs clear in the belief that a limit applies.
  if (action != "prune" && (!flags.MaxSize.empty() || !flags.OlderThan.empty())) {
    return usage("--max-size and --older-than belong to cache prune");
  }
  cache::PruneRequest request;
  if (action == "prune") {
    // Without --max-size the limit is the one that builds use, so a plain prune trims to that
    // size.
    const std::string maxSize = flags.MaxSize.empty() ? settings::kCacheMaxSize : flags.MaxSize;
    auto size = ParseSize(maxSize);
    if (!size || *size < 0) return usage(fmt::format("invalid --max-size {}", QuoteText(maxSize)));
    request.MaxBytes = *size;
    if (!flags.OlderThan.empty()) {
      auto age = ParseDuration(flags.OlderThan);
      if (!age) return usage(fmt::format("invalid --older-than: {}", age.error().message()));
      request.OlderThan = *age;
    }
  }
  auto store = cache::Store::open(host, dir);
  if (!store) return Fail(store.error());
  if (action == "list") {
    const std::vector<cache::Listed> entries = (*store)->list();
    if (entries.empty()) {
      fmt::print(console.Out, "No cache entries in {}\n", dir.string());
      return Ok();
    }
    // Read once, so that the ages in all rows are measured from the same moment.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::int64_t total = 0;
    fmt::print(console.Out, "{:<12}  {:>10}  {:>5}  {:>5}  {}\n", "KEY", "SIZE", "AGE", "USED",
               "HOLDS");
    for (const cache::Listed& entry : entries) {
      total += entry.Meta.Bytes;
      // Only the first 12 characters of the key are shown, to fit the column; AGE counts from
      // creation and USED from the last use.
      fmt::print(console.Out, "{:<12}  {:>10}  {:>5}  {:>5}  {}\n", entry.Meta.Key.substr(0, 12),
                 FormatSize(entry.Meta.Bytes), FormatDuration(now - entry.Meta.Created),
                 FormatDuration(now - entry.Used), entry.Meta.Holds);
    }
    fmt::print(console.Out, "{} entries, {} in {}\n", entries.size(), FormatSize(total),
               dir.string());
    return Ok();
  }
  // Clear is a prune with this switch set; no limits were filled in for it above.
  if (action == "clear") request.Everything = true;
  const cache::PruneReport report = (*store)->prune(request);
  fmt::print(console.Out, "\U0001F9F9 Removed {} cache entries ({}), {} kept\n", report.Removed,
             FormatSize(report.Freed), FormatSize(report.Kept));
  // Entries in use are not an error: the command still succeeds and says why they remain.
  if (report.InUse > 0) {
    fmt::print(console.Out,
               "\u26A0\uFE0F  {} entries are in use by a running build and were kept\n",
               report.InUse);
  }
  return Ok();
}

}  // namespace vantrel::cli

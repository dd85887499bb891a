#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/host.hpp"
#include "cache/cache_key.hpp"
#include "cache/store.hpp"
#include "support/test_support.hpp"

namespace vantrel::test {

// A store on the real host in a temporary directory of the test's own, and entries made in it
// as a build makes them: Begin, files in the tree, Commit.
class StoreFixture : public ::testing::Test {
 protected:
  // Another process's view of the same directory: a Store of its own, with its own scratch space.
  std::unique_ptr<cache::Store> open() {
    auto store = cache::Store::open(host_, dir_);
    if (!store) throw std::runtime_error("Store::Open: " + store.error().message());
    return std::move(*store);
  }
  const std::filesystem::path& storeDir() const { return dir_; }

  static std::string keyOf(const std::string& name) { return cache::Sha256Hex(name); }

  static cache::EntryMeta metaOf(const std::string& key, const std::string& parent) {
    cache::EntryMeta meta;
    meta.Key = key;
    meta.Kind = std::string(parent.empty() ? cache::kBaseKind : cache::kStageKind);
    meta.Parent = parent;
    meta.Content = cache::NewContentId();
    meta.Holds = "test entry " + key.substr(0, 8);
    return meta;
  }

  // tree/file with `size` bytes that begin with `text`.
  static void fill(const cache::Pending& pending, const std::string& text, std::size_t size) {
    Write(pending.tree() / "file",
          text + std::string(size > text.size() ? size - text.size() : 0, 'x'));
  }

  // A committed entry; the reference holds it in use for as long as it lives.
  static cache::EntryRef put(cache::Store& store, const std::string& key, const std::string& parent,
                             std::size_t size = 4096) {
    auto pending = store.begin();
    if (!pending) throw std::runtime_error("Begin: " + pending.error().message());
    fill(**pending, key, size);
    auto entry = store.commit(**pending, metaOf(key, parent), false);
    if (!entry) throw std::runtime_error("Commit: " + entry.error().message());
    return *entry;
  }

  // Base entries of 64 KiB, each last used the given seconds ago; their sizes by key.
  std::map<std::string, std::int64_t> putUsed(
      cache::Store& store, const std::vector<std::pair<std::string, std::int64_t>>& secondsAgo) {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    std::map<std::string, std::int64_t> bytes;
    for (const auto& [key, ago] : secondsAgo) {
      bytes[key] = put(store, key, "", 64 * 1024)->meta().Bytes;
      setUsed(key, now - ago);
    }
    return bytes;
  }

  // The entry counts as last used `unixSeconds`.
  void setUsed(const std::string& key, std::int64_t unixSeconds) const {
    const std::filesystem::path used = dir_ / "entries" / key / "used";
    const timespec times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
    if (::utimensat(AT_FDCWD, used.c_str(), times, 0) != 0) {
      throw std::runtime_error("utimensat " + used.string());
    }
  }

  // The keys that a listing shows.
  static std::set<std::string> keys(const cache::Store& store) {
    std::set<std::string> keys;
    for (const cache::Listed& item : store.list()) keys.insert(item.Meta.Key);
    return keys;
  }

  static std::vector<std::string> namesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  ProcessHost host_;
  TempDir tmp_;
  std::filesystem::path dir_ = tmp_ / "cache";
};

}  // namespace vantrel::test

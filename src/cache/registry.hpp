#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/host.hpp"
#include "cache/store.hpp"

// Cache entries shared between machines through an OCI registry, by the container runtime. Each
// entry is the image <repository>:<key>, whose one layer holds one regular file, entry.tar: the
// archive of the entry. Owners, modes, device nodes and extended attributes live inside that
// file, where neither the registry nor a rootless runtime can change them.
namespace vantrel::cache {

// A repository on a registry host, without tag or digest ("127.0.0.1:5000/team/vantrel-cache"):
// nothing else ever reaches the runtime's command line.
Status CheckRepository(std::string_view repository);

class Registry {
 public:
  Registry(Host& host, Store& store, std::string runtime, std::string repository)
      : host_(host),
        store_(store),
        runtime_(std::move(runtime)),
        repository_(std::move(repository)) {}

  const std::string& repository() const { return repository_; }

  // Pushes the entry unless it is known to be there already (it came from there, or went).
  Status push(const Entry& entry);
  // The entry `key` pulled into the store; nullptr when the registry does not have it.
  Result<EntryRef> pull(const std::string& key);

 private:
  std::string reference(const std::string& key) const { return repository_ + ":" + key; }
  std::string marker() const;
  Outcome runtime(std::vector<std::string> args, OutputMode output = OutputMode::CaptureCombined,
                  bool release = false);

  Host& host_;
  Store& store_;
  std::string runtime_;
  std::string repository_;
};

}  // namespace vantrel::cache

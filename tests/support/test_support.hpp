#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::test {

// A fresh directory below /tmp, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent directories.
void write(const std::filesystem::path& path, const std::string& content);
// The whole file, or std::nullopt when it cannot be read.
std::optional<std::string> slurp(const std::filesystem::path& path);

// Puts an executable shell script named `name` into `dir`.
void write_stub(const std::filesystem::path& dir, const std::string& name,
                const std::string& script_body);

// How a program run by `run_program` ended.
struct ProgramResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::filesystem::path cwd;                          // empty: the current directory
  std::map<std::string, std::optional<std::string>> env;  // overrides; nullopt removes
  std::optional<std::string> stdin_text;              // empty: the null device
};

// Runs a program (absolute path or found on PATH) with separate standard output and error.
ProgramResult run_program(const std::vector<std::string>& argv, const ProgramOptions& options = {});

// PATH with `dir` in front of the current value.
std::string path_with(const std::filesystem::path& dir);

// Sets (or, with std::nullopt, removes) an environment variable of this process for the
// object's lifetime; the old value comes back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vantrel::test

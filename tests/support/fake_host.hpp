#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/host.hpp"

namespace vantrel {

// A Host for tests: records every command and answers from a script instead of running
// anything. Unscripted commands succeed with no output; every program is "installed" unless
// removed with `uninstall`.
class FakeHost final : public Host {
 public:
  struct Reply {
    int ExitStatus = 0;     // non-zero: the run fails with "exit status N"
    bool NotFound = false;  // the program cannot be started
    std::string Output;     // captured text handed back (also on failure)
    // Runs when the command is "executed", e.g. to create the file a real program would make.
    std::function<void(const Command&)> Effect;
  };

  // Commands whose argument vector (program first) starts with `prefix` get `reply`. Later
  // rules win over earlier ones; `times` limits how often a rule answers (-1: always).
  void on(std::vector<std::string> prefix, Reply reply, int times = -1);
  // Shorthand: such commands write `errors` to standard error, as a real program explains
  // its failure, and exit with `status`.
  void fail(std::vector<std::string> prefix, int status = 1, std::string errors = {});

  // Commands that start with `prefix` get whatever `respond` makes of them, e.g. the outcome
  // of really running them. Ordered with the rules of `on`.
  void answer(std::vector<std::string> prefix, std::function<Outcome(const Command&)> respond,
              int times = -1);

  void uninstall(const std::string& program) { missing_.insert(program); }
  void install(const std::string& program) { missing_.erase(program); }

  Outcome run(const Command& command) override;
  std::optional<std::filesystem::path> find(const std::string& program) override;
  using Host::run;

  const std::vector<Command>& commands() const { return commands_; }
  // Argument vectors of all commands so far, program first.
  std::vector<std::vector<std::string>> argvs() const;
  // Programs looked up with `find`, in order.
  const std::vector<std::string>& lookups() const { return lookups_; }
  void clear() {
    commands_.clear();
    lookups_.clear();
  }

 private:
  Outcome respondTo(const Command& command);

  struct Rule {
    std::vector<std::string> Prefix;
    Reply Answer;
    int Times;
    std::string Errors;
    std::function<Outcome(const Command&)> Respond;
  };
  std::vector<Rule> rules_;
  std::set<std::string> missing_;
  std::vector<Command> commands_;
  std::vector<std::string> lookups_;
  std::string errors_;  // of the command being answered
};

}  // namespace vantrel

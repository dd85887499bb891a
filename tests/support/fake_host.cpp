/*
 * Plays a scripted host: run records the command, lets respondTo pick an answer from the rules,
 * and then reports and shapes the outcome around it. The rules live in one list that on, fail and
 * answer append to, so their relative order decides which one applies. respondTo leaves the chosen
 * rule's error text in errors_, which run reads straight afterwards.
 */
#include "support/fake_host.hpp"

#include <algorithm>

namespace vantrel {

void FakeHost::on(std::vector<std::string> prefix, Reply reply, int times) {
  rules_.push_back({std::move(prefix), std::move(reply), times, {}, {}});
}

void FakeHost::fail(std::vector<std::string> prefix, int status, std::string errors) {
  Reply reply;
  reply.ExitStatus = status;
  rules_.push_back({std::move(prefix), std::move(reply), -1, std::move(errors), {}});
}

void FakeHost::answer(std::vector<std::string> prefix,
                      std::function<Outcome(const Command&)> respond, int times) {
  rules_.push_back({std::move(prefix), {}, times, {}, std::move(respond)});
}

Outcome FakeHost::run(const Command& command) {
  notifyStarted(command);
  Outcome outcome = respondTo(command);
  // As with a real program, what it writes to standard error is part of combined output.
  if (command.Output == OutputMode::CaptureCombined) outcome.Output += errors_;
  notifyEnded(command, outcome.Ended, std::chrono::milliseconds(0));
  // Secrets are masked only after any error text has joined the output, so text from both sources
  // is covered.
  outcome.Output = Redact(std::move(outcome.Output), command.Secrets);
  outcome.Ended = withErrorTail(std::move(outcome.Ended), command, errors_);
  return outcome;
}

Outcome FakeHost::respondTo(const Command& command) {
  // Recorded before the check for missing programs, so commands that could not start show up in
  // commands() too.
  commands_.push_back(command);
  errors_.clear();
  if (missing_.count(command.Program) != 0) {
    return {vantrel::Fail("exec: \"{}\": executable file not found in $PATH", command.Program), {}};
  }
  const auto argv = command.argv();
  // Searched from the newest rule back. With a lasting rule A and then a rule B for the same
  // prefix with times 1, the first run gets B and the second gets A, since a used-up rule is
  // skipped.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->Times == 0) continue;
    if (it->Prefix.size() > argv.size() ||
        !std::equal(it->Prefix.begin(), it->Prefix.end(), argv.begin())) {
      continue;
    }
    // A negative count is left alone and so never runs out.
    if (it->Times > 0) --it->Times;
    // Such a rule supplies the whole outcome; errors_ stays empty for it.
    if (it->Respond) return it->Respond(command);
    const Reply& reply = it->Answer;
    if (reply.Effect) reply.Effect(command);
    errors_ = it->Errors;
    if (reply.NotFound) {
      return {vantrel::Fail("exec: \"{}\": executable file not found in $PATH", command.Program),
              reply.Output};
    }
    if (reply.ExitStatus != 0) {
      return {vantrel::Fail("exit status {}", reply.ExitStatus), reply.Output};
    }
    return {Ok(), reply.Output};
  }
  return {Ok(), {}};
}

std::optional<std::filesystem::path> FakeHost::find(const std::string& program) {
  lookups_.push_back(program);
  if (missing_.count(program) != 0) return std::nullopt;
  return std::filesystem::path("/usr/bin") / program;
}

std::vector<std::vector<std::string>> FakeHost::argvs() const {
  std::vector<std::vector<std::string>> out;
  out.reserve(commands_.size());
  for (const auto& c : commands_) out.push_back(c.argv());
  return out;
}

}  // namespace vantrel

#include "support/fake_host.hpp"

#include <algorithm>

namespace vantrel {

void FakeHost::on(std::vector<std::string> prefix, Reply reply, int times) {
  rules_.push_back({std::move(prefix), std::move(reply), times, {}, {}});
}

void FakeHost::fail(std::vector<std::string> prefix, int status, std::string errors) {
  Reply reply;
  reply.exit_status = status;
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
  if (command.output == OutputMode::CaptureCombined) outcome.output += errors_;
  notifyEnded(command, outcome.status, std::chrono::milliseconds(0));
  outcome.output = redact(std::move(outcome.output), command.secrets);
  outcome.status = withErrorTail(std::move(outcome.status), command, errors_);
  return outcome;
}

Outcome FakeHost::respondTo(const Command& command) {
  commands_.push_back(command);
  errors_.clear();
  if (missing_.count(command.program) != 0) {
    return {vantrel::fail("exec: \"{}\": executable file not found in $PATH", command.program),
            {}};
  }
  const auto argv = command.argv();
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->times == 0) continue;
    if (it->prefix.size() > argv.size() ||
        !std::equal(it->prefix.begin(), it->prefix.end(), argv.begin())) {
      continue;
    }
    if (it->times > 0) --it->times;
    if (it->respond) return it->respond(command);
    const Reply& reply = it->reply;
    if (reply.effect) reply.effect(command);
    errors_ = it->errors;
    if (reply.not_found) {
      return {vantrel::fail("exec: \"{}\": executable file not found in $PATH", command.program),
              reply.output};
    }
    if (reply.exit_status != 0) {
      return {vantrel::fail("exit status {}", reply.exit_status), reply.output};
    }
    return {ok(), reply.output};
  }
  return {ok(), {}};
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

#include "base/host.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace vantrel {
namespace {

constexpr std::string_view kRedacted = "***";

bool plainWord(std::string_view word) {
  if (word.empty()) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./:=+,@%^*").find(c) != std::string_view::npos;
  });
}

Command makeCommand(std::string program, std::vector<std::string> args, OutputMode output) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.output = output;
  return c;
}

}  // namespace

std::vector<std::string> Command::argv() const {
  std::vector<std::string> v;
  v.reserve(args.size() + 1);
  v.push_back(program);
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

std::string Command::shown() const {
  std::string line;
  for (const std::string& word : argv()) {
    if (!line.empty()) line += ' ';
    const std::string safe = redact(word, secrets);
    line += plainWord(safe) ? safe : quote_text(safe);
  }
  return line;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  // Longest first, so that a secret holding another one is replaced whole.
  std::vector<std::string_view> ordered(secrets.begin(), secrets.end());
  std::sort(ordered.begin(), ordered.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view secret : ordered) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

Outcome Host::run(std::string program, std::vector<std::string> args, OutputMode output) {
  return run(makeCommand(std::move(program), std::move(args), output));
}

Command Host::privileged(Command command) const {
  if (elevation_ == Elevation::Direct) return command;
  command.args.insert(command.args.begin(), std::move(command.program));
  command.program = "sudo";
  return command;
}

Outcome Host::privileged(std::string program, std::vector<std::string> args, OutputMode output) {
  return run(privileged(makeCommand(std::move(program), std::move(args), output)));
}

void Host::notifyStarted(const Command& command) const {
  if (observer_ != nullptr) observer_->started(command);
}

void Host::notifyEnded(const Command& command, const Status& status,
                       std::chrono::milliseconds took) const {
  if (observer_ != nullptr) observer_->ended(command, status, took);
}

Status Host::withErrorTail(Status plain, const Command& command, std::string_view errors) {
  if (plain || command.output == OutputMode::CaptureCombined) return plain;
  const std::string tail = output_tail(redact(std::string(errors), command.secrets));
  if (tail.empty()) return plain;
  return fail(Error(fmt::format("{}: {}", plain.error().message(), tail), plain.error()));
}

}  // namespace vantrel

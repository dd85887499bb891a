/*
 * Prepares commands for running and turns them and their failures into text fit for messages. The
 * shorthands build a Command, put it behind sudo if needed and hand it to the virtual run, which
 * does the actual work. Text meant for display passes through Redact before it is quoted or
 * shortened.
 */
#include "base/host.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace vantrel {
namespace {

constexpr std::string_view kRedacted = "***";

// An empty word is not plain, so it shows up as a quoted argument instead of vanishing from the
// line.
bool plainWord(std::string_view word) {
  if (word.empty()) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./:=+,@%^*").find(c) != std::string_view::npos;
  });
}

Command makeCommand(std::string program, std::vector<std::string> args, OutputMode output) {
  Command c;
  c.Program = std::move(program);
  c.Args = std::move(args);
  c.Output = output;
  return c;
}

}  // namespace

std::vector<std::string> Command::argv() const {
  std::vector<std::string> v;
  v.reserve(Args.size() + 1);
  v.push_back(Program);
  v.insert(v.end(), Args.begin(), Args.end());
  return v;
}

std::string Command::shown() const {
  std::string line;
  for (const std::string& word : argv()) {
    if (!line.empty()) line += ' ';
    // Replaced before quoting, so the search sees the secret's own characters: "--key=a b" with
    // the secret "a b" becomes "--key=***", which needs no quotes.
    const std::string safe = Redact(word, Secrets);
    line += plainWord(safe) ? safe : QuoteText(safe);
  }
  return line;
}

std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  // Longest first, so that a secret holding another one is replaced whole.
  std::vector<std::string_view> ordered(secrets.begin(), secrets.end());
  std::sort(ordered.begin(), ordered.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view secret : ordered) {
    // An empty secret would match at every position and the loop would never end.
    if (secret.empty()) continue;
    // The search goes on behind the inserted stars, otherwise a secret of "*" would match its own
    // replacement forever.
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
  // The program must move into the arguments before "sudo" takes its place: "apt-get" with
  // "install" becomes "sudo" with "apt-get", "install".
  command.Args.insert(command.Args.begin(), std::move(command.Program));
  command.Program = "sudo";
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
  if (plain || command.Output == OutputMode::CaptureCombined) return plain;
  // Secrets go first, so that shortening here cannot split one and leave a piece that no longer
  // matches.
  const std::string tail = OutputTail(Redact(std::string(errors), command.Secrets));
  if (tail.empty()) return plain;
  // `plain` stays on as the cause, so an exit status set on it still counts.
  return Fail(Error(fmt::format("{}: {}", plain.error().message(), tail), plain.error()));
}

}  // namespace vantrel

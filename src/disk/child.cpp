#include "disk/child.hpp"

#include "base/text.hpp"

namespace vantrel::disk {

namespace {
// Enough of a tool's complaint to say what went wrong, short enough for one log line.
constexpr std::size_t kTailLines = 6;
}  // namespace

Error ChildFailure(std::string_view program, const Outcome& outcome) {
  const std::string tail = OutputTail(outcome.Output, kTailLines);
  if (tail.empty()) return Error(fmt::format("{}: {}", program, outcome.error().message()));
  return Error(fmt::format("{}: {}: {}", program, outcome.error().message(), tail));
}

Status RunChecked(Host& host, const Command& command, std::string_view context) {
  const Outcome done = host.run(command);
  if (!done.ok()) {
    // Behind sudo the program that failed is the one after it.
    const std::string& program =
        command.Program == "sudo" && !command.Args.empty() ? command.Args.front() : command.Program;
    return Wrap(context, ChildFailure(program, done));
  }
  return Ok();
}

Command Captured(std::string program, std::vector<std::string> args) {
  Command command;
  command.Program = std::move(program);
  command.Args = std::move(args);
  command.Output = OutputMode::CaptureCombined;
  return command;
}

}  // namespace vantrel::disk

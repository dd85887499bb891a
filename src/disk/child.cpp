#include "disk/child.hpp"

#include "base/text.hpp"

namespace vantrel::disk {

namespace {
// Enough of a tool's complaint to say what went wrong, short enough for one log line.
constexpr std::size_t kTailLines = 6;
}  // namespace

Error ChildFailure(std::string_view program, const Outcome& outcome) {
  const std::string tail = output_tail(outcome.output, kTailLines);
  if (tail.empty()) return Error(fmt::format("{}: {}", program, outcome.error().message()));
  return Error(fmt::format("{}: {}: {}", program, outcome.error().message(), tail));
}

Status RunChecked(Host& host, const Command& command, std::string_view context) {
  const Outcome done = host.run(command);
  if (!done.ok()) {
    // Behind sudo the program that failed is the one after it.
    const std::string& program =
        command.program == "sudo" && !command.args.empty() ? command.args.front() : command.program;
    return wrap(context, ChildFailure(program, done));
  }
  return ok();
}

Command Captured(std::string program, std::vector<std::string> args) {
  Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.output = OutputMode::CaptureCombined;
  return command;
}

}  // namespace vantrel::disk
